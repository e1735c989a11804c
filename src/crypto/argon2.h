// Argon2id (RFC 9106, version 0x13) with every input, and the choice of the
// code path of its block function.
//
// The derivations call `Argon2id(password, salt, params)` of crypto.h; this
// header adds the secret value and the associated data of the full function
// (which the tests compare with the reference library) and the code paths. The
// block function exists in three paths (portable, AVX2, AVX-512F); the fastest
// one the processor supports is chosen when Argon2id is first used, and tests
// and benchmarks may force another with SetArgon2Implementation. Every path
// gives the same output.
//
// Thread-safety: every function may be called from any thread. The chosen
// path is one process-wide setting; a call reads it once when it starts, so
// changing it affects only the calls that start afterwards.
#pragma once

#include <string_view>

#include "crypto/crypto.h"

namespace qor99::crypto {

enum class Argon2Implementation { kPortable, kAVX2, kAVX512 };

inline constexpr Argon2Implementation kArgon2Implementations[] = {
    Argon2Implementation::kPortable, Argon2Implementation::kAVX2, Argon2Implementation::kAVX512};

// The path's name: "portable", "AVX2" or "AVX-512F".
std::string_view Argon2ImplementationName(Argon2Implementation implementation);

// True when this processor (and its operating system) can run the path.
bool Argon2ImplementationSupported(Argon2Implementation implementation);

// The path Argon2id calls use now: the fastest supported one, unless forced.
Argon2Implementation CurrentArgon2Implementation();

// Makes every Argon2id call that starts from now on use `implementation`.
// Fails with "argon2id: this processor cannot run the AVX2 path" (or the
// AVX-512F one) when it is not supported, and then changes nothing.
Result<void> SetArgon2Implementation(Argon2Implementation implementation);

// The inputs of Argon2id. Views into the caller's memory, read during the call.
struct Argon2Inputs {
  ByteView password{};
  ByteView salt{};
  ByteView secret{};           // the secret value K; may be empty
  ByteView associated_data{};  // the associated data X; may be empty
};

// Argon2id of `inputs`, with `params.lanes` lanes computed in parallel: on as
// many threads as lanes, but no more than the processors this thread may run
// on, each thread filling its lanes in turn. Fails, as the reference library does, with
// "argon2id: Output is too short" (fewer than 4 bytes), "... Output is too
// long", "... Password is too long", "... Salt is too short" (fewer than 8
// bytes), "... Salt is too long", "... Secret is too long", "... Associated
// data is too long" (each more than 2^32 - 1 bytes), "... Memory cost is too
// small" (below 8 KiB per lane), "... Time cost is too small" (0 passes),
// "... Too few lanes", "... Too many lanes" (above 2^24 - 1), checked in this
// order, and with "argon2id: Memory allocation error" when the memory cannot
// be had. Memory is leased from `Argon2MemoryGate()` as Argon2id of crypto.h
// describes, allocated once, and wiped before it is freed.
Result<SecureBytes> Argon2id(const Argon2Inputs& inputs, const Argon2Params& params);

}  // namespace qor99::crypto
