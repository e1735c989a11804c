#include "common/unicode.h"

#include <gtest/gtest.h>

namespace qor99::unicode {
namespace {

TEST(Unicode, NfkdDecomposesPrecomposedAndCompatibilityCharacters) {
  EXPECT_EQ(NormalizeNFKD("caf\xC3\xA9").view(), "cafe\xCC\x81");   // é -> e + combining acute
  EXPECT_EQ(NormalizeNFKD("cafe\xCC\x81").view(), "cafe\xCC\x81");  // already decomposed
  EXPECT_EQ(NormalizeNFKD("\xEF\xAC\x81").view(), "fi");            // the ligature ﬁ
  EXPECT_EQ(NormalizeNFKD("\xE2\x91\xA0").view(), "1");             // circled digit one
  EXPECT_EQ(NormalizeNFKD("plain ascii").view(), "plain ascii");
}

TEST(Unicode, NfkdKeepsInvalidBytes) {
  EXPECT_EQ(NormalizeNFKD("a\xFF"
                          "caf\xC3\xA9")
                .view(),
            "a\xFF"
            "cafe\xCC\x81");
}

TEST(Unicode, ToLowerFoldsUnicodeLetters) {
  EXPECT_EQ(ToLower("ABANDON"), "abandon");
  EXPECT_EQ(ToLower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
}

TEST(Unicode, FieldsSplitAtAnyWhiteSpace) {
  using V = std::vector<std::string_view>;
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
  EXPECT_EQ(TrimSpace("\t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(Unicode, AsciiDigits) {
  EXPECT_TRUE(IsAsciiDigits("12345678"));
  EXPECT_FALSE(IsAsciiDigits("12345678 "));
  EXPECT_FALSE(IsAsciiDigits("1234\xD9\xA1"));  // Arabic-Indic digit one
  EXPECT_FALSE(IsAsciiDigits(""));
}

TEST(Unicode, EscapeControlsShowsControlsAndBadBytesAsText) {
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
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.escaped;
}

}  // namespace
}  // namespace qor99::unicode
