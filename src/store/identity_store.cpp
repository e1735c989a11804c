/*
 * Turns an identity into an encrypted JSON file and back. Saving marshals the identity, derives a
 * key from the passphrase with a new salt, seals the plaintext and swaps the finished file into
 * place. Loading reads the file within a size limit, checks its mode and hands the text to
 * `OpenIdentityFile`, which decodes it, asks a callback for the key, decrypts and parses. Names
 * are checked before they reach the file system. The directory name is the only state, so calls
 * share nothing but the files themselves.
 */
#include "store/identity_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <ctime>
#include <exception>

#include "common/encoding.h"
#include "common/format.h"
#include "common/json.h"
#include "common/secure.h"
#include "common/time_format.h"
#include "crypto/crypto.h"
#include "engine/identity_json.h"
#include "store/encrypted_file.h"
#include "store/file_io.h"
#include "store/file_name.h"

namespace qor99::store {
namespace {

constexpr mode_t kDirectoryMode = 0700;
// Used on both sides: saves write this mode and loads demand exactly it, so changing the value
// would make files already on disk unreadable to the store.
constexpr mode_t kFileMode = 0600;

// An identity file is a few kilobytes; nothing larger is read.
constexpr size_t kMaxIdentityFileSize = size_t{1} << 20;

// The identity as indented JSON: the plaintext of its file. The intermediate
// forms hold the identity in the clear too and are wiped however this ends.
Result<SecureBytes> marshalPlaintext(const engine::Identity& identity) {
  // Declared outside the `try` and before the wiper: locals are destroyed in reverse order, so the
  // wiper runs while `value` still exists, on the normal return as well as after an exception.
  json::Value value;
  json::TextsWiper wiper(value);
  try {
    value = engine::ToJSON(identity);
    return SecureBytes(json::MarshalIndentSecret(value).View());
  } catch (const std::exception& e) {
    return Fail(std::string("failed to marshal identity: ") + e.what());
  }
}

// The file's key from the passphrase, by the file's "kdf".
Result<SecureBytes> deriveFileKey(const EncryptedFile& file, std::string_view passphrase,
                                  ByteView salt) {
  Result<SecureBytes> key;
  if (file.kdf == kKdfArgon2id) {
    key = crypto::Argon2id(AsBytes(passphrase), salt, kArgon2Params);
  } else if (file.kdf == kKdfPbkdf2) {
    // A count of 0 stands for a file that names none and takes the default. The sign is tested
    // before the cast to `uint32_t` further down, where -1 would turn into 4294967295.
    int64_t iterations = file.iterations == 0 ? kDefaultPbkdf2Iterations : file.iterations;
    if (iterations < 0) {
      return Fail(Sprintf("invalid PBKDF2 iteration count: %" PRId64, iterations));
    }
    // A file cannot ask for hours of work.
    if (iterations > kMaxPbkdf2Iterations) {
      return Fail(Sprintf("unsupported KDF parameters: pbkdf2 with %" PRId64
                          " iterations (at most %" PRId64 ")",
                          iterations, kMaxPbkdf2Iterations));
    }
    key = crypto::Pbkdf2HmacSha256(AsBytes(passphrase), salt, static_cast<uint32_t>(iterations),
                                   kKeySize);
  } else {
    return Fail("unsupported KDF: " + file.kdf);
  }
  // Both derivations meet here, so a failure in either carries the same prefix; the refusals above
  // return early with their own text.
  if (!key) return Wrap("failed to derive key", key.error());
  return key;
}

// Replaces the file `name` inside `dir` with `text`, mode 0600.
Result<> writeFileReplacing(const std::string& dir, const std::string& name,
                            std::string_view text) {
  std::expected<void, WriteFailure> written =
      ReplaceFileAtomically(dir, name, AsBytes(text), kFileMode);
  if (written) return {};
  // Only the permission step has its own message; a failure in any other step, the final directory
  // flush included, is reported as a write failure.
  if (written.error().step == WriteStep::kSetMode)
    return Wrap("failed to set file permissions", written.error().error);
  return Wrap("failed to write encrypted file", written.error().error);
}

}  // namespace

// Makes the directory first, so a store is handed out only once its directory could be created or
// was already there. An existing directory keeps its mode.
Result<IdentityStore> NewIdentityStore(std::string_view base_dir) {
  std::string dir(base_dir);
  if (Result<> made = MakeDirectories(dir, kDirectoryMode); !made) {
    return Wrap("failed to create store directory", made.error());
  }
  return IdentityStore(std::move(dir));
}

Result<std::string> IdentityStore::SaveIdentity(const engine::Identity& identity,
                                                std::string_view passphrase) const {
  // The name comes from the identity's own fields; check it before spending
  // a key derivation on a file that could not be written.
  std::string name = IdentityFileName(identity);
  // For example, server ID "a/b" gives "server_a/b.enc.json", refused for its "/". Prefix and
  // suffix take 16 bytes, so a server ID longer than 239 bytes exceeds the 255-byte limit and is
  // refused too.
  if (!IsPlainFileName(name)) return Fail(std::string(kInvalidFileNameMessage));

  Result<SecureBytes> plaintext = marshalPlaintext(identity);
  if (!plaintext) return std::unexpected(plaintext.error());
  // Salt and nonce are drawn anew on each save. The same passphrase then yields a different key
  // each time, and GCM must not see a nonce twice under one key.
  Result<SecureBytes> salt = crypto::RandomBytes(kSaltSize);
  if (!salt) return Wrap("failed to generate salt", salt.error());
  Result<SecureBytes> nonce = crypto::RandomBytes(kNonceSize);
  if (!nonce) return Wrap("failed to generate nonce", nonce.error());

  Result<SecureBytes> key = crypto::Argon2id(AsBytes(passphrase), *salt, kArgon2Params);
  if (!key) return Wrap("failed to derive key", key.error());
  Result<Bytes> sealed = crypto::Aes256GcmSeal(*key, *nonce, *plaintext);
  if (!sealed) return Wrap("failed to create GCM", sealed.error());

  // Salt and nonce are stored unencrypted because loading needs them before it can decrypt. `kdf`
  // selects the branch in `deriveFileKey`; `iterations` matters only to PBKDF2, hence 0.
  EncryptedFile file{
      .version = kEncryptedFileVersion,
      .encrypted_data = Base64Encode(*sealed),
      .salt = Base64Encode(*salt),
      .nonce = Base64Encode(*nonce),
      .created_at = FormatLocalRfc3339(std::time(nullptr)),
      .kdf = std::string(kKdfArgon2id),
      .iterations = 0,
  };
  std::string path = JoinPath(base_dir_, name);
  std::string text;
  try {
    text = json::MarshalIndent(ToJSON(file));
  } catch (const std::exception& e) {
    return Fail(std::string("failed to marshal encrypted file: ") + e.what());
  }
  if (Result<> written = writeFileReplacing(base_dir_, name, text); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

Result<engine::Identity> IdentityStore::LoadIdentity(std::string_view filename,
                                                     std::string_view passphrase) const {
  if (!IsPlainFileName(filename)) return Fail(std::string(kInvalidFileNameMessage));
  Result<FileContents> contents =
      ReadRegularFile(JoinPath(base_dir_, filename), kMaxIdentityFileSize);
  if (!contents) return Wrap("failed to read encrypted file", contents.error());
  // The match is exact, so a stricter mode such as 0400 is refused as well as 0644, which is
  // reported in octal as "644".
  if (contents->permissions && *contents->permissions != kFileMode) {
    return Fail(
        Sprintf("insecure file permissions: %o", static_cast<unsigned>(*contents->permissions)));
  }

  // The lambda holds only a view of the passphrase. That is enough because `OpenIdentityFile`
  // calls it before returning, while the caller's text is still alive.
  return OpenIdentityFile(contents->data, [passphrase](const EncryptedFile& file, ByteView salt) {
    return deriveFileKey(file, passphrase, salt);
  });
}

Result<engine::Identity> OpenIdentityFile(std::string_view text,
                                          const FileKeyFunction& derive_key) {
  Result<EncryptedFile> file = EncryptedFileFromJSON(text);
  if (!file) return Wrap("failed to parse encrypted file", file.error());
  Result<Bytes> ciphertext = Base64Decode(file->encrypted_data);
  if (!ciphertext) return Wrap("failed to decode ciphertext", ciphertext.error());
  Result<Bytes> salt = Base64Decode(file->salt);
  if (!salt) return Wrap("failed to decode salt", salt.error());
  Result<Bytes> nonce = Base64Decode(file->nonce);
  if (!nonce) return Wrap("failed to decode nonce", nonce.error());

  // The callback's error is passed on unwrapped, since `deriveFileKey` has already worded it. The
  // nonce size is checked only afterwards, so a file with both problems reports the key error.
  Result<SecureBytes> key = derive_key(*file, *salt);
  if (!key) return std::unexpected(key.error());
  if (nonce->size() != kNonceSize) {
    return Fail(Sprintf("invalid nonce size: got %zu bytes, want %zu", nonce->size(), kNonceSize));
  }
  // GCM authenticates as it decrypts, so a wrong passphrase and altered ciphertext fail alike
  // here, and the JSON parser below sees only plaintext that passed.
  Result<SecureBytes> plaintext = crypto::Aes256GcmOpen(*key, *nonce, *ciphertext);
  if (!plaintext) return Wrap("decryption failed (wrong passphrase?)", plaintext.error());

  Result<engine::Identity> identity = engine::IdentityFromJSON(plaintext->View());
  if (!identity) return Wrap("failed to unmarshal identity", identity.error());
  return identity;
}

Result<> IdentityStore::DeleteIdentity(std::string_view filename) const {
  if (!IsPlainFileName(filename)) return Fail(std::string(kInvalidFileNameMessage));
  std::string path = JoinPath(base_dir_, filename);
  // Overwriting must come first, while the name still leads to the bytes. If it fails, the entry
  // stays in place and the delete can be tried again.
  if (Result<> overwritten = OverwriteFile(path); !overwritten) return overwritten;
  return RemoveFile(path);
}

Result<std::vector<std::string>> IdentityStore::ListIdentities() const {
  Result<std::vector<std::string>> names = ReadDirectoryNames(base_dir_);
  if (!names) return names;
  // The suffix is tested first, so the file type is looked up only for names that could be listed.
  std::erase_if(*names, [this](const std::string& name) {
    return !name.ends_with(kIdentityFileSuffix) || !IsRegularFileEntry(base_dir_, name);
  });
  // Directory order is arbitrary. Sorting compares characters, not numbers: "user_x_10.enc.json"
  // comes before "user_x_2.enc.json".
  std::sort(names->begin(), names->end());
  return names;
}

}  // namespace qor99::store
