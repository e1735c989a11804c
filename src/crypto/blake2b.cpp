/*
 * Computes BLAKE2b piece by piece. Update gathers input in a 128-byte buffer and passes full
 * blocks that turn out not to be the last to compress, which folds them into the chaining value
 * h_; Final pads and compresses the last block and writes h_ out as little-endian bytes. Both
 * advance the byte counter before they call compress, because compress mixes it into the block
 * being processed.
 */
#include "crypto/blake2b.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/secure.h"

namespace qor99::crypto {
namespace {

constexpr std::array<uint64_t, 8> kIV = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// The message schedule: which message word enters which step of each round.
// Rounds 10 and 11 repeat rounds 0 and 1.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// Builds the word in little-endian order on any host: p[7] is shifted in first and p[0] ends up
// lowest, so the bytes 01 02 followed by six zeros give 0x0201.
uint64_t load64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

void store64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The mixing function G of RFC 7693, section 3.1.
void mix(uint64_t* v, int a, int b, int c, int d, uint64_t x, uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 63);
}

}  // namespace

Blake2b::Blake2b(size_t digest_size) : digest_size_(digest_size) {
  // The digest size becomes part of the starting state, so a 32-byte digest is not a prefix of the
  // 64-byte digest of the same message.
  h_ = kIV;
  // Parameter block: digest size, no key, fanout 1, depth 1.
  h_[0] ^= 0x01010000 ^ static_cast<uint64_t>(digest_size);
}

Blake2b::~Blake2b() {
  SecureWipe(h_.data(), sizeof h_);
  SecureWipe(buffer_.data(), buffer_.size());
}

void Blake2b::compress(const uint8_t* block, bool last) {
  uint64_t m[16];
  uint64_t v[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIV[i];
  }
  // The counter already includes this block, which makes equal blocks at different positions
  // compress differently.
  v[12] ^= counter_low_;
  v[13] ^= counter_high_;
  if (last) v[14] = ~v[14];
  for (const uint8_t* s : kSigma) {
    // Seen as a 4x4 matrix, the first four calls mix the columns of v and the next four its
    // diagonals.
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  SecureWipe(m, sizeof m);
  SecureWipe(v, sizeof v);
}

void Blake2b::Update(ByteView data) {
  while (!data.empty()) {
    // The last block is compressed by Final with its own flag, so a full
    // buffer waits until more data shows it is not the last.
    if (buffered_ == kBlake2bBlockSize) {
      counter_low_ += kBlake2bBlockSize;
      if (counter_low_ < kBlake2bBlockSize) ++counter_high_;
      compress(buffer_.data(), false);
      buffered_ = 0;
    }
    // A single 300-byte Update takes 128, 128 and 44 bytes, compressing at counters 128 and 256;
    // Final then compresses the remaining 44 at counter 300.
    const size_t take = std::min(data.size(), kBlake2bBlockSize - buffered_);
    std::memcpy(buffer_.data() + buffered_, data.data(), take);
    buffered_ += take;
    data = data.subspan(take);
  }
}

void Blake2b::Final(std::span<uint8_t> out) {
  // Only message bytes are counted, not the padding, so messages differing just in trailing zeros
  // get different digests.
  counter_low_ += buffered_;
  if (counter_low_ < buffered_) ++counter_high_;
  // The tail may still hold bytes of the previous block.
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), 0);
  compress(buffer_.data(), true);
  uint8_t digest[kBlake2bMaxDigestSize];
  for (int i = 0; i < 8; ++i) store64(digest + 8 * i, h_[i]);
  std::memcpy(out.data(), digest, std::min(out.size(), digest_size_));
  SecureWipe(digest, sizeof digest);
  SecureWipe(h_.data(), sizeof h_);
  SecureWipe(buffer_.data(), buffer_.size());
}

}  // namespace qor99::crypto
