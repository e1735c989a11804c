// The identity check of sign-in approvals: only the base proof (or secret) of
// the person whose user identity is named is accepted.
#include "engine/signin_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/unicode.h"
#include "engine/constants.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"

namespace qor99::engine {
namespace {

constexpr std::string_view kSecret = "correct horse battery";
constexpr std::string_view kPassphrase = "staple";

std::string BaseProof(std::string_view secret, std::string_view passphrase) {
  return std::string(deriveProofCLI(secret, passphrase, kProofPurposeBase).value().View());
}

// The mnemonic-path identity `index` of the secret, as the console shows it.
std::string UserIdentity(std::string_view proof, int64_t index) {
  Result<SecureString> mnemonic = getBaseMnemonicFromProof(proof);
  EXPECT_TRUE(mnemonic.has_value());
  std::vector<std::string_view> words = unicode::Fields(*mnemonic);
  Result<KAVOIdentity> identity = DeriveIdentityFromMnemonic(words, index, "qor99");
  EXPECT_TRUE(identity.has_value());
  return identity->user_identity;
}

TEST(SignInIdentity, AcceptsOnlyTheOwnersBaseProof) {
  const std::string proof = BaseProof(kSecret, kPassphrase);
  const std::string other = BaseProof("someone else's secret", "");
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string proof;
    std::string username;
    bool match;
  };
  const std::vector<Case> cases = {
      {proof, UserIdentity(proof, 1), true},
      {proof, UserIdentity(proof, 500), true},
      {proof, UserIdentity(proof, 999), true},
      {upper, UserIdentity(proof, 7), true},
      {other, UserIdentity(proof, 1), false},
      {proof, UserIdentity(other, 1), false},
      {proof, UserIdentity(proof, 1000), false},  // a device identity is no user identity
      {proof, UserIdentity(proof, 1) + " ", false},
      {std::string(64, '0'), UserIdentity(proof, 1), false},
      {proof.substr(0, 62), UserIdentity(proof, 1), false},
      {proof + "00", UserIdentity(proof, 1), false},
      {"", UserIdentity(proof, 1), false},
      {std::string(63, 'a') + "g", UserIdentity(proof, 1), false},
  };
  for (const Case& c : cases) {
    Result<bool> match = BaseProofMatchesUsername(c.proof, c.username);
    ASSERT_TRUE(match.has_value()) << match.error().Message();
    EXPECT_EQ(*match, c.match) << c.proof << " / " << c.username;
  }
}

TEST(SignInIdentity, MasterSecretPathComputesTheSameBaseProof) {
  const std::string username = UserIdentity(BaseProof(kSecret, kPassphrase), 42);
  EXPECT_EQ(SecretMatchesUsername(kSecret, kPassphrase, username), true);
  EXPECT_EQ(SecretMatchesUsername(kSecret, "", username), false);
  EXPECT_EQ(SecretMatchesUsername("someone else's secret", kPassphrase, username), false);
}

// Where the identity was made decides the form of the secret it was made
// from; typed as the person typed it there, any of those forms is accepted.
TEST(SignInIdentity, AnyFormOfTheTypedSecretIsAccepted) {
  const std::string precomposed = "\xC3\x89t\xC3\xA9\xC3\x89t\xC3\xA9";  // ÉtéÉté
  const std::string padded = "  padded secret ";
  // The terminal's identity (NFKD) and the console's (trimmed secret).
  const std::string terminal_user =
      UserIdentity(BaseProof(unicode::NormalizeNFKD(precomposed), ""), 3);
  const std::string console_user = UserIdentity(BaseProof("padded secret", ""), 3);
  EXPECT_EQ(SecretMatchesUsername(precomposed, "", terminal_user), true);
  EXPECT_EQ(SecretMatchesUsername(padded, "", console_user), true);
  EXPECT_EQ(SecretMatchesUsername(padded, "", terminal_user), false);

  // By proof: one matching proof among others is enough, none is not.
  const std::vector<SecureString> proofs = {SecureString(BaseProof(padded, "")),
                                            SecureString(BaseProof("padded secret", ""))};
  EXPECT_EQ(AnyBaseProofMatchesUsername(proofs, console_user), true);
  EXPECT_EQ(AnyBaseProofMatchesUsername(std::span(proofs).first(1), console_user), false);
  EXPECT_EQ(AnyBaseProofMatchesUsername({}, console_user), false);
}

}  // namespace
}  // namespace qor99::engine
