// The choice of Argon2id's code path: the fastest one the processor runs,
// found once, unless a test or benchmark forces another.
#include <atomic>

#include "common/format.h"
#include "crypto/argon2.h"

namespace qor99::crypto {
namespace {

Argon2Implementation fastestSupported() {
  if (Argon2ImplementationSupported(Argon2Implementation::kAVX512)) {
    return Argon2Implementation::kAVX512;
  }
  if (Argon2ImplementationSupported(Argon2Implementation::kAVX2)) {
    return Argon2Implementation::kAVX2;
  }
  return Argon2Implementation::kPortable;
}

std::atomic<Argon2Implementation>& chosen() {
  static std::atomic<Argon2Implementation> implementation{fastestSupported()};
  return implementation;
}

}  // namespace

std::string_view Argon2ImplementationName(Argon2Implementation implementation) {
  switch (implementation) {
    case Argon2Implementation::kPortable:
      return "portable";
    case Argon2Implementation::kAVX2:
      return "AVX2";
    case Argon2Implementation::kAVX512:
      return "AVX-512F";
  }
  return "unknown";
}

bool Argon2ImplementationSupported(Argon2Implementation implementation) {
  // __builtin_cpu_supports also asks whether the operating system saves the
  // wide registers (XGETBV), not only whether the processor has them.
  switch (implementation) {
    case Argon2Implementation::kPortable:
      return true;
    case Argon2Implementation::kAVX2:
      return __builtin_cpu_supports("avx2");
    case Argon2Implementation::kAVX512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
}

Argon2Implementation CurrentArgon2Implementation() {
  return chosen().load(std::memory_order_relaxed);
}

Result<void> SetArgon2Implementation(Argon2Implementation implementation) {
  if (!Argon2ImplementationSupported(implementation)) {
    return Fail(Sprintf("argon2id: this processor cannot run the %.*s path",
                        static_cast<int>(Argon2ImplementationName(implementation).size()),
                        Argon2ImplementationName(implementation).data()));
  }
  chosen().store(implementation, std::memory_order_relaxed);
  return {};
}

}  // namespace qor99::crypto
