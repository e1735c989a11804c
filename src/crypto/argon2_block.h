// Argon2's 1 KiB memory block and its compression function G, in three code
// paths: portable C++, AVX2 and AVX-512F.
//
// G(X, Y) = P'(X xor Y) xor X xor Y, where P' applies the permutation P (the
// BLAKE2b round with the BlaMka multiplication a + b + 2 * lo32(a) * lo32(b))
// first to each row of eight 16-byte registers of the block, then to each
// column. The three paths compute the same function bit for bit; the SIMD ones
// are compiled for their instruction set by function attributes, so this
// file's callers (and the rest of the program) keep the baseline x86-64 code
// and run on every processor. Calling the AVX2 or AVX-512F path on a processor
// without that instruction set is undefined: callers choose a path by the
// processor's features first (see argon2.h).
//
// The functions are pure and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor99::crypto {

inline constexpr size_t kArgon2BlockSize = 1024;
inline constexpr size_t kArgon2BlockWords = kArgon2BlockSize / 8;

// One block: 128 64-bit words, read from and written to bytes little-endian.
// Aligned to a cache line, which the SIMD paths' aligned loads rely on.
struct alignas(64) Argon2Block {
  uint64_t words[kArgon2BlockWords];
};

// Writes G(prev, ref) into `next`, or, with `xor_into_next`, xors it into the
// block already there (the passes after the first). `next` may be the same
// block as `ref` when `xor_into_next` is false; it never overlaps `prev`.
using Argon2BlockFunction = void (*)(const Argon2Block& prev, const Argon2Block& ref,
                                     Argon2Block& next, bool xor_into_next);

void Argon2BlockPortable(const Argon2Block& prev, const Argon2Block& ref, Argon2Block& next,
                         bool xor_into_next);
// Requires AVX2.
void Argon2BlockAVX2(const Argon2Block& prev, const Argon2Block& ref, Argon2Block& next,
                     bool xor_into_next);
// Requires AVX-512F.
void Argon2BlockAVX512(const Argon2Block& prev, const Argon2Block& ref, Argon2Block& next,
                       bool xor_into_next);

}  // namespace qor99::crypto
