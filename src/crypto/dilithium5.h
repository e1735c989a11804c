// Dilithium5 (CRYSTALS-Dilithium, third round, version 3.1): key computation,
// deterministic signing and verification.
//
// Key computation is what server enrolment needs: unpacking a private key,
// computing the public key from its rho, s1 and s2 (matrix expansion from rho
// by SHAKE128 rejection sampling, NTT multiplication modulo q = 8380417,
// power2Round with d = 13) and writing the tr and t0 that standard key
// generation computes, so that a private key derived from arbitrary bytes
// becomes a real key pair. Signing is the deterministic variant (the mask seed
// comes from K and the message), so a key signs a message with one signature
// only. Pure functions; thread-safe.
//
// Layouts (bytes):
//   public key  2592 = rho (32) || t1 (8 x 320)
//   private key 4864 = rho (32) || K (32) || tr (32) || s1 (7 x 96) || s2 (8 x 96) || t0 (8 x 416)
//   signature   4595 = c~ (32) || z (7 x 640) || h (75 + 8)
#pragma once

#include "crypto/crypto.h"

namespace qor99::crypto::dilithium5 {

inline constexpr size_t kPublicKeySize = 2592;
inline constexpr size_t kPrivateKeySize = 4864;
inline constexpr size_t kSeedSize = 32;  // rho, K and tr
inline constexpr int kK = 8;             // rows of A
inline constexpr int kL = 7;             // columns of A
inline constexpr int kEta = 2;
inline constexpr size_t kSignatureSize = 4595;

struct KeyPair {
  Bytes public_key;         // kPublicKeySize bytes
  SecureBytes private_key;  // kPrivateKeySize bytes
};

// The public key belonging to the rho, s1 and s2 of a packed private key.
// s1 and s2 coefficients are eta minus each 3-bit field (-5 to 2), unchecked,
// as the standard unpacking does. Fails only on a wrong size.
Result<Bytes> PublicKeyFromPrivateKey(ByteView private_key);

// A key pair from packed private-key bytes: rho, K, s1 and s2 are kept as
// given; tr (the first 32 bytes of SHAKE256 of the public key) and t0 (the low
// part of power2Round of t = A*s1 + s2) are recomputed as in standard key
// generation. Fails only on a wrong size.
Result<KeyPair> CompleteKeyPair(ByteView private_key);

// The deterministic signature of `message` under a packed private key whose
// tr and t0 belong to its rho, s1 and s2 (as CompleteKeyPair leaves them; a
// key whose tr or t0 is wrong gives signatures that do not verify). Fails on a
// wrong size, or if OpenSSL's SHAKE fails.
Result<Bytes> Sign(ByteView private_key, ByteView message);

// Whether `signature` is a valid signature of `message` under `public_key`.
// Anything malformed (wrong sizes, z out of range, a hint encoding that is not
// canonical) is simply not valid.
bool Verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace qor99::crypto::dilithium5
