// Every fixed text and size that enters a derivation.
//
// These values are part of the derived words themselves: changing one byte of
// any of them changes every mnemonic, identity, pepper or key derived with it,
// and people who derived theirs before would lose them for ever. They are
// documented for other implementers in docs/derivation.md, and the browser's
// copies are checked against this file by a test. No other file spells them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor99::engine {

// --- Context path (HKDF, Argon2id, HKDF) -----------------------------------

// Opens the derivation string of the context path and of the pepper salt.
inline constexpr std::string_view kVersionLabel = "KAVO-MNEMONIC-SYSTEM-v2.0";
static_assert(kVersionLabel.size() == 25);

// printf template of the derivation string: version label, secret, word count,
// context label, passphrase, stretch factor.
inline constexpr const char* kDerivationStringTemplate = "%s|%s|%d|%s|%s|%d";

// HKDF info of the derivation salt, and of the word expansion.
inline constexpr std::string_view kSaltDerivationInfo = "QOR99-salt-derivation";
static_assert(kSaltDerivationInfo.size() == 21);
inline constexpr std::string_view kWordDerivationInfo = "QOR99-word-derivation";
static_assert(kWordDerivationInfo.size() == 21);

// Context labels.
inline constexpr std::string_view kBaseIdentityContext = "QOR99-BASE-IDENTITY";
inline constexpr const char* kUserIdentityContextTemplate = "QOR99-IDENTITY-%03d";
inline constexpr const char* kWalletContextTemplate = "QOR99-WALLET-%03d";
inline constexpr int kWalletContextNumber = 1;

// Argon2id of the context path.
inline constexpr uint32_t kContextArgon2TimeCost = 8;
inline constexpr uint32_t kContextArgon2MemoryKiB = 262144;  // 256 MiB
inline constexpr uint32_t kContextArgon2Lanes = 4;
inline constexpr size_t kContextArgon2Length = 64;

// --- Proofs (PBKDF2-HMAC-SHA256; also computed by the browser) --------------

// Salt = prefix + purpose word + suffix, e.g. "QOR99/wallet/v1".
inline constexpr std::string_view kProofSaltPrefix = "QOR99/";
static_assert(kProofSaltPrefix.size() == 6);
inline constexpr std::string_view kProofSaltSuffix = "/v1";
static_assert(kProofSaltSuffix.size() == 3);
inline constexpr std::string_view kProofPurposeBase = "base";
inline constexpr std::string_view kProofPurposeWallet = "wallet";
inline constexpr uint32_t kProofIterations = 600000;
inline constexpr size_t kProofSize = 32;

// --- Sign-in approval page (computed by the browser alone) ----------------------

// The page's own proof: PBKDF2-HMAC-SHA256 (kProofIterations) of secret +
// passphrase with the salt prefix + username + separator + code + suffix,
// 64 bytes. The first 32 are sent as its proof, SHA-256 of the last 32 gives
// the local session fingerprint (its first 16 hex digits). The page sends the
// base proof beside it, which proves the username.
inline constexpr std::string_view kSigninSaltPrefix = "SIGNIN/";
static_assert(kSigninSaltPrefix.size() == 7);
inline constexpr std::string_view kSigninSaltSeparator = "|";
static_assert(kSigninSaltSeparator.size() == 1);
inline constexpr std::string_view kSigninSaltSuffix = "/v1";
static_assert(kSigninSaltSuffix.size() == 3);
inline constexpr size_t kSigninProofOutputSize = 64;

// --- Registration pages (computed by the browser alone) ------------------------

// The registration page's proof: PBKDF2-HMAC-SHA256 (kProofIterations) of
// secret + passphrase with the salt prefix + TYPE + separator + identifier +
// separator + code + separator + formatted ID + suffix, 64 bytes. The first
// 32 are sent as its proof; SHA-256 of the last 32 picks the local
// fingerprint words. The server never recomputes it.
inline constexpr std::string_view kRegisterSaltPrefix = "QORREG/";
static_assert(kRegisterSaltPrefix.size() == 7);
inline constexpr std::string_view kRegisterSaltSeparator = "|";
static_assert(kRegisterSaltSeparator.size() == 1);
inline constexpr std::string_view kRegisterSaltSuffix = "/v1";
static_assert(kRegisterSaltSuffix.size() == 3);
inline constexpr size_t kRegisterProofOutputSize = 64;
// The older registration script: prefix + formatted ID + suffix, 32 bytes.
inline constexpr std::string_view kLegacyServerSaltPrefix = "QOR99-SERVER/";
static_assert(kLegacyServerSaltPrefix.size() == 13);
inline constexpr std::string_view kLegacyUserSaltPrefix = "QOR99-USER/";
static_assert(kLegacyUserSaltPrefix.size() == 11);
inline constexpr std::string_view kLegacySaltSuffix = "/1";
static_assert(kLegacySaltSuffix.size() == 2);

