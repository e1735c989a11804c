/*
 * Runs the UTF-8 and Unicode text helpers on literal byte strings and compares each result with a
 * value written out by hand. Input spelled as hex escapes fixes the exact bytes, so malformed
 * sequences can sit beside valid ones and the source encoding plays no part there. The tests share
 * no state and may run in any order. Together they fix how bad input is treated: decoding reports
 * length 0, normalisation passes the byte through, and escaping shows it as text.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace qor99::unicode {
namespace {

TEST(Unicode, DecodeUTF8AcceptsOnlyStrictUTF8) {
  struct Case {
    std::string_view text;
    size_t length;  // 0: not a valid sequence
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE2\x82\xAC", 3, U'\u20AC'},
      {"\xF0\x9F\x94\x90", 4, U'\U0001F510'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\xC0\x80", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // truncated
      {"\x80", 0, 0},              // continuation byte
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t code_point = 0;
    EXPECT_EQ(DecodeUTF8(c.text, 0, &code_point), c.length) << c.text;
    // The code point is compared only for valid sequences; what a failed decode leaves in the
    // output is not fixed here.
    if (c.length != 0) {
      EXPECT_EQ(code_point, c.code_point) << c.text;
    }
  }
  // Decoding starts at offset 1, past the x, and the result is the length of that one sequence,
  // not the end position.
  EXPECT_EQ(DecodeUTF8("x\xC3\xA9", 1), 2u);
}

TEST(Unicode, NfkdDecomposesPrecomposedAndCompatibilityCharacters) {
  EXPECT_EQ(NormalizeNFKD("caf\xC3\xA9").View(), "cafe\xCC\x81");   // é -> e + combining acute
  EXPECT_EQ(NormalizeNFKD("cafe\xCC\x81").View(), "cafe\xCC\x81");  // already decomposed
  EXPECT_EQ(NormalizeNFKD("\xEF\xAC\x81").View(), "fi");            // the ligature ﬁ
  EXPECT_EQ(NormalizeNFKD("\xE2\x91\xA0").View(), "1");             // circled digit one
  EXPECT_EQ(NormalizeNFKD("plain ascii").View(), "plain ascii");
}

TEST(Unicode, NfkdKeepsInvalidBytes) {
  // The literal is split because a hex escape takes every hex digit that follows: c, a and f would
  // otherwise be read as part of \xFF.
  EXPECT_EQ(NormalizeNFKD("a\xFF"
                          "caf\xC3\xA9")
                .View(),
            "a\xFF"
            "cafe\xCC\x81");
}

TEST(Unicode, ToLowerFoldsUnicodeLetters) {
  EXPECT_EQ(ToLower("ABANDON"), "abandon");
  EXPECT_EQ(ToLower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
}

TEST(Unicode, FieldsSplitAtAnyWhiteSpace) {
  using V = std::vector<std::string_view>;
  // A run of white space is one separator, so \r\n gives no empty field, and neither do the blanks
  // at the two ends.
  EXPECT_EQ(Fields("  one\ttwo\r\nthree  "), (V{"one", "two", "three"}));
  EXPECT_EQ(Fields("a\xC2\xA0"
                   "b\xE3\x80\x80"
                   "c"),
            (V{"a", "b", "c"}));  // no-break space, ideographic space
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \n "), V{});
}

TEST(Unicode, TrimSpace) {
  EXPECT_EQ(TrimSpace("   abc   "), "abc");
  // Only the ends are trimmed; the space between a and b stays.
  EXPECT_EQ(TrimSpace("\t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(Unicode, AsciiDigits) {
  EXPECT_TRUE(IsAsciiDigits("12345678"));
  EXPECT_FALSE(IsAsciiDigits("12345678 "));
  EXPECT_FALSE(IsAsciiDigits("1234\xD9\xA1"));  // Arabic-Indic digit one
  // Empty text counts as not being digits, so a caller needs no separate check for it.
  EXPECT_FALSE(IsAsciiDigits(""));
}

TEST(Unicode, EscapeControlsShowsControlsAndBadBytesAsText) {
  // The members own their text as std::string because one input contains a NUL: it is built with
  // an explicit length of 10, where a plain literal would end after "nul".
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain café 🔐 \\ backslash", "plain café 🔐 \\ backslash"},
      {"line\nfeed", "line\\nfeed"},
      {"\x1b]0;T\x07\x1b[2J", "\\x1b]0;T\\x07\\x1b[2J"},
      {std::string("nul\0tab\t\r\x7f", 10), "nul\\x00tab\\x09\\x0d\\x7f"},
      {"\xc2\x9b"
       "2J \xc2\x85",
       "\\u009b2J \\u0085"},  // C1 controls as UTF-8
      {"\x9b"
       "2J \xff\xc3",
       "\\x9b2J \\xff\\xc3"},               // bytes that are not UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"carriage\rreturn, tab\there", "carriage\\x0dreturn, tab\\x09here"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"Grüße, 世界 🔐", "Grüße, 世界 🔐"},
      // Bidirectional formatting and line separators, which reorder or break
      // what a viewer shows.
      {"a\xe2\x80\xae"
       "b\xe2\x80\xaa"
       "c\xe2\x80\xac",
       "a\\u202eb\\u202ac\\u202c"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      {"one\xe2\x80\xa8two\xe2\x80\xa9", "one\\u2028two\\u2029"},
      // Neighbours that are ordinary text stay.
      {"\xe2\x80\xa7\xe2\x81\xb0\xc2\xa0", "\xe2\x80\xa7\xe2\x81\xb0\xc2\xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.escaped;
}

}  // namespace
}  // namespace qor99::unicode
