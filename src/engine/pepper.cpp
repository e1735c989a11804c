#include "engine/pepper.h"

#include "common/format.h"
#include "common/unicode.h"
#include "crypto/crypto.h"
#include "engine/constants.h"
#include "engine/mnemonic.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {

Result<SecureBytes> derivePepperSalt(std::string_view normalized_secret,
                                     std::string_view /*normalized_passphrase*/) {
  // "%s|%s|%s|%d": version label, context, secret, 32. The passphrase does not
  // enter the salt; it enters the pepper itself.
  SecureString material;
  material.append(kVersionLabel);
  material.push_back('|');
  material.append(kPepperContext);
  material.push_back('|');
  material.append(normalized_secret);
  material.push_back('|');
  material.append(std::to_string(kPepperSize));
  Result<SecureBytes> salt =
      crypto::HkdfSha256(AsBytes(material), {}, AsBytes(kPepperSaltInfo), kPepperSaltSize);
  if (!salt) return Wrap("hkdf salt derivation failed", salt.error());
  return salt;
}

Result<SecureBytes> DerivePepper(std::string_view secret, std::string_view passphrase) {
  if (Result<> valid = ValidateSecret(secret); !valid)
    return Wrap("invalid master secret", valid.error());
  SecureString normalized_secret = unicode::NormalizeNFKD(secret);
  SecureString normalized_passphrase = unicode::NormalizeNFKD(passphrase);
  Result<SecureBytes> salt = derivePepperSalt(normalized_secret, normalized_passphrase);
  if (!salt) return Wrap("salt derivation failed", salt.error());
  SecureString password(normalized_secret);
  password.append(normalized_passphrase.View());
  Result<SecureBytes> pepper = crypto::Argon2id(
      AsBytes(password), *salt,
      {kPepperArgon2TimeCost, kPepperArgon2MemoryKiB, kPepperArgon2Lanes, kPepperSize});
  if (!pepper) return Wrap("argon2id failed", pepper.error());
  return pepper;
}

Result<std::vector<std::string_view>> DeriveKnockWordsFromPepper(ByteView pepper,
                                                                 std::string_view context,
                                                                 int64_t word_count) {
  if (pepper.empty()) return Fail("pepper is empty");
  if (pepper.size() != kPepperSize) {
    return Fail(Sprintf("pepper must be 32 bytes for HMAC-SHA256, got %zu", pepper.size()));
  }
  if (word_count % 2 != 0 || word_count < kMinKnockWords || word_count > kMaxKnockWords) {
    return Fail("word count must be even between 6 and 24");
  }
  std::string salt(context);
  salt.append(kKnockWordTag);
  Result<SecureBytes> stream = crypto::HkdfSha256(
      pepper, AsBytes(salt), AsBytes(kKnockDerivationInfo), static_cast<size_t>(word_count) * 4);
  if (!stream) return Wrap("failed to generate entropy", stream.error());
  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    return Wrap("failed to load wordlist", loaded.error());
  }
  const wordlists::Words& list = wordlists::GetWordlist();
  if (list.empty()) return Fail("wordlist is empty");
  std::vector<std::string_view> words;
  words.reserve(static_cast<size_t>(word_count));
  const SecureBytes& s = *stream;
  for (size_t i = 0; i < static_cast<size_t>(word_count); ++i) {
    uint32_t n = uint32_t{s[4 * i]} << 24 | uint32_t{s[4 * i + 1]} << 16 |
                 uint32_t{s[4 * i + 2]} << 8 | s[4 * i + 3];
    words.push_back(list[n % static_cast<uint32_t>(list.size())]);
  }
  return words;
}

Result<std::vector<std::string_view>> DeriveKnockWords(std::string_view secret,
                                                       std::string_view passphrase,
                                                       std::string_view context,
                                                       int64_t word_count) {
  Result<SecureBytes> pepper = DerivePepper(secret, passphrase);
  if (!pepper) return Wrap("failed to derive pepper", pepper.error());
  return DeriveKnockWordsFromPepper(*pepper, context, word_count);  // the pepper wipes itself
}

}  // namespace qor99::engine
