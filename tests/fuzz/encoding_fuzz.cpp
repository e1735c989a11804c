// Hexadecimal and Base64 decoding: any text decodes or fails without a fault,
// and what decodes encodes back to the canonical form of the same bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (qor99::Result<qor99::Bytes> bytes = qor99::HexDecode(text)) {
    FUZZ_CHECK(bytes->size() * 2 == text.size());
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(qor99::HexEncode(*bytes) == lower);
  }

  if (qor99::Result<qor99::Bytes> bytes = qor99::Base64Decode(text)) {
    std::string encoded = qor99::Base64Encode(*bytes);
    qor99::Result<qor99::Bytes> again = qor99::Base64Decode(encoded);
    FUZZ_CHECK(again && *again == *bytes);
    // Line feeds and carriage returns aside, the text was no longer than the
    // canonical one (padding is required).
    size_t significant = 0;
    for (char c : text) significant += c != '\n' && c != '\r';
    FUZZ_CHECK(significant == encoded.size());
  }
  return 0;
}