// --- Word selection -----------------------------------------------------------

// Word i is list[(v_i XOR i * kWordMixConstant) mod 2048] (unsigned 32-bit).
inline constexpr uint32_t kWordMixConstant = 0x9E3779B1;
inline constexpr size_t kEntropyBytesPerWord = 4;
inline constexpr size_t kMinProofEntropy = 32;

// --- Identities ------------------------------------------------------------

// The identity ranges: user indexes and device IDs. Every check of a user
// index or device ID, in every front end, uses these.
inline constexpr int kMinUserIndex = 1;
inline constexpr int kMaxUserIndex = 999;
inline constexpr int kMinDeviceID = 1000;
inline constexpr int kMaxDeviceID = 9999999;
// Words of a base identity mnemonic.
inline constexpr size_t kBaseMnemonicWords = 9;

// Item salts of the direct-secret and proof paths:
// prefix + zero-padded index (3 digits for users, 7 for devices) + separator + version.
inline constexpr std::string_view kUserNamesSaltPrefix = "name-";
static_assert(kUserNamesSaltPrefix.size() == 5);
inline constexpr std::string_view kUserFingerprintSaltPrefix = "fingerprint-";
static_assert(kUserFingerprintSaltPrefix.size() == 12);
inline constexpr std::string_view kDeviceNameSaltPrefix = "device-name-";
static_assert(kDeviceNameSaltPrefix.size() == 12);
inline constexpr std::string_view kDeviceFingerprintSaltPrefix = "device-fp-";
static_assert(kDeviceFingerprintSaltPrefix.size() == 10);
inline constexpr std::string_view kItemSaltSeparator = ":";
static_assert(kItemSaltSeparator.size() == 1);

// Digest label of the user fingerprint item (user index, version).
inline constexpr const char* kUserFingerprintLabelTemplate = "fp-%d-%d";

// Argon2id of the direct-secret items.
inline constexpr uint32_t kItemArgon2TimeCost = 1;
inline constexpr uint32_t kItemArgon2MemoryKiB = 65536;  // 64 MiB
inline constexpr uint32_t kItemArgon2Lanes = 4;
inline constexpr size_t kItemArgon2Length = 64;

// HKDF-SHA3-256 info texts of the proof-derived items.
inline constexpr std::string_view kProofUserNameInfo = "qor99-user-name";
inline constexpr std::string_view kProofUserFingerprintInfo = "qor99-user-fingerprint";
inline constexpr std::string_view kProofDeviceNameInfo = "qor99-device-name";
inline constexpr std::string_view kProofDeviceFingerprintInfo = "qor99-device-fingerprint";
inline constexpr int kProofItemVersion = 1;

// --- Pepper and knock words --------------------------------------------------

inline constexpr std::string_view kPepperContext = "QOR99-PEPPER-DERIVATION-v1";
inline constexpr const char* kPepperSaltTemplate =
    "%s|%s|%s|%d";  // version label, context, secret, 32
inline constexpr std::string_view kPepperSaltInfo = "QOR99-pepper-salt-derivation-v1";
static_assert(kPepperSaltInfo.size() == 31);
inline constexpr size_t kPepperSaltSize = 16;
inline constexpr size_t kPepperSize = 32;
inline constexpr uint32_t kPepperArgon2TimeCost = 4;
inline constexpr uint32_t kPepperArgon2MemoryKiB = 65536;  // 64 MiB
inline constexpr uint32_t kPepperArgon2Lanes = 4;

inline constexpr std::string_view kKnockWordTag = "|knock-words-1";
static_assert(kKnockWordTag.size() == 14);
inline constexpr std::string_view kKnockDerivationInfo = "knock-derivation";
inline constexpr int kMinKnockWords = 6;
inline constexpr int kMaxKnockWords = 24;

// --- Server material -----------------------------------------------------------

inline constexpr std::string_view kServerIDLabel = "server-id-derivation";
static_assert(kServerIDLabel.size() == 20);
inline constexpr std::string_view kServerDilithiumSalt = "qor99:dilithium5-key";
static_assert(kServerDilithiumSalt.size() == 20);
inline constexpr std::string_view kServerEd25519Salt = "qor99:ed25519-seed";
static_assert(kServerEd25519Salt.size() == 18);
inline constexpr std::string_view kServerPepperSalt = "qor99:pepper-seed";
static_assert(kServerPepperSalt.size() == 17);
inline constexpr std::string_view kServerMasterSeedSalt = "qor99:mnemonic-seed";
static_assert(kServerMasterSeedSalt.size() == 19);
inline constexpr const char* kServerKeyInfoTemplate = "%07d";  // the device ID

}  // namespace qor99::engine
