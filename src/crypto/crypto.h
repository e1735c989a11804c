// Cryptographic primitives: thin, typed wrappers over OpenSSL 3, and our own
// Argon2id (argon2.h).
//
// Every function here is a pure function of its arguments and may be called
// from any number of threads at once; the only shared state is the memory
// budget of Argon2id, whose calls may wait for one another (see Argon2id).
// Outputs that may hold secrets (derived keys, decrypted data, random bytes)
// come back as `SecureBytes`, which wipe themselves; digests of public data
// come back as plain arrays. Operations that can fail (key derivation, AEAD,
// signing and the random source, on wrong sizes, absurd parameters or a broken
// library) return `Result`; intermediate secret state is wiped before return.
//
// Hash inputs are given as a list of byte views that are hashed one after the
// other, so callers never have to concatenate secrets into temporaries:
//     Sha3_512({key, passphrase, label})
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/secure.h"
#include "crypto/memory_gate.h"

namespace qor99::crypto {

using qor99::AsBytes;
using qor99::AsText;
using qor99::Bytes;
using qor99::ByteView;

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha3_256Size = 32;
inline constexpr size_t kSha3_512Size = 64;
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kEd25519SignatureSize = 64;

// --- Digests ---------------------------------------------------------------

std::array<uint8_t, kSha256Size> Sha256(std::initializer_list<ByteView> parts);
std::array<uint8_t, kSha3_256Size> Sha3_256(std::initializer_list<ByteView> parts);
std::array<uint8_t, kSha3_512Size> Sha3_512(std::initializer_list<ByteView> parts);

// SHAKE128 / SHAKE256 (FIPS 202), squeezing `length` bytes.
SecureBytes Shake128(std::initializer_list<ByteView> parts, size_t length);
SecureBytes Shake256(std::initializer_list<ByteView> parts, size_t length);

// HMAC-SHA256 of `data` under `key`.
std::array<uint8_t, kSha256Size> HmacSha256(ByteView key, ByteView data);

// --- Key derivation --------------------------------------------------------

// PBKDF2-HMAC-SHA256. The HMAC key schedule is computed once and only the
// SHA-256 compression function runs in the loop, so 600 000 iterations cost
// little more than 1.2 million compressions. Equal to OpenSSL's
// PKCS5_PBKDF2_HMAC with SHA-256 for every input. Fails when `iterations` is 0
// or `length` exceeds (2^32 - 1) x 32 bytes; a `length` of 0 gives no bytes;
// and with "pbkdf2: abandoned: the client has gone" when the caller's
// abandon check (abandon.h) says so, which it asks every 65536 iterations.
Result<SecureBytes> Pbkdf2HmacSha256(ByteView password, ByteView salt, uint32_t iterations,
                                     size_t length);

// PBKDF2-HMAC-SHA512 (OpenSSL's implementation; used with 2048 iterations).
// Fails when `iterations` is 0.
Result<SecureBytes> Pbkdf2HmacSha512(ByteView password, ByteView salt, uint32_t iterations,
                                     size_t length);

// HKDF (RFC 5869), extract then expand. An empty salt means the RFC default (a
// string of hash-length zeros). A `length` of 0 gives no bytes. Fails with
// "hkdf: entropy limit reached" when `length` exceeds 255 hash lengths.
Result<SecureBytes> HkdfSha256(ByteView key, ByteView salt, ByteView info, size_t length);
Result<SecureBytes> HkdfSha3_256(ByteView key, ByteView salt, ByteView info, size_t length);

// Argon2id, version 0x13, with the lanes computed in parallel (one thread per
// lane, at most one per usable processor), no secret, no associated data.
struct Argon2Params {
  uint32_t time_cost;   // passes
  uint32_t memory_kib;  // memory in KiB
  uint32_t lanes;       // parallelism
  size_t length;        // output bytes
};

// Argon2id of `password` and `salt`. Fails with "argon2id: " followed by the
// reference library's message when the parameters are out of range (for
// example "argon2id: Salt is too short"; the list is at Argon2id in argon2.h)
// or its memory cannot be allocated.
//
// Memory-hard work is bounded process-wide: every call first takes
// `memory_kib` from the budget of `Argon2MemoryGate()` and gives it back when
// it returns, so concurrent calls never hold more than the budget. A call waits
// (without time limit) until its memory fits; waiting calls are served in
// arrival order; none is refused, and a call larger than the whole budget runs
// once nothing else holds memory, alone. A call whose caller's abandon check
// (abandon.h) says so while it waits gives up its place and fails with
// "argon2id: abandoned: the client has gone". The budget is sized on first use
// to a quarter of physical memory, at least 256 MiB and at most 1 GiB.
Result<SecureBytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& params);

// The gate every Argon2id call passes, counting KiB. Start-up code and tests
// may change its budget with SetBudget.
MemoryGate& Argon2MemoryGate();

// The budget (KiB) the gate starts with: a quarter of `physical_bytes`, at
// least 256 MiB and at most 1 GiB.
uint64_t DefaultArgon2BudgetKib(uint64_t physical_bytes);

// --- Authenticated encryption ----------------------------------------------

// AES-256-GCM with a 12-byte nonce and optional associated data (authenticated,
// not encrypted; Open must be given the same). Seal returns the
// ciphertext followed by the 16-byte tag; Open takes the same and fails with
// "cipher: message authentication failed" when the key or the associated data
// is wrong or any byte was changed. A key that is not 32 bytes fails with "aes: invalid key size
// N", a nonce that is not 12 bytes with "cipher: incorrect nonce length given to GCM".
Result<Bytes> Aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                            ByteView associated = {});
Result<SecureBytes> Aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed,
                                  ByteView associated = {});

// --- Signatures --------------------------------------------------------------

struct Ed25519KeyPair {
  std::array<uint8_t, kEd25519PublicKeySize> public_key;
  SecureBytes private_key;  // 64 bytes: the seed followed by the public key (RFC 8032)
};

// The RFC 8032 key pair for a 32-byte seed; fails on any other size.
Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed);
// Signs with a 64-byte private key (or a 32-byte seed). Fails on any other size
// and when the public half of a 64-byte key does not belong to its seed.
Result<Bytes> Ed25519Sign(ByteView private_key, ByteView message);
// True when `signature` is valid for `message` under the 32-byte public key.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// --- Randomness ---------------------------------------------------------------

// Bytes from the system's cryptographic random source; fails with "random
// source failed: <cause>" when the source cannot deliver.
Result<SecureBytes> RandomBytes(size_t length);

}  // namespace qor99::crypto
