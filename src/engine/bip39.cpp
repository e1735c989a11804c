/*
 * Turns a secret or given bytes into a checksummed mnemonic and checks such mnemonics. Both
 * derivations obtain 16 or 32 bytes of entropy, append a checksum byte and read the result as
 * 11-bit word indexes. Verification runs the other way, packing word indexes back into bytes and
 * hashing the entropy part again; the secret-based derivation passes its own result through it
 * before returning. The wordlist must be loaded before it is used, so each path ensures that
 * first, and the only state shared between calls is that list.
 */
#include "engine/bip39.h"

#include <cstdarg>

#include "common/format.h"
#include "common/unicode.h"
#include "crypto/crypto.h"
#include "engine/word_count.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {
namespace {

// The salt prefix BIP-39 prescribes for turning a mnemonic into a seed.
constexpr std::string_view kSeedSaltPrefix = "mnemonic";
// Part of the result: another count gives different words for the same secret.
constexpr uint32_t kSeedIterations = 2048;

// Entropy bytes and checksum bits of a word count; false for other counts.
bool geometry(int64_t word_count, size_t* entropy_bytes, int* checksum_bits) {
  // Entropy and checksum bits together must fill the 11-bit groups exactly: 12 * 11 = 132 = 128 +
  // 4, and 24 * 11 = 264 = 256 + 8.
  if (word_count == 12) {
    *entropy_bytes = 16;
    *checksum_bits = 4;
    return true;
  }
  if (word_count == 24) {
    *entropy_bytes = 32;
    *checksum_bits = 8;
    return true;
  }
  return false;
}

Error invalidCount(int64_t word_count) {
  return Error(Sprintf("invalid BIP39 word count: %lld (must be 12 or 24)", (long long)word_count));
}

// The checksum byte: the first byte of SHA-256(entropy), with the low four
// bits cleared for 12 words so that the four checksum bits sit in the high nibble.
uint8_t checksumByte(ByteView entropy, int checksum_bits) {
  std::array<uint8_t, crypto::kSha256Size> digest = crypto::Sha256({entropy});
  uint8_t first = digest[0];
  SecureWipe(digest.data(), digest.size());
  return checksum_bits == 4 ? static_cast<uint8_t>(first & 0xF0) : first;
}

// Hands one formatted line to `debug`; formats nothing when the sink is empty.
void debugLine(const DebugSink& debug, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void debugLine(const DebugSink& debug, const char* format, ...) {
  if (!debug) return;
  va_list args;
  va_start(args, format);
  std::string line = VSprintf(format, args);
  va_end(args);
  debug(line);
}

// Debug lines never carry mnemonic material: values derived from the entropy
// and the words themselves are shown redacted.
constexpr const char* kRedacted = "[redacted]";

// `entropy` must be exactly as long as geometry() gives for the word count, because the checksum
// byte has to follow directly after the last entropy bit that is read.
Result<SecureString> convert(ByteView entropy, int64_t word_count, int checksum_bits) {
  SecureBytes buffer(entropy.begin(), entropy.end());
  buffer.push_back(checksumByte(entropy, checksum_bits));
  Result<std::vector<std::string_view>> words = convertToBIP39Words(buffer, word_count);
  if (!words) return std::unexpected(words.error());
  return JoinWords(*words);
}

}  // namespace

Result<std::vector<std::string_view>> convertToBIP39Words(ByteView buffer, int64_t word_count) {
  if (Result<> valid = CheckWordCount(word_count); !valid) return std::unexpected(valid.error());
  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    return Wrap("failed to get BIP39 wordlist",
                Error::Wrap("wordlist integrity check failed", loaded.error()));
  }
  const wordlists::Words& list = wordlists::GetWordlist();
  if (list.empty())
    return Fail("failed to get BIP39 wordlist: wordlist is empty - possible corruption");
  // For 12 words 132 bits are needed, so 17 bytes pass and 16 do not. Spare bits at the end are
  // ignored, such as the low four of the checksum byte.
  if (static_cast<uint64_t>(word_count) * 11 > uint64_t{buffer.size()} * 8) {
    return Fail(Sprintf("buffer too short: %zu bytes for %lld words", buffer.size(),
                        (long long)word_count));
  }
  std::vector<std::string_view> words;
  words.reserve(static_cast<size_t>(word_count));
  for (int64_t i = 0; i < word_count; ++i) {
    uint32_t index = 0;
    for (int bit = 0; bit < 11; ++bit) {
      // Group i starts at bit i * 11. For word 1 that is bit 11, in byte 1 with a shift of 7 - 3 =
      // 4; the group then runs on into byte 2.
      size_t position = static_cast<size_t>(i * 11 + bit);
      index = index << 1 | ((buffer[position / 8] >> (7 - position % 8)) & 1u);
    }
    // Eleven bits reach at most 2047, so this fires only when the list has fewer than 2048
    // entries.
    if (index >= list.size()) {
      return Fail(Sprintf("word index out of range: %u (max: %zu) - possible entropy corruption",
                          index, list.size() - 1));
    }
    words.push_back(list[index]);
  }
  return words;
}

Result<SecureBytes> BIP39Seed(std::string_view secret, std::string_view passphrase, size_t length) {
  // Normalizing both inputs lets composed and decomposed spellings of the same text give the same
  // seed.
  SecureString normalized_secret = unicode::NormalizeNFKD(secret);
  SecureString salt(kSeedSaltPrefix);
  salt.append(unicode::NormalizeNFKD(passphrase).View());
  Result<SecureBytes> seed =
      crypto::Pbkdf2HmacSha512(AsBytes(normalized_secret), AsBytes(salt), kSeedIterations, length);
  if (!seed) return Wrap("seed derivation failed", seed.error());
  return seed;
}

