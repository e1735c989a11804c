// The block function with AVX-512F: eight 64-bit words per register.
//
// Rows, two at a time: each 256-bit half of a register holds one row's words
// as the AVX2 path does (a = words 0-3, b = 4-7, c = 8-11, d = 12-15), one
// half for each row; the diagonal step rotates words within each half.
//
// Columns, four at a time: a 64-byte load at word 16k + 2i takes row k's pair
// of columns i ... i + 3, one per 128-bit quarter, and the column step and the
// regrouping for the diagonals work within each quarter as in the AVX2 path.
// AVX-512F's rotate instruction replaces the byte shuffles.
//
// Every function here carries the AVX-512F target attribute; nothing else in
// the program is compiled for AVX-512.
// GCC 12's AVX-512 intrinsics start their results from a deliberately
// undefined register, which it then reports as (maybe) used uninitialized
// (GCC bug 105593, fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "crypto/argon2_block.h"

namespace qor99::crypto {
namespace {

#define QOR99_AVX512 __attribute__((target("avx512f"), always_inline)) inline

QOR99_AVX512 __m512i load(const uint64_t* p) { return _mm512_load_si512(p); }

QOR99_AVX512 void store(uint64_t* p, __m512i x) { _mm512_store_si512(p, x); }

QOR99_AVX512 __m512i blaMka(__m512i x, __m512i y) {
  const __m512i product = _mm512_mul_epu32(x, y);  // lo32(x) * lo32(y), per word
  return _mm512_add_epi64(_mm512_add_epi64(x, y), _mm512_add_epi64(product, product));
}

QOR99_AVX512 void mix(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = blaMka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
  c = blaMka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
  a = blaMka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
  c = blaMka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

// P over two rows held as a, b, c, d, one row per 256-bit half.
QOR99_AVX512 void permuteRows(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  mix(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  mix(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// In each 128-bit quarter: the high word of x, then the low word of y.
QOR99_AVX512 __m512i highLow(__m512i x, __m512i y) {
  return _mm512_castpd_si512(
      _mm512_shuffle_pd(_mm512_castsi512_pd(x), _mm512_castsi512_pd(y), 0b01010101));
}

// P over four columns at once, x[k] holding the pair (v2k, v2k+1) of each.
QOR99_AVX512 void permuteColumns(__m512i (&x)[8]) {
  mix(x[0], x[2], x[4], x[6]);
  mix(x[1], x[3], x[5], x[7]);
  // Diagonals: G(v0, v5, v10, v15) and G(v1, v6, v11, v12) in one call,
  // G(v2, v7, v8, v13) and G(v3, v4, v9, v14) in the other.
  __m512i b0 = highLow(x[2], x[3]);  // (v5, v6)
  __m512i b1 = highLow(x[3], x[2]);  // (v7, v4)
  __m512i d0 = highLow(x[7], x[6]);  // (v15, v12)
  __m512i d1 = highLow(x[6], x[7]);  // (v13, v14)
  mix(x[0], b0, x[5], d0);
  mix(x[1], b1, x[4], d1);
  x[2] = highLow(b1, b0);  // (v4, v5)
  x[3] = highLow(b0, b1);  // (v6, v7)
  x[6] = highLow(d0, d1);  // (v12, v13)
  x[7] = highLow(d1, d0);  // (v14, v15)
}

#undef QOR99_AVX512

// Selectors of _mm512_shuffle_i64x2: the low 256 bits of both operands, and
// the high 256 bits of both.
constexpr int kLowHalves = _MM_SHUFFLE(1, 0, 1, 0);
constexpr int kHighHalves = _MM_SHUFFLE(3, 2, 3, 2);

}  // namespace

__attribute__((target("avx512f"))) void Argon2BlockAVX512(const Argon2Block& prev,
                                                          const Argon2Block& ref, Argon2Block& next,
                                                          bool xor_into_next) {
  Argon2Block r;  // prev xor ref
  Argon2Block q;  // after the row pass
  // All of `ref` first: it is usually far away in memory, and asking for its
  // sixteen cache lines at once costs one memory latency instead of several.
  for (size_t at = 0; at < kArgon2BlockWords; at += 8) {
    store(r.words + at, _mm512_xor_si512(load(prev.words + at), load(ref.words + at)));
  }
  for (size_t row = 0; row < 8; row += 2) {
    // Words 0-7 and 8-15 of this row and of the next.
    __m512i in[4];
    for (size_t k = 0; k < 4; ++k) in[k] = load(r.words + 16 * row + 8 * k);
    __m512i a = _mm512_shuffle_i64x2(in[0], in[2], kLowHalves);
    __m512i b = _mm512_shuffle_i64x2(in[0], in[2], kHighHalves);
    __m512i c = _mm512_shuffle_i64x2(in[1], in[3], kLowHalves);
    __m512i d = _mm512_shuffle_i64x2(in[1], in[3], kHighHalves);
    permuteRows(a, b, c, d);
    store(q.words + 16 * row, _mm512_shuffle_i64x2(a, b, kLowHalves));
    store(q.words + 16 * row + 8, _mm512_shuffle_i64x2(c, d, kLowHalves));
    store(q.words + 16 * row + 16, _mm512_shuffle_i64x2(a, b, kHighHalves));
    store(q.words + 16 * row + 24, _mm512_shuffle_i64x2(c, d, kHighHalves));
  }
  for (size_t column = 0; column < 8; column += 4) {
    __m512i x[8];
    for (size_t k = 0; k < 8; ++k) x[k] = load(q.words + 16 * k + 2 * column);
    permuteColumns(x);
    for (size_t k = 0; k < 8; ++k) {
      const size_t at = 16 * k + 2 * column;
      __m512i out = _mm512_xor_si512(x[k], load(r.words + at));
      if (xor_into_next) out = _mm512_xor_si512(out, load(next.words + at));
      store(next.words + at, out);
    }
  }
}

}  // namespace qor99::crypto
