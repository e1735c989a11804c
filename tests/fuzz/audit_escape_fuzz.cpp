// The audit log's escaping: any text becomes one line without control
// characters, and nothing but control characters is changed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "audit/logger.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string escaped = qor99::audit::EscapeEventText(text);
  size_t controls = 0;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    controls += byte < 0x20 || byte == 0x7F;
  }
  for (char c : escaped) {
    unsigned char byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
  }
  // Each control character grows by one (\n) or three (\xHH) bytes.
  FUZZ_CHECK(escaped.size() >= text.size() + controls);
  FUZZ_CHECK(escaped.size() <= text.size() + 3 * controls);
  if (controls == 0) FUZZ_CHECK(escaped == text);
  return 0;
}