bool VerifyBIP39Checksum(std::span<const std::string_view> words, const DebugSink& debug) {
  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    debugLine(debug, "[DEBUG] Failed to get wordlist for checksum verification: %s",
              Error::Wrap("wordlist integrity check failed", loaded.error()).Message().c_str());
    return false;
  }
  size_t entropy_bytes = 0;
  int checksum_bits = 0;
  if (!geometry(static_cast<int64_t>(words.size()), &entropy_bytes, &checksum_bits)) {
    debugLine(debug, "[DEBUG] Invalid word count for BIP39 checksum: %zu", words.size());
    return false;
  }
  // Rounds up to whole bytes, 17 for 12 words and 33 for 24: the entropy plus one checksum byte.
  // It must start zeroed, since the loop below only sets bits.
  SecureBytes buffer((words.size() * 11 + 7) / 8, 0);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string lower = unicode::ToLower(words[i]);
    std::optional<uint32_t> index = wordlists::WordIndex(lower);
    // Wiped before the result is tested, so the lowercase copy is cleared on the failure path too.
    SecureWipe(lower.data(), lower.size());
    if (!index) {
      debugLine(debug, "[DEBUG] Word not in wordlist at position %zu: %s", i + 1, kRedacted);
      return false;
    }
    for (int bit = 0; bit < 11; ++bit) {
      // Bit 0 is the most significant, matching the order convertToBIP39Words reads. Index 3 as
      // the first word sets bits 9 and 10, which makes byte 1 0x60.
      if ((*index >> (10 - bit)) & 1u) {
        size_t position = i * 11 + static_cast<size_t>(bit);
        buffer[position / 8] |= static_cast<uint8_t>(0x80u >> (position % 8));
      }
    }
  }
  std::array<uint8_t, crypto::kSha256Size> digest =
      crypto::Sha256({ByteView(buffer.data(), entropy_bytes)});
  uint8_t expected = digest[0];
  uint8_t actual = buffer[entropy_bytes];
  SecureWipe(digest.data(), digest.size());
  // With 12 words only the high nibble is checksum. The digest's low nibble is arbitrary while the
  // buffer's is zero, so comparing whole bytes would reject most valid mnemonics.
  if (checksum_bits == 4) {
    expected >>= 4;
    actual >>= 4;
  }
  debugLine(debug, "[DEBUG] Checksum verification: expected=%s, actual=%s", kRedacted, kRedacted);
  return expected == actual;
}

Result<SecureString> DeriveBIP39Mnemonic(std::string_view secret, std::string_view passphrase,
                                         int64_t word_count, const DebugSink& debug) {
  // Calls the sink directly, so it needs the test for an empty one that debugLine makes itself.
  if (debug) debug("");
  debugLine(debug, "=== BIP39 DERIVATION DEBUG ===");
  size_t entropy_bytes = 0;
  int checksum_bits = 0;
  // Settles the sizes before the costly key derivation, so an unsupported count fails early.
  if (!geometry(word_count, &entropy_bytes, &checksum_bits))
    return std::unexpected(invalidCount(word_count));
  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    return Wrap("❌ CRITICAL: Wordlist integrity check failed", loaded.error());
  }
  if (Result<> verified = wordlists::VerifyWordlistIntegrity(); !verified) {
    return Wrap("❌ Periodic wordlist verification failed", verified.error());
  }
  debugLine(debug, "Word count: %lld", (long long)word_count);
  debugLine(debug, "Entropy bytes: %zu", entropy_bytes);
  debugLine(debug, "Checksum bits: %d", checksum_bits);

  // The seed output is used directly as entropy. PBKDF2 output is cut to the requested length, so
  // the 16 bytes for 12 words equal the first 16 of the 32 for 24 words.
  Result<SecureBytes> entropy = BIP39Seed(secret, passphrase, entropy_bytes);
  if (!entropy) return std::unexpected(entropy.error());

  debugLine(debug, "First entropy byte: %s", kRedacted);
  debugLine(debug, "Hash first byte: %s", kRedacted);
  debugLine(debug, "Checksum value: %s", kRedacted);
  debugLine(debug, "Final checksum byte: %s", kRedacted);

  Result<SecureString> mnemonic = convert(*entropy, word_count, checksum_bits);
  if (!mnemonic) return mnemonic;
  std::vector<std::string_view> words;
  // These views hold no copy of the words, so the mnemonic must stay alive and unchanged until the
  // check below is done.
  for (std::string_view word : unicode::Fields(mnemonic->View())) words.push_back(word);
  // Reads the finished text back through the word lookup, so a fault in packing or joining ends in
  // an error instead of a mnemonic that cannot be verified later.
  if (!VerifyBIP39Checksum(words, debug))
    return Fail("generated mnemonic failed checksum validation");
  return mnemonic;
}

Result<SecureString> DeriveBIP39MnemonicFromEntropy(ByteView entropy, int64_t word_count) {
  size_t entropy_bytes = 0;
  int checksum_bits = 0;
  if (!geometry(word_count, &entropy_bytes, &checksum_bits))
    return std::unexpected(invalidCount(word_count));
  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    return Wrap("wordlist integrity check failed", loaded.error());
  }
  // The limit depends on the word count: 16 given bytes are used as they are for 12 words but
  // expanded to 32 for 24 words.
  if (entropy.size() < entropy_bytes) {
    SecureBytes expanded = crypto::Shake256({entropy}, entropy_bytes);
    return convert(expanded, word_count, checksum_bits);
  }
  // Bytes beyond the needed length do not affect the words: with a 32-byte proof and 12 words,
  // only the first 16 count.
  return convert(entropy.first(entropy_bytes), word_count, checksum_bits);
}

}  // namespace qor99::engine
