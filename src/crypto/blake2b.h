// BLAKE2b (RFC 7693) without a key, with any digest size from 1 to 64 bytes.
//
// Argon2id hashes with BLAKE2b at the size it needs (its variable-length hash
// ends with a digest shorter than 64 bytes whenever the wanted length is not
// a multiple of 32); OpenSSL 3.0 offers unkeyed BLAKE2b with a 64-byte digest
// only, so this is our own, small and portable. It hashes a few hundred bytes
// per Argon2id call, so speed does not matter here.
//
// A `Blake2b` is one hash computation: feed it with Update, then call Final
// once. Its state may hold secrets (the password enters Argon2id through it)
// and is wiped on destruction and by Final. Objects are not synchronised.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/encoding.h"

namespace qor99::crypto {

inline constexpr size_t kBlake2bMaxDigestSize = 64;
inline constexpr size_t kBlake2bBlockSize = 128;

class Blake2b {
 public:
  // A computation producing `digest_size` bytes; requires 1 <= digest_size <= 64.
  explicit Blake2b(size_t digest_size);
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;
  ~Blake2b();

  // Appends `data` to the message.
  void Update(ByteView data);
  // Writes the digest to `out`, which must have exactly the digest size, and
  // wipes the state; the object must not be used afterwards.
  void Final(std::span<uint8_t> out);

 private:
  void compress(const uint8_t* block, bool last);

  std::array<uint64_t, 8> h_{};
  uint64_t counter_low_ = 0;  // bytes hashed so far, 128 bits
  uint64_t counter_high_ = 0;
  std::array<uint8_t, kBlake2bBlockSize> buffer_{};
  size_t buffered_ = 0;
  size_t digest_size_;
};

}  // namespace qor99::crypto
