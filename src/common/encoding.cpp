#include "common/encoding.h"

#include "common/format.h"

namespace qor99 {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalidHexByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return Sprintf("encoding/hex: invalid byte: U+%04X '%c'", c, c);
  return Sprintf("encoding/hex: invalid byte: U+%04X", c);
}

}  // namespace

namespace {

// Writes the hex of `bytes` into `text` (a std::string or a SecureString),
// reserving first so that the text never reallocates while it grows.
template <class Text>
Text encodeHex(ByteView bytes) {
  Text text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0x0F]);
  }
  return text;
}

// Decodes `text` into a Bytes or a SecureBytes, reserved up front for the same reason.
template <class Buffer>
Result<Buffer> decodeHex(std::string_view text) {
  Buffer bytes;
  bytes.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int high = hexValue(static_cast<unsigned char>(text[i]));
    if (high < 0) return Fail(invalidHexByte(static_cast<unsigned char>(text[i])));
    int low = hexValue(static_cast<unsigned char>(text[i + 1]));
    if (low < 0) return Fail(invalidHexByte(static_cast<unsigned char>(text[i + 1])));
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  if (text.size() % 2 != 0) {
    if (hexValue(static_cast<unsigned char>(text[i])) < 0) {
      return Fail(invalidHexByte(static_cast<unsigned char>(text[i])));
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return bytes;
}

}  // namespace

std::string HexEncode(ByteView bytes) { return encodeHex<std::string>(bytes); }

SecureString SecureHexEncode(ByteView bytes) { return encodeHex<SecureString>(bytes); }

Result<Bytes> HexDecode(std::string_view text) { return decodeHex<Bytes>(text); }

Result<SecureBytes> SecureHexDecode(std::string_view text) { return decodeHex<SecureBytes>(text); }

std::string Base64Encode(ByteView bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    text.push_back(kBase64Alphabet[v >> 18 & 63]);
    text.push_back(kBase64Alphabet[v >> 12 & 63]);
    text.push_back(kBase64Alphabet[v >> 6 & 63]);
    text.push_back(kBase64Alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest != 0) {
    uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    text.push_back(kBase64Alphabet[v >> 18 & 63]);
    text.push_back(kBase64Alphabet[v >> 12 & 63]);
    text.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=');
    text.push_back('=');
  }
  return text;
}

Result<Bytes> Base64Decode(std::string_view text) {
  // Collect the significant characters with their input positions.
  std::string clean;
  std::vector<size_t> position;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') continue;
    clean.push_back(text[i]);
    position.push_back(i);
  }
  auto illegal = [&](size_t at) {
    size_t where = at < position.size() ? position[at] : text.size();
    return Fail(Sprintf("illegal base64 data at input byte %zu", where));
  };
  Bytes bytes;
  bytes.reserve(clean.size() / 4 * 3);
  for (size_t quad = 0; quad < clean.size(); quad += 4) {
    int values[4];
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (quad + k >= clean.size()) return illegal(quad + k);
      unsigned char c = static_cast<unsigned char>(clean[quad + k]);
      if (c == '=') {
        // Padding only in the last two places of the last quantum.
        if (k < 2 || quad + 4 != clean.size()) return illegal(quad + k);
        if (k == 2 && clean[quad + 3] != '=') return illegal(quad + 3);
        padding = static_cast<int>(4 - k);
        break;
      }
      values[k] = base64Value(c);
      if (values[k] < 0) return illegal(quad + k);
    }
    uint32_t v = uint32_t(values[0]) << 18 | uint32_t(values[1]) << 12;
    if (padding < 2) v |= uint32_t(values[2]) << 6;
    if (padding < 1) v |= uint32_t(values[3]);
    bytes.push_back(static_cast<uint8_t>(v >> 16));
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(v >> 8));
    if (padding < 1) bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

}  // namespace qor99
