// Master secrets, proofs and QOR-99 mnemonics.
//
// A QOR-99 mnemonic is a list of fingerprint words (the BIP-39 English list)
// joined by single blanks. It is derived in one of two ways:
//  - the context path: secret and passphrase pass through HKDF-SHA256,
//    Argon2id (256 MiB, 8 passes) and HKDF-SHA256 again, bound to a context
//    label (base identity, user identity N, wallet), the word count and the
//    stretch factor;
//  - the proof path: a proof (or any 32 or more bytes of entropy) is expanded
//    with SHAKE256.
// Both pick words with the same rule. The exact steps are in docs/derivation.md.
//
// A proof is PBKDF2-HMAC-SHA256 (600 000 iterations) of the secret followed by
// the passphrase, with a salt naming its purpose ("base" or "wallet"); the
// browser computes the same value itself, so the secret need not leave it.
//
// All functions are pure and thread-safe. Mnemonics and proofs are secrets and
// come back in self-wiping buffers; intermediate buffers are wiped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/secure.h"

namespace qor99::engine {

// The shortest master secret, in bytes of UTF-8.
inline constexpr size_t kMinSecretBytes = 8;

// The master-secret rules: at least 8 bytes of UTF-8 ("secret must be at least
// 8 characters") and not made of ASCII digits only ("secret cannot be numbers
// only - please include letters or symbols").
Result<> ValidateSecret(std::string_view secret);

// True when every character is an ASCII digit 0 to 9.
bool IsNumbersOnly(std::string_view text);

// 1 to 999: a user index.
bool IsValidIdentityIndex(int64_t index);
// 1000 to 9999999.
bool IsValidDeviceID(int64_t id);

// Largest word count either path derives (the context path's HKDF limit:
// 255 x 32 bytes of output, 4 bytes a word).
inline constexpr int64_t kMaxWordCount = 2040;

// 9 words for the base identity (context path).
Result<SecureString> DeriveBaseIdentityMnemonic(std::string_view secret,
                                                std::string_view passphrase);
// 9 words for user index 1 to 999 (context path).
Result<SecureString> DeriveIdentityMnemonic(std::string_view secret, std::string_view passphrase,
                                            int64_t index);
// `word_count` words for the wallet (context path). The count is not checked
// against the mode table.
Result<SecureString> DeriveWalletMnemonic(std::string_view secret, std::string_view passphrase,
                                          int64_t word_count, int64_t stretch_factor);
// `word_count` words from at least 32 bytes of entropy (proof path).
Result<SecureString> DeriveMnemonicFromEntropy(ByteView entropy, int64_t word_count);

// The proof for a purpose word, as 64 lower-case hex characters. Fails only
// when the crypto library does ("proof derivation failed: <cause>").
Result<SecureString> deriveProofCLI(std::string_view secret, std::string_view passphrase,
                                    std::string_view purpose);
// The 9-word base mnemonic from a proof in hex (either case).
Result<SecureString> getBaseMnemonicFromProof(std::string_view proof_hex);

// "qor99" for 9, 18, ..., 99 and "bip39" for 12 and 24; nothing otherwise.
std::optional<std::string_view> DetectModeFromWordCount(int64_t word_count);
// The allowed word counts of a mode ("qor99" or "bip39"); empty for others.
const std::vector<int>& AllowedWordCounts(std::string_view mode);
// The one rule for the count of a wallet the terminal or the API makes: a
// count of the mode's row of the table above, so that `verify` accepts every
// wallet made. Fails with "invalid QOR-99 word count: <n> (must be 9 to 99 in
// steps of 9)" or "invalid BIP39 word count: <n> (must be 12 or 24)".
Result<> CheckWalletWordCount(std::string_view mode, int64_t word_count);

// --- Steps of the context path (exposed for tests) ---------------------------

Result<SecureString> deriveMnemonicWithContext(std::string_view secret, std::string_view passphrase,
                                               int64_t word_count, int64_t stretch_factor,
                                               std::string_view context_label);
Result<SecureBytes> deriveDerivationSalt(std::string_view secret, std::string_view passphrase,
                                         int64_t word_count, int64_t stretch_factor,
                                         std::string_view context_label);
Result<SecureBytes> expandEntropy(std::string_view secret, std::string_view passphrase,
                                  ByteView derivation_salt, int64_t word_count,
                                  int64_t stretch_factor);
SecureBytes stretchEntropy(ByteView value, int64_t factor);
// The words picked from 4 bytes each; views into the fingerprint list.
Result<std::vector<std::string_view>> generateWordsFromEntropy(ByteView entropy,
                                                               int64_t word_count);

}  // namespace qor99::engine
