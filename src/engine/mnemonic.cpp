/*
 * Derives word mnemonics and holds the validation rules shared with identity derivation. The
 * context path normalises secret and passphrase, derives a salt from all parameters, runs
 * Argon2id, optional extra hashing and HKDF, and maps the resulting bytes to words. The proof path
 * starts from entropy or a hex proof and expands it with SHAKE256 instead. Both end in the same
 * word selection and JoinWords. The public derivation functions load the word list before they
 * select words.
 */
#include "engine/mnemonic.h"

#include "common/format.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "crypto/crypto.h"
#include "engine/constants.h"
#include "engine/word_count.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {
namespace {

// The caller must make sure that four bytes exist from the offset on. Each byte is widened to
// unsigned before the shift, as a plain promotion to int could shift into the sign bit. Bytes 0,
// 0, 1, 2 give 258.
uint32_t readBigEndian32(ByteView bytes, size_t offset) {
  return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 |
         uint32_t{bytes[offset + 2]} << 8 | uint32_t{bytes[offset + 3]};
}

Result<> ensureLoaded() {
  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    return Wrap("wordlist integrity check failed", loaded.error());
  }
  return {};
}

}  // namespace

// Only the lower bound is tested, and zero passes. A negative count must be stopped here because
// later code casts it to unsigned types, where it would become a huge size.
Result<> CheckWordCount(int64_t word_count) {
  if (word_count < 0)
    return Fail(Sprintf("invalid word count: %lld (must not be negative)", (long long)word_count));
  return {};
}

SecureString JoinWords(std::span<const std::string_view> words) {
  size_t length = 0;
  // Counts one separator per word, one more than needed: three four-letter words reserve 15 bytes
  // and use 14. Reserving first spares the buffer from growing while secret text is appended.
  for (std::string_view word : words) length += word.size() + 1;
  SecureString mnemonic;
  mnemonic.reserve(length);
  for (std::string_view word : words) {
    if (!mnemonic.empty()) mnemonic.push_back(' ');
    mnemonic.append(word.data(), word.size());
  }
  return mnemonic;
}

// The length is counted in bytes, so in UTF-8 text an accented letter counts as two or more.
Result<> ValidateSecret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) {
    return Fail(Sprintf("secret must be at least %zu characters", kMinSecretBytes));
  }
  if (IsNumbersOnly(secret))
    return Fail("secret cannot be numbers only - please include letters or symbols");
  return {};
}

