// The one UTF-8 decoder of the program.
//
// Strict UTF-8 as the Unicode standard defines it: overlong forms, surrogates
// (U+D800 to U+DFFF), values above U+10FFFF and truncated sequences are not
// valid. What a caller does with a byte that does not start a valid sequence
// (replace it, escape it, pass it on) is its own rule.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor99::unicode {

// Length (1 to 4) of the valid UTF-8 sequence that starts at text[i], storing
// its code point in `*code_point` when that is given; 0 when the byte there
// does not start one (nothing is stored then). Requires i < text.size().
inline size_t DecodeUTF8(std::string_view text, size_t i, char32_t* code_point = nullptr) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  const size_t length = lead < 0x80                      ? 1
                        : (lead >= 0xC2 && lead <= 0xDF) ? 2
                        : (lead >= 0xE0 && lead <= 0xEF) ? 3
                        : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                         : 0;
  if (length == 0 || length > text.size() - i) return 0;
  char32_t value = length == 1   ? lead
                   : length == 2 ? (lead & 0x1F)
                   : length == 3 ? (lead & 0x0F)
                                 : (lead & 0x07);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(k) & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kShortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  if (code_point != nullptr) *code_point = value;
  return length;
}

}  // namespace qor99::unicode
