// A ZELK server's material, derived from a 32-byte proof and its device ID:
// server ID, device fingerprint and name, a Dilithium5 and an Ed25519 key
// pair, a pepper and a master seed. Reproducible from the proof and the device
// ID alone. Thread-safe; not pure only in that a derivation prints three
// console lines (device, fingerprint, device name) through the line logger.
#pragma once

#include <string>

#include "common/encoding.h"
#include "common/error.h"
#include "common/secure.h"

namespace qor99::engine {

// What a successful derivation (or a successful server poll) hands over. A
// failure is the Error of the Result instead, so the JSON form always says
// "success": true and never carries "error".
struct ServerSetupResult {
  std::string server_id;          // "server_id"
  std::string fingerprint;        // "fingerprint"
  std::string device_name;        // "device_name", omitted when empty
  Bytes dilithium_public;         // "dilithium_public" (Base64, null when empty)
  Bytes ed25519_public;           // "ed25519_public"
  SecureBytes dilithium_private;  // "dilithium_private"
  SecureBytes ed25519_private;    // "ed25519_private"
  SecureBytes pepper;             // "pepper"
  SecureString master_mnemonic;   // "master_mnemonic": the master seed in hex
};

// The first 16 bytes of SHA3-256(proof || "server-id-derivation" || device ID
// in decimal), as 32 lower-case hex characters.
std::string deriveServerIDFromProof(ByteView proof, int64_t device_id);

// Everything else. Fails with "proof must be 32 bytes" unless the proof is 32 bytes.
Result<ServerSetupResult> deriveServerKeysFromProof(ByteView proof, std::string_view server_id,
                                                    int64_t device_id);

}  // namespace qor99::engine
