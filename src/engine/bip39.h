// Standard BIP-39 mnemonics of 12 or 24 words over the fingerprint list.
//
// Entropy (16 or 32 bytes), then a checksum of the first 4 or 8 bits of its
// SHA-256 digest, then 11-bit groups mapped to words. The entropy comes either
// from the master secret (the BIP-39 seed function with the secret in place of
// a mnemonic) or from given bytes, in practice a 32-byte proof.
//
// Thread-safe. Nothing is printed: the secret-based derivation and the
// checksum test hand their diagnostic lines to the caller's debug sink (none
// when it is empty); the lines never show entropy, checksum values or words.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/debug_sink.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/secure.h"

namespace qor99::engine {

// From the master secret and passphrase (NFKD). Does not apply the secret
// rules; callers do. Its steps and its self-check go to `debug`.
Result<SecureString> DeriveBIP39Mnemonic(std::string_view secret, std::string_view passphrase,
                                         int64_t word_count, const DebugSink& debug = {});

// From given bytes: the first 16 or 32 bytes, or SHAKE256 of all of them when
// fewer are given.
Result<SecureString> DeriveBIP39MnemonicFromEntropy(ByteView entropy, int64_t word_count);

// The BIP-39 seed function: PBKDF2-HMAC-SHA512 over the NFKD secret with the
// salt "mnemonic" + NFKD passphrase, 2048 iterations, `length` bytes (at most 64).
Result<SecureBytes> BIP39Seed(std::string_view secret, std::string_view passphrase, size_t length);

// Whether the words (any case) form a 12- or 24-word mnemonic with a valid
// checksum. Why a check failed, and the comparison, go to `debug`.
bool VerifyBIP39Checksum(std::span<const std::string_view> words, const DebugSink& debug = {});

// Word i is the 11-bit group i of the buffer (most significant bit first).
Result<std::vector<std::string_view>> convertToBIP39Words(ByteView buffer, int64_t word_count);

}  // namespace qor99::engine
