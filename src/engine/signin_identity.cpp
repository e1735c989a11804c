#include "engine/signin_identity.h"

#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/secret_forms.h"
#include "common/secure.h"
#include "common/settings.h"
#include "engine/constants.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"

namespace qor99::engine {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<bool> BaseProofMatchesUsername(std::string_view base_proof_hex, std::string_view username) {
  if (base_proof_hex.size() != 2 * kProofSize) return false;
  for (char c : base_proof_hex) {
    if (!isHexDigit(c)) return false;
  }
  Result<SecureString> mnemonic = getBaseMnemonicFromProof(base_proof_hex);
  if (!mnemonic) return std::unexpected(mnemonic.error());

  std::vector<std::string_view> words;
  std::string_view rest = mnemonic->View();
  while (!rest.empty()) {
    size_t blank = rest.find(' ');
    words.push_back(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  bool match = false;
  for (int index = kMinUserIndex; index <= kMaxUserIndex; ++index) {
    // The mode only tags the record; the name compared does not depend on it.
    Result<KAVOIdentity> identity = DeriveIdentityFromMnemonic(words, index, kModeQor99);
    if (!identity) return std::unexpected(identity.error());
    // Not early: the time taken does not tell which index matched.
    match |= identity->user_identity == username;
  }
  return match;
}

Result<bool> AnyBaseProofMatchesUsername(std::span<const SecureString> base_proofs,
                                         std::string_view username) {
  bool match = false;
  for (const SecureString& proof : base_proofs) {
    Result<bool> one = BaseProofMatchesUsername(proof, username);
    if (!one) return one;
    match |= *one;
  }
  return match;
}

Result<bool> SecretMatchesUsername(std::string_view secret, std::string_view passphrase,
                                   std::string_view username) {
  std::vector<SecureString> proofs;
  for (const SecretForm& form : SecretForms(secret, passphrase)) {
    Result<SecureString> proof = deriveProofCLI(form.secret, form.passphrase, kProofPurposeBase);
    if (!proof) return Wrap("base proof derivation failed", proof.error());
    proofs.push_back(std::move(*proof));
  }
  return AnyBaseProofMatchesUsername(proofs, username);
}

}  // namespace qor99::engine
