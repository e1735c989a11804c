// Secrets at rest in the shared database: sealed with the deployment's data
// key.
//
// Every secret column (server private keys, peppers, master mnemonics,
// bootstrap and registration tokens, base-mnemonic sessions, pending
// registration results) holds a sealed value, never the secret itself:
//   version (1 byte, 1) | nonce (12 random bytes) | AES-256-GCM ciphertext and tag
// under the 32-byte data key, with the associated data "<column>\0<row key>",
// so a value copied to another column or another row does not open. A dump
// of the database alone reveals no secret.
//
// A row whose key is itself a secret (a base-mnemonic session, kept under
// the access token that stored it) is kept under a digest of it instead
// (`RowKey`): HMAC-SHA-256 under a key derived from the data key, so every
// instance finds the row and a dump does not reveal the key.
//
// The data key is read from a file (`--data-key-file`) holding 64 hex digits
// and an optional line end, a regular file not open to group or others (the
// rule of the TLS key); every instance of one deployment reads the same file.
// `openssl rand -hex 32 > FILE; chmod 600 FILE` makes one.
//
// Thread safety: a `DataKey` is immutable after loading; any number of
// threads may seal and open with it at once.
#pragma once

#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/error.h"
#include "common/secure.h"

namespace qor99::database {

inline constexpr size_t kDataKeyBytes = 32;
inline constexpr uint8_t kSealVersion = 1;
inline constexpr size_t kSealNonceBytes = 12;
inline constexpr size_t kSealTagBytes = 16;
// The longest key file read (64 hex digits and a line end, with room).
inline constexpr size_t kMaxDataKeyFileBytes = 256;

class DataKey {
 public:
  // Reads the key from `path`. Errors: "data key file <path>: <cause>",
  // "data key file <path>: not a regular file", "data key file <path> is open
  // to group or others (mode 0644); make it private: chmod 600 <path>",
  // "data key file <path> must hold 64 hex digits".
  static Result<DataKey> Load(const std::string& path);
  // A key from 32 bytes (tests and benchmarks); fails on any other size.
  static Result<DataKey> FromBytes(ByteView key);

  // `plaintext` sealed for `column` and `row`. Fails only when the random
  // source or the cipher fails.
  Result<Bytes> Seal(ByteView plaintext, std::string_view column, std::string_view row) const;
  // Opens what `Seal` made for the same `column` and `row`. Errors: "sealed
  // value is malformed", "sealed value does not open with this data key".
  Result<SecureBytes> Open(ByteView sealed, std::string_view column, std::string_view row) const;

  // The key of the row of `table` that stands for the secret `text`: 64
  // lower-case hex digits, the same for the same data key, table and text.
  std::string RowKey(std::string_view table, std::string_view text) const;

 private:
  // The data key and the row-key digest's key derived from it.
  static Result<DataKey> fromKey(SecureBytes key);
  DataKey(SecureBytes key, SecureBytes row_key)
      : key_(std::move(key)), row_key_(std::move(row_key)) {}
  SecureBytes key_;
  SecureBytes row_key_;
};

}  // namespace qor99::database
