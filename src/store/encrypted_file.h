// The on-disk record of an identity file and the fixed values of its format.
//
// An identity file holds one `EncryptedFile` as JSON indented with two spaces,
// without a final line feed. Its members, in this order: "version",
// "encrypted_data" (AES-256-GCM ciphertext followed by the 16-byte tag),
// "salt", "nonce" (all three standard Base64), "created_at" (RFC 3339),
// "kdf" ("argon2id" or "pbkdf2") and "iterations" (PBKDF2 only; left out when
// 0). Files are always written with Argon2id; PBKDF2 files are still read.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "crypto/crypto.h"

namespace qor99::store {

inline constexpr int64_t kEncryptedFileVersion = 1;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = crypto::kGcmNonceSize;  // 12
inline constexpr size_t kKeySize = crypto::kAesKeySize;      // 32

// Names in "kdf"; matched exactly (lower case).
inline constexpr std::string_view kKdfArgon2id = "argon2id";
inline constexpr std::string_view kKdfPbkdf2 = "pbkdf2";

// Argon2id as written: 1 pass, 64 MiB, 4 lanes, a 32-byte key.
inline constexpr crypto::Argon2Params kArgon2Params{
    .time_cost = 1, .memory_kib = 65536, .lanes = 4, .length = kKeySize};

// PBKDF2-HMAC-SHA256 iterations of a "pbkdf2" file whose "iterations" is 0 or missing.
inline constexpr int64_t kDefaultPbkdf2Iterations = 100000;

// A file may ask for at most this many times the work of what this program
// reads by default: more PBKDF2 iterations than `kMaxPbkdf2Iterations` are
// refused before any derivation. (Argon2id files carry no parameters: they
// are read with `kArgon2Params`.)
inline constexpr int64_t kMaxKdfWorkFactor = 100;
inline constexpr int64_t kMaxPbkdf2Iterations = kDefaultPbkdf2Iterations * kMaxKdfWorkFactor;

struct EncryptedFile {
  int64_t version = 0;         // "version"; not checked when reading
  std::string encrypted_data;  // "encrypted_data": Base64 of ciphertext || tag
  std::string salt;            // "salt": Base64
  std::string nonce;           // "nonce": Base64
  std::string created_at;      // "created_at": RFC 3339
  std::string kdf;             // "kdf"
  int64_t iterations = 0;      // "iterations", omitted when 0

  bool operator==(const EncryptedFile&) const = default;
};

// The record's JSON object, members in file order.
json::Value ToJSON(const EncryptedFile& file);

// Reads a record from a whole file: member names match without regard to
// case, unknown members are ignored, a member of the wrong type or anything
// after the object is an error.
Result<EncryptedFile> EncryptedFileFromJSON(std::string_view text);

}  // namespace qor99::store
