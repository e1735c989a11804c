// Argon2id over libargon2, behind the process-wide memory gate.
//
// One derivation of the context path holds 256 MiB for its whole run; without
// a bound, a burst of parallel requests would allocate until the machine runs
// out. Each call therefore leases its memory from one gate first.
#include <argon2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "common/format.h"
#include "crypto/abandon.h"
#include "crypto/crypto.h"

namespace qor99::crypto {
namespace {

constexpr uint64_t kMiB = 1024;  // in KiB
constexpr uint64_t kMinBudgetKib = 256 * kMiB;
constexpr uint64_t kMaxBudgetKib = 1024 * kMiB;
// How often a derivation waiting for memory asks whether its caller has gone.
constexpr std::chrono::milliseconds kAbandonPoll{100};

uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;  // unknown: the floor applies
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace

uint64_t DefaultArgon2BudgetKib(uint64_t physical_bytes) {
  return std::clamp(physical_bytes / 4 / 1024, kMinBudgetKib, kMaxBudgetKib);
}

MemoryGate& Argon2MemoryGate() {
  // Never destroyed: derivations on other threads may still be waiting at it
  // while the process exits.
  static MemoryGate& gate = *new MemoryGate(DefaultArgon2BudgetKib(physicalMemoryBytes()));
  return gate;
}

Result<SecureBytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& params) {
  if (params.length > std::numeric_limits<uint32_t>::max()) {
    return Fail(Sprintf("argon2id: %s", argon2_error_message(ARGON2_OUTPUT_TOO_LONG)));
  }
  SecureBytes out(params.length);
  // A caller that has gone stops waiting for memory (abandon.h).
  MemoryGate::Lease lease;
  if (const std::function<bool()>* abandoned = AbandonCheck()) {
    std::optional<MemoryGate::Lease> granted =
        Argon2MemoryGate().AcquireUnless(params.memory_kib, *abandoned, kAbandonPoll);
    if (!granted) return Fail("argon2id: " + std::string(kAbandonedMessage));
    lease = std::move(*granted);
  } else {
    lease = Argon2MemoryGate().Acquire(params.memory_kib);
  }
  // libargon2 wipes its own memory blocks before freeing them.
  const int status =
      argon2id_hash_raw(params.time_cost, params.memory_kib, params.lanes, password.data(),
                        password.size(), salt.data(), salt.size(), out.data(), out.size());
  lease.Release();
  if (status != ARGON2_OK) return Fail(Sprintf("argon2id: %s", argon2_error_message(status)));
  return out;
}

}  // namespace qor99::crypto
