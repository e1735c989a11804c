#include "common/secret_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor99 {
namespace {

struct Pair {
  std::string secret;
  std::string passphrase;
  bool operator==(const Pair&) const = default;
};

std::vector<Pair> formsOf(std::string_view secret, std::string_view passphrase) {
  std::vector<Pair> pairs;
  for (const SecretForm& form : SecretForms(secret, passphrase))
    pairs.push_back({std::string(form.secret.View()), std::string(form.passphrase.View())});
  return pairs;
}

TEST(SecretForms, EachSurfaceFormOnceInTheOrderOfTheSurfaces) {
  const std::string e_acute = "\xC3\xA9";        // é, precomposed
  const std::string e_decomposed = "e\xCC\x81";  // e + combining acute
  struct Case {
    const char* name;
    std::string secret;
    std::string passphrase;
    std::vector<Pair> forms;  // as typed, console, terminal, piped terminal (distinct ones)
  } cases[] = {
      {"ascii", "correct horse", "salt", {{"correct horse", "salt"}}},
      {"ascii, empty passphrase", "correct horse", "", {{"correct horse", ""}}},
      {"decomposed accents are already NFKD",
       "caf" + e_decomposed + "!!",
       "",
       {{"caf" + e_decomposed + "!!", ""}}},
      {"precomposed accents",
       "caf" + e_acute + "!!",
       "",
       {{"caf" + e_acute + "!!", ""}, {"caf" + e_decomposed + "!!", ""}}},
      {"surrounding blanks",
       "  padded secret ",
       "",
       {{"  padded secret ", ""}, {"padded secret", ""}}},
      {"blanks around the passphrase: the console keeps them, the piped terminal not",
       "correct horse",
       " pepper ",
       {{"correct horse", " pepper "}, {"correct horse", "pepper"}}},
      {"blanks and a ligature",
       " \xEF\xAC\x81\xEF\xAC\x81\xEF\xAC\x81\xEF\xAC\x81 ",  // " ﬁﬁﬁﬁ "
       "",
       {{" \xEF\xAC\x81\xEF\xAC\x81\xEF\xAC\x81\xEF\xAC\x81 ", ""},
        {"\xEF\xAC\x81\xEF\xAC\x81\xEF\xAC\x81\xEF\xAC\x81", ""},
        {" fifififi ", ""},
        {"fifififi", ""}}},
      {"an ideographic space becomes a plain one in NFKD",
       "secret\xE3\x80\x80",
       "",
       {{"secret\xE3\x80\x80", ""}, {"secret", ""}, {"secret ", ""}}},
      {"U+FEFF is trimmed by the browser only",
       "\xEF\xBB\xBF"
       "correct horse",
       "",
       {{"\xEF\xBB\xBF"
         "correct horse",
         ""},
        {"correct horse", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formsOf(c.secret, c.passphrase), c.forms);
    EXPECT_LE(c.forms.size(), kMaxSecretForms);
    EXPECT_EQ(HasOtherForms(c.secret) || HasOtherForms(c.passphrase), c.forms.size() > 1);
  }
}

TEST(SecretForms, OtherFormsOfSingleTexts) {
  struct Case {
    std::string text;
    bool other_forms;
  } cases[] = {
      {"", false},
      {"plain ascii with inner blanks", false},
      {"tab\tinside", false},
      {" leading", true},
      {"trailing\n", true},
      {"\xC2\xA0nbsp", true},                // U+00A0
      {"nel\xC2\x85", true},                 // U+0085: Unicode white space, not the browser's
      {"\xEF\xBD\x90\xEF\xBD\x81ss", true},  // fullwidth "pa"
      {"\xED\x95\x9C\xEA\xB8\x80", true},    // Hangul syllables decompose into jamo
      {"\xF0\x9F\x94\x90 emoji", false},     // 🔐 has no decomposition
      {"invalid \xFF byte", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasOtherForms(c.text), c.other_forms) << c.text;
}

TEST(SecretForms, BrowserTrimKeepsInvalidBytesAndInnerSpace) {
  EXPECT_EQ(TrimLikeBrowser("  a b  "), "a b");
  EXPECT_EQ(TrimLikeBrowser("\xFF "), "\xFF");
  EXPECT_EQ(TrimLikeBrowser(" \t\n"), "");
  EXPECT_EQ(TrimLikeBrowser("\xC2\x85x\xC2\x85"), "\xC2\x85x\xC2\x85");
}

}  // namespace
}  // namespace qor99
