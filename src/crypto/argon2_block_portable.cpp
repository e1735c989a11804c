// The block function in plain C++, for processors without AVX2.
#include <bit>

#include "crypto/argon2_block.h"

namespace qor99::crypto {
namespace {

constexpr uint64_t kLow32 = 0xffffffff;

// BlaMka: BLAKE2b's addition with a multiplication of the low halves mixed in.
inline uint64_t blaMka(uint64_t x, uint64_t y) { return x + y + 2 * (x & kLow32) * (y & kLow32); }

inline void mix(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
  a = blaMka(a, b);
  d = std::rotr(d ^ a, 32);
  c = blaMka(c, d);
  b = std::rotr(b ^ c, 24);
  a = blaMka(a, b);
  d = std::rotr(d ^ a, 16);
  c = blaMka(c, d);
  b = std::rotr(b ^ c, 63);
}

// P over sixteen words v[at[0]] ... v[at[15]]: the columns of their 4 x 4
// matrix, then its diagonals.
inline void permute(uint64_t* v, const size_t (&at)[16]) {
  mix(v[at[0]], v[at[4]], v[at[8]], v[at[12]]);
  mix(v[at[1]], v[at[5]], v[at[9]], v[at[13]]);
  mix(v[at[2]], v[at[6]], v[at[10]], v[at[14]]);
  mix(v[at[3]], v[at[7]], v[at[11]], v[at[15]]);
  mix(v[at[0]], v[at[5]], v[at[10]], v[at[15]]);
  mix(v[at[1]], v[at[6]], v[at[11]], v[at[12]]);
  mix(v[at[2]], v[at[7]], v[at[8]], v[at[13]]);
  mix(v[at[3]], v[at[4]], v[at[9]], v[at[14]]);
}

}  // namespace

void Argon2BlockPortable(const Argon2Block& prev, const Argon2Block& ref, Argon2Block& next,
                         bool xor_into_next) {
  Argon2Block r;  // prev xor ref
  Argon2Block q;  // its permutation
  for (size_t i = 0; i < kArgon2BlockWords; ++i)
    q.words[i] = r.words[i] = prev.words[i] ^ ref.words[i];
  // Row i holds words 16i ... 16i + 15.
  for (size_t row = 0; row < 8; ++row) {
    const size_t base = 16 * row;
    size_t at[16];
    for (size_t k = 0; k < 16; ++k) at[k] = base + k;
    permute(q.words, at);
  }
  // Column i holds words 2i and 2i + 1 of every row.
  for (size_t column = 0; column < 8; ++column) {
    size_t at[16];
    for (size_t k = 0; k < 8; ++k) {
      at[2 * k] = 16 * k + 2 * column;
      at[2 * k + 1] = 16 * k + 2 * column + 1;
    }
    permute(q.words, at);
  }
  if (xor_into_next) {
    for (size_t i = 0; i < kArgon2BlockWords; ++i) next.words[i] ^= q.words[i] ^ r.words[i];
  } else {
    for (size_t i = 0; i < kArgon2BlockWords; ++i) next.words[i] = q.words[i] ^ r.words[i];
  }
}

}  // namespace qor99::crypto
