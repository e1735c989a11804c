// The block function with AVX2: four 64-bit words per register.
//
// Rows: a row's sixteen words are four registers a, b, c, d (words 0-3, 4-7,
// 8-11, 12-15), so BLAKE2b's column step is one vector G over them; the
// diagonal step rotates b, c and d by one, two and three words first and back
// afterwards.
//
// Columns: a column's words sit in pairs, two per row, so a 32-byte load at
// word 16k + 2i takes row k's pair of columns i and i + 1, one per 128-bit
// half. Two columns are processed at once, each in its own half: registers
// x0 ... x7 hold the pairs (v0, v1) ... (v14, v15) of both columns, the column
// step is G(x0, x2, x4, x6) and G(x1, x3, x5, x7), and the diagonal step
// regroups pairs within each half with a shuffle.
//
// Every function here carries the AVX2 target attribute; nothing else in the
// program is compiled for AVX2.
#include <immintrin.h>

#include "crypto/argon2_block.h"

namespace qor99::crypto {
namespace {

#define QOR99_AVX2 __attribute__((target("avx2"), always_inline)) inline

QOR99_AVX2 __m256i load(const uint64_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

QOR99_AVX2 void store(uint64_t* p, __m256i x) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), x);
}

QOR99_AVX2 __m256i blaMka(__m256i x, __m256i y) {
  const __m256i product = _mm256_mul_epu32(x, y);  // lo32(x) * lo32(y), per word
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(product, product));
}

// Rotations right by whole bytes are byte shuffles within each word.
QOR99_AVX2 __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }

QOR99_AVX2 __m256i rotr24(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4,
                                         5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, bytes);
}

QOR99_AVX2 __m256i rotr16(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3,
                                         4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, bytes);
}

QOR99_AVX2 __m256i rotr63(__m256i x) {
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

QOR99_AVX2 void mix(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = blaMka(a, b);
  d = rotr32(_mm256_xor_si256(d, a));
  c = blaMka(c, d);
  b = rotr24(_mm256_xor_si256(b, c));
  a = blaMka(a, b);
  d = rotr16(_mm256_xor_si256(d, a));
  c = blaMka(c, d);
  b = rotr63(_mm256_xor_si256(b, c));
}

// P over one row held as a, b, c, d.
QOR99_AVX2 void permuteRow(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  mix(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  mix(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// In each 128-bit half: the high word of x, then the low word of y.
QOR99_AVX2 __m256i highLow(__m256i x, __m256i y) {
  return _mm256_castpd_si256(
      _mm256_shuffle_pd(_mm256_castsi256_pd(x), _mm256_castsi256_pd(y), 0b0101));
}

// P over two columns at once, x[k] holding the pair (v2k, v2k+1) of each.
QOR99_AVX2 void permuteColumns(__m256i (&x)[8]) {
  mix(x[0], x[2], x[4], x[6]);
  mix(x[1], x[3], x[5], x[7]);
  // Diagonals: G(v0, v5, v10, v15) and G(v1, v6, v11, v12) in one call,
  // G(v2, v7, v8, v13) and G(v3, v4, v9, v14) in the other.
  __m256i b0 = highLow(x[2], x[3]);  // (v5, v6)
  __m256i b1 = highLow(x[3], x[2]);  // (v7, v4)
  __m256i d0 = highLow(x[7], x[6]);  // (v15, v12)
  __m256i d1 = highLow(x[6], x[7]);  // (v13, v14)
  mix(x[0], b0, x[5], d0);
  mix(x[1], b1, x[4], d1);
  x[2] = highLow(b1, b0);  // (v4, v5)
  x[3] = highLow(b0, b1);  // (v6, v7)
  x[6] = highLow(d0, d1);  // (v12, v13)
  x[7] = highLow(d1, d0);  // (v14, v15)
}

#undef QOR99_AVX2

}  // namespace

__attribute__((target("avx2"))) void Argon2BlockAVX2(const Argon2Block& prev,
                                                     const Argon2Block& ref, Argon2Block& next,
                                                     bool xor_into_next) {
  Argon2Block r;  // prev xor ref
  Argon2Block q;  // after the row pass
  // All of `ref` first: it is usually far away in memory, and asking for its
  // sixteen cache lines at once costs one memory latency instead of several.
  for (size_t at = 0; at < kArgon2BlockWords; at += 4) {
    store(r.words + at, _mm256_xor_si256(load(prev.words + at), load(ref.words + at)));
  }
  for (size_t row = 0; row < 8; ++row) {
    __m256i v[4];
    for (size_t k = 0; k < 4; ++k) v[k] = load(r.words + 16 * row + 4 * k);
    permuteRow(v[0], v[1], v[2], v[3]);
    for (size_t k = 0; k < 4; ++k) store(q.words + 16 * row + 4 * k, v[k]);
  }
  for (size_t column = 0; column < 8; column += 2) {
    __m256i x[8];
    for (size_t k = 0; k < 8; ++k) x[k] = load(q.words + 16 * k + 2 * column);
    permuteColumns(x);
    for (size_t k = 0; k < 8; ++k) {
      const size_t at = 16 * k + 2 * column;
      __m256i out = _mm256_xor_si256(x[k], load(r.words + at));
      if (xor_into_next) out = _mm256_xor_si256(out, load(next.words + at));
      store(next.words + at, out);
    }
  }
}

}  // namespace qor99::crypto
