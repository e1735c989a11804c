// Byte views and the text encodings of bytes: hexadecimal and Base64.
//
// Pure functions; thread-safe. The Secure... forms are for proofs, keys and
// other secrets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secure.h"

namespace qor99 {

using ByteView = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

// The bytes of a text, as a byte view (no copy).
inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
// The bytes of a view, as a text view (no copy).
inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lower-case hexadecimal, high nibble first.
std::string HexEncode(ByteView bytes);

// Decodes hexadecimal digits in either case. Fails on an odd length
// ("encoding/hex: odd length hex string") or a non-hex character
// ("encoding/hex: invalid byte: U+0067 'g'").
Result<Bytes> HexDecode(std::string_view text);

// The same two, for secrets: the text or bytes are held in a self-wiping
// buffer from the first character on (the buffer is sized up front, so it never
// leaves a copy behind while growing).
SecureString SecureHexEncode(ByteView bytes);
Result<SecureBytes> SecureHexDecode(std::string_view text);

// Standard Base64 with "=" padding.
std::string Base64Encode(ByteView bytes);

// Decodes standard padded Base64 and nothing else; line feeds and carriage
// returns are skipped. Fails with "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace qor99
