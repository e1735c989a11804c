// Passphrase-encrypted identity files.
//
// An `IdentityStore` keeps `engine::Identity` records in one directory, one
// file per identity, each encrypted with AES-256-GCM under a key derived from
// a passphrase the user chooses (Argon2id: 1 pass, 64 MiB, 4 lanes; files
// that name "pbkdf2" are still read, with PBKDF2-HMAC-SHA256). The directory
// is created with mode 0700, files are written with mode 0600 and refused on
// load when their mode is anything else. A save replaces the file atomically
// (a crash leaves the old file or the new one, never a torn one); a delete
// overwrites the file's bytes (random, then zeros) before removing it. The
// derived key and the identity's plaintext are wiped when an operation ends.
//
// File names are built from the identity ("server_<ID>.enc.json" or
// "user_<user identity, ':' and '.' as '_'>_<index>.enc.json") and every name
// the store builds or is given must be a plain name inside its directory:
// one holding "/", ".." or a NUL byte, "." and one longer than a directory
// entry may be are refused before any file is touched. Nothing outside the
// directory is ever read, written or removed through an entry inside it: a
// symbolic link is neither loaded, nor overwritten or deleted, nor listed, and
// neither is anything else that is not a regular file.
//
// A store holds only its directory name: its methods may be called from many
// threads at once. It takes no locks; two saves of the same identity each
// write a whole file and the last one wins.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secure.h"
#include "engine/identity.h"
#include "store/encrypted_file.h"

namespace qor99::store {

class IdentityStore {
 public:
  // The directory that holds the identity files.
  const std::string& BaseDir() const { return base_dir_; }

  // Encrypts `identity` under `passphrase` and writes it, replacing an earlier
  // file of the same identity (with a fresh salt and nonce). Returns the path
  // of the file. Errors: "invalid filename: ...", "failed to marshal
  // identity: ...", "failed to generate salt: ...", "failed to generate
  // nonce: ...", "failed to derive key: ...", "failed to create GCM: ...",
  // "failed to marshal encrypted file: ...", "failed to write encrypted file:
  // ..." (nothing is left behind), "failed to set file permissions: ...".
  Result<std::string> SaveIdentity(const engine::Identity& identity,
                                   std::string_view passphrase) const;

  // Reads and decrypts the file `filename` (a plain name inside the store).
  // Errors, in the order checked: "invalid filename: ...", "failed to read
  // encrypted file: ..." (keeps the system code, e.g. no such file),
  // "insecure file permissions: 644" (mode not exactly 0600), "failed to parse
  // encrypted file: ...", "failed to decode ciphertext|salt|nonce: ...",
  // "unsupported KDF: <kdf>", "invalid PBKDF2 iteration count: <n>" (below
  // 0), "unsupported KDF parameters: pbkdf2 with <n> iterations (at most
  // 10000000)" (before any derivation),
  // "failed to derive key: ...", "invalid nonce size: got <n> bytes, want 12",
  // "decryption failed (wrong passphrase?): ...", "failed to unmarshal
  // identity: ...".
  Result<engine::Identity> LoadIdentity(std::string_view filename,
                                        std::string_view passphrase) const;

  // Overwrites the file `filename` (random bytes, then zeros, each flushed to
  // stable storage) and removes it. System errors are returned unwrapped; a
  // missing file gives the system's no-such-file error.
  Result<> DeleteIdentity(std::string_view filename) const;

  // The names (without directory) of the regular files ending in
  // ".enc.json", sorted. The directory's own read error is returned unwrapped.
  Result<std::vector<std::string>> ListIdentities() const;

 private:
  friend Result<IdentityStore> NewIdentityStore(std::string_view base_dir);
  explicit IdentityStore(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  std::string base_dir_;
};

// The key of an identity file from what the file says ("kdf", "iterations")
// and its decoded salt; the store derives it from the user's passphrase.
using FileKeyFunction =
    std::function<Result<SecureBytes>(const EncryptedFile& file, ByteView salt)>;

// Reads an identity file's text with the key `derive_key` gives: what
// `LoadIdentity` does once the file is read, with the same errors from
// "failed to parse encrypted file: ..." on. Text that is not an intact file
// sealed under that key gives an error, never an identity.
Result<engine::Identity> OpenIdentityFile(std::string_view text, const FileKeyFunction& derive_key);

// A store on `base_dir`, creating the directory and any missing parents with
// mode 0700. Error: "failed to create store directory: ...".
Result<IdentityStore> NewIdentityStore(std::string_view base_dir);

}  // namespace qor99::store
