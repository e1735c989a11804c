#include "common/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

#include "common/utf8.h"

namespace qor99::unicode {
namespace {

// Decodes one character at `pos`. Returns its length in bytes (at least 1) and
// stores the code point, or -1 for a byte that does not start valid UTF-8.
size_t decode(std::string_view text, size_t pos, utf8proc_int32_t* code_point) {
  // ASCII needs no decoder; the word lists are checked at every start and are
  // all ASCII, so this keeps start-up quick.
  if (static_cast<unsigned char>(text[pos]) < 0x80) {
    *code_point = static_cast<unsigned char>(text[pos]);
    return 1;
  }
  char32_t decoded = 0;
  const size_t length = DecodeUTF8(text, pos, &decoded);
  if (length == 0) {
    *code_point = -1;
    return 1;
  }
  *code_point = static_cast<utf8proc_int32_t>(decoded);
  return length;
}

// Characters that change how the text around them is shown without being
// seen themselves: the C1 controls (U+0080 to U+009F, U+009B being a
// terminal's CSI), the line and paragraph separators, and the bidirectional
// marks, embeddings, overrides and isolates, which can make a line read
// differently from what it holds.
bool isHiddenFormatting(utf8proc_int32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Appends the NFKD form of a run of valid UTF-8.
void appendNormalized(std::string_view valid, SecureString& out) {
  if (valid.empty()) return;
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
  if (n < 0 || mapped == nullptr) {
    out.append(valid.data(), valid.size());
    return;
  }
  out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  SecureWipe(mapped, static_cast<size_t>(n));
  std::free(mapped);
}

}  // namespace

SecureString NormalizeNFKD(std::string_view text) {
  SecureString out;
  out.reserve(text.size() + text.size() / 2);
  size_t run_start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp;
    size_t len = decode(text, pos, &cp);
    if (cp < 0) {
      appendNormalized(text.substr(run_start, pos - run_start), out);
      out.push_back(text[pos]);
      run_start = pos + 1;
    }
    pos += len;
  }
  appendNormalized(text.substr(run_start), out);
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    utf8proc_int32_t cp;
    size_t len = decode(text, pos, &cp);
    if (cp < 0) {
      out.push_back(text[pos]);
    } else {
      utf8proc_uint8_t buffer[4];
      utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(cp), buffer);
      out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
    pos += len;
  }
  return out;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    utf8proc_int32_t cp;
    size_t len = decode(text, pos, &cp);
    bool space = cp >= 0 && IsSpace(static_cast<char32_t>(cp));
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::string_view TrimSpace(std::string_view text) {
  std::vector<std::string_view> fields = Fields(text);
  if (fields.empty()) return text.substr(0, 0);
  const char* begin = fields.front().data();
  const char* end = fields.back().data() + fields.back().size();
  return {begin, static_cast<size_t>(end - begin)};
}

bool IsAsciiDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex_byte = [&out](const char* prefix, uint32_t value) {
    out += prefix;
    out.push_back(kHex[(value >> 4) & 0xF]);
    out.push_back(kHex[value & 0xF]);
  };
  for (size_t pos = 0; pos < text.size();) {
    utf8proc_int32_t code_point = 0;
    size_t length = decode(text, pos, &code_point);
    if (code_point < 0) {
      hex_byte("\\x", static_cast<unsigned char>(text[pos]));
    } else if (code_point == '\n') {
      out += "\\n";
    } else if (code_point < 0x20 || code_point == 0x7F) {
      hex_byte("\\x", static_cast<uint32_t>(code_point));
    } else if (isHiddenFormatting(code_point)) {
      out += "\\u";
      hex_byte("", static_cast<uint32_t>(code_point) >> 8);
      hex_byte("", static_cast<uint32_t>(code_point));
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace qor99::unicode
