// The escaping of the audit log and the console (unicode::EscapeControls):
// any text becomes one line of valid UTF-8 without control characters, C1
// controls, line separators or bidirectional formatting, and text without
// any of those (nor bytes that are not UTF-8) is left exactly as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace {

bool hidden(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// True when the text is valid UTF-8 without a hidden character.
bool plain(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t length = qor99::unicode::DecodeUTF8(text, i, &c);
    if (length == 0 || hidden(c)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string escaped = qor99::unicode::EscapeControls(text);
  FUZZ_CHECK(plain(escaped));
  FUZZ_CHECK(escaped.size() >= text.size());
  // No byte grows beyond four: \xHH is four bytes from one, \u00HH six from
  // a two-byte C1 control, \uHHHH six from a three-byte character.
  FUZZ_CHECK(escaped.size() <= 4 * text.size());
  if (plain(text)) FUZZ_CHECK(escaped == text);
  return 0;
}
