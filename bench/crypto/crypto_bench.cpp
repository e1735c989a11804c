// Costs of the slow derivations.
//
// PBKDF2-HMAC-SHA256 at 600 000 iterations (what every terminal command makes
// the user wait for): ours, OpenSSL's PKCS5_PBKDF2_HMAC, and the floor of 1.2
// million bare SHA-256 compressions. Argon2id with the parameters of the
// context path (256 MiB, 8 passes, 4 lanes, 64 bytes), alone and with many
// concurrent callers behind the memory gate; the counter "peak_rss_mib" is the
// process's high-water mark of resident memory (VmHWM), which only grows, so
// the Argon2id benchmarks run after the cheap ones.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"

namespace qor99::crypto {
namespace {

constexpr uint32_t kProofIterations = 600000;
const std::string kPassword = "correct horse battery staple";
const std::string kSalt = "proof-salt-wallet";

// VmHWM of this process in MiB, or -1 when /proc is not readable.
double PeakResidentMib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// User and system time of all threads of this process, in seconds (Argon2id
// works on threads of its own, which the benchmark's CPU time does not see).
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_Pbkdf2Sha256_Ours(benchmark::State& state) {
  for (auto _ : state) {
    Result<SecureBytes> out =
        Pbkdf2HmacSha256(AsBytes(kPassword), AsBytes(kSalt), kProofIterations, 32);
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_Pbkdf2Sha256_Ours)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Pbkdf2Sha256_OpenSSL(benchmark::State& state) {
  uint8_t out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                      reinterpret_cast<const uint8_t*>(kSalt.data()),
                      static_cast<int>(kSalt.size()), kProofIterations, EVP_sha256(), sizeof out,
                      out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2Sha256_OpenSSL)->Unit(benchmark::kMillisecond)->MinTime(2);

// The physical floor: the compressions alone, 2 per iteration.
void BM_Sha256Transform_Floor(benchmark::State& state) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  uint8_t block[64] = {1, 2, 3};
  for (auto _ : state) {
    for (uint32_t i = 0; i < 2 * kProofIterations; ++i) SHA256_Transform(&ctx, block);
    benchmark::DoNotOptimize(ctx.h);
  }
}
BENCHMARK(BM_Sha256Transform_Floor)->Unit(benchmark::kMillisecond)->MinTime(2);

constexpr Argon2Params kContextPath = {
    .time_cost = 8, .memory_kib = 262144, .lanes = 4, .length = 64};

void BM_Argon2id_ContextPath(benchmark::State& state) {
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    Result<SecureBytes> out = Argon2id(AsBytes("pw"), AsBytes("somesaltsalt"), kContextPath);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["cpu_s_per_call"] =
      (ProcessCpuSeconds() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["peak_rss_mib"] = PeakResidentMib();
}
BENCHMARK(BM_Argon2id_ContextPath)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Eight callers at once, as a burst of web requests would be: the gate lets as
// many run as its budget holds. The time is the wall time of the whole burst.
void BM_Argon2id_ContextPathBurstOf8(benchmark::State& state) {
  Argon2MemoryGate().ResetPeak();
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        if (!Argon2id(AsBytes("pw"), AsBytes("somesaltsalt"), kContextPath)) ++failures;
      });
    }
    for (std::thread& caller : callers) caller.join();
    if (failures != 0) state.SkipWithError("a derivation failed");
  }
  state.counters["cpu_s_per_burst"] =
      (ProcessCpuSeconds() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["peak_rss_mib"] = PeakResidentMib();
  state.counters["gate_budget_mib"] = static_cast<double>(Argon2MemoryGate().Budget()) / 1024;
  state.counters["gate_peak_mib"] = static_cast<double>(Argon2MemoryGate().Peak()) / 1024;
}
BENCHMARK(BM_Argon2id_ContextPathBurstOf8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace qor99::crypto
