// Unicode text operations: NFKD normalisation, lower-casing, white space.
//
// Text is UTF-8. Bytes that are not valid UTF-8 are never dropped: every
// operation passes them through unchanged and treats each as a character that
// is neither white space nor a letter. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/secure.h"

namespace qor99::unicode {

// The compatibility decomposition (NFKD) of the text. The result is a
// SecureString because secrets pass through here; intermediate buffers are wiped.
SecureString NormalizeNFKD(std::string_view text);

// The text with every character mapped to lower case (simple case mapping).
std::string ToLower(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool IsSpace(char32_t code_point);

// The pieces of the text between runs of white space; empty pieces are dropped,
// so leading, trailing and repeated white space produce no empty field.
std::vector<std::string_view> Fields(std::string_view text);

// The text without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

// The text made safe to show on a terminal or to write as one log line: a
// line feed is written as the two characters \n, every other C0 control
// character and DEL as \xHH (two lower-case hex digits), each byte that is
// not part of valid UTF-8 as \xHH, and as \uHHHH the characters that change
// how a line is shown without being seen: the C1 controls (U+0080 to U+009F),
// the line and paragraph separators (U+2028, U+2029) and the bidirectional
// formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069). Everything else, backslashes included, passes unchanged. Every
// value the program writes to its console or its audit log passes through
// here, so no input can start a line of its own or disguise one.
std::string EscapeControls(std::string_view text);

// True when every byte is one of the ASCII digits 0 to 9 (and the text is not empty).
bool IsAsciiDigits(std::string_view text);

// True when the texts are equal with ASCII letters compared without regard
// to case (names of JSON members and HTTP parameters); other bytes must match.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace qor99::unicode
