// Named identities.
//
// Mnemonic path: a 9-word base mnemonic and an index give a `KAVOIdentity` -
// a user (index below 1000: First.Last with fingerprint words, ending in
// ".kavo") or a device (index 1000 and up: four words ending in ".kavo") - with
// a short and a full fingerprint. One SHA3-512 digest and table look-ups.
//
// Direct-secret path: each item (names, fingerprints, device name) is drawn
// from its own Argon2id run (64 MiB) over the master secret and passphrase,
// followed by a SHA3-512 digest, and picked with single digest bytes, so only
// the first 256 entries of a list can occur. These build `Identity` records.
//
// Thread-safe, but not pure: an identity's `created_at` is read from the
// clock. Its `mode` is the generation mode the caller passes; it only tags the
// record and changes none of the names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"

namespace qor99::engine {

// "user", "device" or "server".
inline constexpr std::string_view kIdentityUser = "user";
inline constexpr std::string_view kIdentityDevice = "device";
inline constexpr std::string_view kIdentityServer = "server";

// An identity as registered and stored in identity files. Empty members are
// left out of its JSON where marked (see identity_json.h).
struct Identity {
  std::string type;            // "type"
  int64_t index = 0;           // "index": user index, or the device ID for devices and servers
  int64_t device_id = 0;       // "device_id", omitted when 0
  std::string device_name;     // "device_name", omitted when empty
  std::string fingerprint;     // "fingerprint"
  int64_t version = 0;         // "version"
  std::string first_name;      // "first_name", omitted when empty
  std::string last_name;       // "last_name", omitted when empty
  std::string user_identity;   // "user_identity", omitted when empty
  std::string server_id;       // "server_id", omitted when empty
  Bytes dilithium_public_key;  // "dilithium_public" (Base64), omitted when empty
  Bytes ed25519_public_key;    // "ed25519_public" (Base64), omitted when empty
  int64_t created_at = 0;      // "created_at": seconds since the Unix epoch

  bool operator==(const Identity&) const = default;
};

// An identity as shown by the terminal and the generation API.
struct KAVOIdentity {
  int64_t identity_index = 0;  // "identity_index"
  std::string first_name;      // "first_name": user given name, or device words 1-2
  std::string last_name;       // "last_name": user family name, or device words 3-4
  std::string full_name;       // "full_name": first "." last
  std::string user_identity;   // "user_identity": ends in ".kavo"
  std::string fingerprint;     // "fingerprint": short fingerprint
  std::string full_fp;         // "full_fp": full fingerprint
  std::string mode;            // "mode": the current generation mode
  int64_t created_at = 0;      // "created_at"

  bool operator==(const KAVOIdentity&) const = default;
};

// Mnemonic path. Exactly 9 words ("identity mnemonic must be exactly 9
// words"), used as given; the index is not range-checked here. `mode`
// ("qor99" or "bip39") becomes the identity's `mode`.
Result<KAVOIdentity> DeriveIdentityFromMnemonic(std::span<const std::string_view> words,
                                                int64_t index, std::string_view mode);

// Direct-secret path.
Result<Identity> DeriveUserIdentity(std::string_view secret, std::string_view passphrase,
                                    int64_t user_index, int64_t version);
Result<Identity> DeriveDeviceIdentity(std::string_view secret, std::string_view passphrase,
                                      int64_t device_id, int64_t version);
Result<Identity> DeriveServerIdentity(std::string_view secret, std::string_view passphrase,
                                      std::string_view server_id, int64_t device_id,
                                      int64_t version);
// The user identity of the direct-secret path as a `KAVOIdentity` tagged
// with `mode`.
Result<KAVOIdentity> DeriveKAVOIdentity(std::string_view secret, std::string_view passphrase,
                                        int64_t user_index, std::string_view mode);

// The single items; they validate nothing (callers have).
std::string DeriveIdentityFingerprint(std::string_view secret, std::string_view passphrase,
                                      int64_t user_index, int64_t version);
std::string DeriveDeviceName(std::string_view secret, std::string_view passphrase,
                             int64_t device_id, int64_t version);
std::string DeriveDeviceFingerprint(std::string_view secret, std::string_view passphrase,
                                    int64_t device_id, int64_t version);

// The first 16 bytes of SHA3-256 of the text, as 32 lower-case hex characters.
std::string GetIdentityFingerprintHash(std::string_view text);

// --- Shared with the proof path ---------------------------------------------

// The four item salts: prefix + zero-padded index + separator + version.
std::string UserNamesSalt(int64_t user_index, int64_t version);
std::string UserFingerprintSalt(int64_t user_index, int64_t version);
std::string DeviceNameSalt(int64_t device_id, int64_t version);
std::string DeviceFingerprintSalt(int64_t device_id, int64_t version);

}  // namespace qor99::engine