// Only ASCII digits count, so "12 34" is not numbers only. Empty text returns true; ValidateSecret
// tests the length first.
bool IsNumbersOnly(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsValidIdentityIndex(int64_t index) {
  return index >= kMinUserIndex && index <= kMaxUserIndex;
}
bool IsValidDeviceID(int64_t id) { return id >= kMinDeviceID && id <= kMaxDeviceID; }

// The two lists have no count in common, so the order of the loops does not affect the answer: 27
// gives the QOR-99 mode, 24 the BIP39 mode and 10 no mode.
std::optional<std::string_view> DetectModeFromWordCount(int64_t word_count) {
  for (int count : AllowedWordCounts(kModeQor99)) {
    if (count == word_count) return kModeQor99;
  }
  for (int count : AllowedWordCounts(kModeBip39)) {
    if (count == word_count) return kModeBip39;
  }
  return std::nullopt;
}

// The reference points to a static vector and stays valid after the call. An unknown mode yields
// an empty list instead of an error, so loops over it simply find no match.
const std::vector<int>& AllowedWordCounts(std::string_view mode) {
  // Built on first use, where an allocation failure can still be caught.
  static const std::vector<int> kQor99WordCounts = {9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99};
  static const std::vector<int> kBip39WordCounts = {12, 24};
  static const std::vector<int> kNone;
  if (mode == kModeQor99) return kQor99WordCounts;
  if (mode == kModeBip39) return kBip39WordCounts;
  return kNone;
}

Result<> CheckWalletWordCount(std::string_view mode, int64_t word_count) {
  for (int count : AllowedWordCounts(mode)) {
    if (count == word_count) return {};
  }
  if (mode == kModeBip39) {
    return Fail(
        Sprintf("invalid BIP39 word count: %lld (must be 12 or 24)", (long long)word_count));
  }
  return Fail(Sprintf("invalid QOR-99 word count: %lld (must be 9 to 99 in steps of 9)",
                      (long long)word_count));
}

// --- Word selection ------------------------------------------------------------

Result<std::vector<std::string_view>> generateWordsFromEntropy(ByteView entropy,
                                                               int64_t word_count) {
  if (Result<> valid = CheckWordCount(word_count); !valid) return std::unexpected(valid.error());
  // Computed in 64 bits after the sign check above. Each word reads four bytes at its own stride,
  // so kEntropyBytesPerWord must not fall below 4, or the last read would pass the checked size.
  uint64_t needed = static_cast<uint64_t>(word_count) * kEntropyBytesPerWord;
  if (entropy.size() < needed) {
    return Fail(Sprintf("insufficient entropy: need %llu bytes, have %zu",
                        (unsigned long long)needed, entropy.size()));
  }
  const wordlists::Words& list = wordlists::FingerprintWords();
  if (list.empty()) return Fail("wordlist not loaded");
  uint32_t length = static_cast<uint32_t>(list.size());
  std::vector<std::string_view> words;
  words.reserve(static_cast<size_t>(word_count));
  for (uint32_t i = 0; i < static_cast<uint32_t>(word_count); ++i) {
    uint32_t value = readBigEndian32(entropy, size_t{i} * kEntropyBytesPerWord);
    // Mixes the position into the value, so equal entropy at two positions need not give the same
    // word. At position 0 the mix is 0: value 1000 in a list of 300 words picks entry 100.
    uint32_t mix = i * kWordMixConstant;  // modulo 2^32
    // The result holds views into the word list, not copies, so the list must outlive them.
    words.push_back(list[(value ^ mix) % length]);
  }
  return words;
}

// --- Context path ----------------------------------------------------------------

Result<SecureBytes> deriveDerivationSalt(std::string_view secret, std::string_view passphrase,
                                         int64_t word_count, int64_t stretch_factor,
                                         std::string_view context_label) {
  // Normalising lets the same text typed with different code points, such as a precomposed
  // accented letter or a letter plus combining accent, give the same mnemonic.
  SecureString normalized_secret = unicode::NormalizeNFKD(secret);
  SecureString normalized_passphrase = unicode::NormalizeNFKD(passphrase);
  // The derivation string "%s|%s|%d|%s|%s|%d", assembled piece by piece so
  // that the secret never passes through a formatting buffer.
  SecureString derivation;
  // The field order, the separators and the decimal numbers are part of the derivation; altering
  // one of them changes the mnemonics of this path.
  derivation.append(kVersionLabel);
  derivation.push_back('|');
  derivation.append(normalized_secret.View());
  derivation.push_back('|');
  derivation.append(std::to_string(word_count));
  derivation.push_back('|');
  derivation.append(context_label);
  derivation.push_back('|');
  derivation.append(normalized_passphrase.View());
  derivation.push_back('|');
  derivation.append(std::to_string(stretch_factor));
  return crypto::HkdfSha256(AsBytes(derivation), {}, AsBytes(kSaltDerivationInfo), 32);
}

// Each round hashes the current bytes followed by the round number and keeps at most 32 bytes. A
// 64-byte value shrinks to 32 in the first round, while a 16-byte value stays at 16. A factor of
// zero or less returns the value unchanged.
SecureBytes stretchEntropy(ByteView value, int64_t factor) {
  SecureBytes current(value.begin(), value.end());
  if (factor <= 0) return current;
  for (int64_t i = 0; i < factor; ++i) {
    // The counter is big-endian: round 258 is written as the bytes 0, 0, 1, 2.
    uint8_t counter[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                          static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    std::array<uint8_t, crypto::kSha256Size> digest = crypto::Sha256({current, counter});
    size_t keep = std::min(value.size(), digest.size());
    current.assign(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(keep));
    SecureWipe(digest.data(), digest.size());
  }
  return current;
}

Result<SecureBytes> expandEntropy(std::string_view secret, std::string_view passphrase,
                                  ByteView derivation_salt, int64_t word_count,
                                  int64_t stretch_factor) {
  if (Result<> valid = CheckWordCount(word_count); !valid) return std::unexpected(valid.error());
  SecureString password = unicode::NormalizeNFKD(secret);
  password.append(unicode::NormalizeNFKD(passphrase).View());
  Result<SecureBytes> stretched = crypto::Argon2id(
      AsBytes(password), derivation_salt,
      {kContextArgon2TimeCost, kContextArgon2MemoryKiB, kContextArgon2Lanes, kContextArgon2Length});
  // Wiped before the result is checked, so the success and the error path both clear it.
  password.Wipe();
  if (!stretched) return Wrap("argon2id failed", stretched.error());
  if (stretch_factor > 0) *stretched = stretchEntropy(*stretched, stretch_factor);
  // HKDF with SHA-256 is defined for at most 255 blocks of 32 bytes, 8160 bytes in all, which
  // bounds the word count this path can serve.
  Result<SecureBytes> expanded =
      crypto::HkdfSha256(*stretched, derivation_salt, AsBytes(kWordDerivationInfo),
                         static_cast<size_t>(word_count) * kEntropyBytesPerWord);
  if (!expanded) return Wrap("hkdf expansion failed", expanded.error());
  return expanded;
}

// Word count, stretch factor and context label all enter the salt, so changing one gives an
// unrelated mnemonic: an 18-word result does not begin with the 9-word one. The list is only
// tested for being empty here; callers load it first.
Result<SecureString> deriveMnemonicWithContext(std::string_view secret, std::string_view passphrase,
                                               int64_t word_count, int64_t stretch_factor,
                                               std::string_view context_label) {
  if (Result<> valid = ValidateSecret(secret); !valid) return std::unexpected(valid.error());
  if (Result<> valid = CheckWordCount(word_count); !valid) return std::unexpected(valid.error());
  if (wordlists::FingerprintWords().empty())
    return Fail("wordlist not loaded - integrity check required");
  Result<SecureBytes> salt =
      deriveDerivationSalt(secret, passphrase, word_count, stretch_factor, context_label);
  if (!salt) return Wrap("salt derivation failed", salt.error());
  Result<SecureBytes> entropy =
      expandEntropy(secret, passphrase, *salt, word_count, stretch_factor);
  if (!entropy) return Wrap("entropy expansion failed", entropy.error());
  Result<std::vector<std::string_view>> words = generateWordsFromEntropy(*entropy, word_count);
  if (!words) return Wrap("word generation failed", words.error());
  return JoinWords(*words);
}

// The secret is checked before the list is loaded, so a bad secret is reported first. The context
// function repeats that check for the callers that do not make it themselves.
Result<SecureString> DeriveBaseIdentityMnemonic(std::string_view secret,
                                                std::string_view passphrase) {
  if (Result<> valid = ValidateSecret(secret); !valid) return std::unexpected(valid.error());
  if (Result<> loaded = ensureLoaded(); !loaded) return std::unexpected(loaded.error());
  return deriveMnemonicWithContext(secret, passphrase, kBaseMnemonicWords, 0, kBaseIdentityContext);
}

// The index enters only through the context label. Its range check comes before the cast to int,
// so the cast loses nothing.
Result<SecureString> DeriveIdentityMnemonic(std::string_view secret, std::string_view passphrase,
                                            int64_t index) {
  if (!IsValidIdentityIndex(index)) {
    return Fail(Sprintf("invalid identity index: %lld (must be %d-%d)", (long long)index,
                        kMinUserIndex, kMaxUserIndex));
  }
  if (Result<> loaded = ensureLoaded(); !loaded) return std::unexpected(loaded.error());
  return deriveMnemonicWithContext(secret, passphrase, kBaseMnemonicWords, 0,
                                   Sprintf(kUserIdentityContextTemplate, static_cast<int>(index)));
}

// Does not apply the per-mode word counts; CheckWalletWordCount does that. A bad secret or a
// negative count is refused inside the context function.
Result<SecureString> DeriveWalletMnemonic(std::string_view secret, std::string_view passphrase,
                                          int64_t word_count, int64_t stretch_factor) {
  if (Result<> loaded = ensureLoaded(); !loaded) return std::unexpected(loaded.error());
  return deriveMnemonicWithContext(secret, passphrase, word_count, stretch_factor,
                                   Sprintf(kWalletContextTemplate, kWalletContextNumber));
}

// --- Proof path ----------------------------------------------------------------------

Result<SecureString> DeriveMnemonicFromEntropy(ByteView entropy, int64_t word_count) {
  if (entropy.size() < kMinProofEntropy) return Fail("entropy too short: need at least 32 bytes");
  if (Result<> valid = CheckWordCount(word_count); !valid) return std::unexpected(valid.error());
  // The upper limit must be tested before the count sets the size of the SHAKE256 output below.
  if (word_count > kMaxWordCount) {
    return Fail(Sprintf("word count too large: %lld (maximum %lld)", (long long)word_count,
                        (long long)kMaxWordCount));
  }
  if (Result<> loaded = ensureLoaded(); !loaded) return std::unexpected(loaded.error());
  // SHAKE256 can produce any output length, and a shorter output is a prefix of a longer one. From
  // the same entropy, the 9-word mnemonic is therefore the first half of the 18-word one, unlike
  // on the context path.
  SecureBytes stream =
      crypto::Shake256({entropy}, static_cast<size_t>(word_count) * kEntropyBytesPerWord);
  Result<std::vector<std::string_view>> words = generateWordsFromEntropy(stream, word_count);
  if (!words) return Wrap("word generation failed", words.error());
  return JoinWords(*words);
}

// Secret and passphrase are used as given, without the normalisation of the context path or a call
// to ValidateSecret. The purpose is part of the salt, so the same secret gives a different proof
// for each purpose.
Result<SecureString> deriveProofCLI(std::string_view secret, std::string_view passphrase,
                                    std::string_view purpose) {
  SecureString password(secret);
  password.append(passphrase);
  std::string salt;
  salt.append(kProofSaltPrefix).append(purpose).append(kProofSaltSuffix);
  Result<SecureBytes> proof =
      crypto::Pbkdf2HmacSha256(AsBytes(password), AsBytes(salt), kProofIterations, kProofSize);
  if (!proof) return Wrap("proof derivation failed", proof.error());
  return SecureHexEncode(*proof);
}

// Decoding restores the proof bytes, so the hex text from deriveProofCLI leads to a mnemonic
// without the secret or passphrase. A proof that decodes to fewer than kMinProofEntropy bytes is
// refused in the entropy step.
Result<SecureString> getBaseMnemonicFromProof(std::string_view proof_hex) {
  Result<SecureBytes> proof = SecureHexDecode(proof_hex);
  if (!proof) return Wrap("invalid proof hex", proof.error());
  Result<SecureString> mnemonic = DeriveMnemonicFromEntropy(*proof, kBaseMnemonicWords);
  if (!mnemonic) return Wrap("failed to derive mnemonic", mnemonic.error());
  return mnemonic;
}

}  // namespace qor99::engine
