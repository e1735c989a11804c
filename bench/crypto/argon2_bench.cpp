// Our Argon2id on each code path against libargon2 (Debian's build, portable
// C), for the context path (256 MiB, 8 passes, 4 lanes, 64 bytes) and for the
// same memory and passes in one lane. The time is wall time per call; the
// counter "cpu_s" is the CPU time per call of all the process's threads (both
// implementations compute lanes on threads of their own, which the
// benchmark's own CPU time does not see).
//
//   build/release/bench/crypto/qor99_bench_argon2 [--benchmark_filter=one_lane]
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string_view>

#include "crypto/argon2.h"

namespace qor99::crypto {
namespace {

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kSalt = "context-path-salt";

constexpr Argon2Params kContextPath = {
    .time_cost = 8, .memory_kib = 262144, .lanes = 4, .length = 64};
constexpr Argon2Params kOneLane = {.time_cost = 8, .memory_kib = 262144, .lanes = 1, .length = 64};

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void reportCpu(benchmark::State& state, double cpu_before) {
  state.counters["cpu_s"] =
      (processCpuSeconds() - cpu_before) / static_cast<double>(state.iterations());
}

void BM_Argon2idOurs(benchmark::State& state, Argon2Implementation path, Argon2Params params) {
  if (!Argon2ImplementationSupported(path)) {
    state.SkipWithError("this processor cannot run this path");
    return;
  }
  const Argon2Implementation saved = CurrentArgon2Implementation();
  (void)SetArgon2Implementation(path);  // supported, checked above
  const double cpu_before = processCpuSeconds();
  for (auto _ : state) {
    Result<SecureBytes> out = Argon2id(AsBytes(kPassword), AsBytes(kSalt), params);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  reportCpu(state, cpu_before);
  (void)SetArgon2Implementation(saved);  // was supported
}

void BM_Argon2idLibargon2(benchmark::State& state, Argon2Params params) {
  uint8_t out[64];
  const double cpu_before = processCpuSeconds();
  for (auto _ : state) {
    const int status =
        argon2id_hash_raw(params.time_cost, params.memory_kib, params.lanes, kPassword.data(),
                          kPassword.size(), kSalt.data(), kSalt.size(), out, params.length);
    if (status != ARGON2_OK) {
      state.SkipWithError(argon2_error_message(status));
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  reportCpu(state, cpu_before);
}

// Three calls each, in wall time: one takes seconds.
void threeCalls(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

// Per shape: libargon2 first, then each of our paths.
BENCHMARK_CAPTURE(BM_Argon2idLibargon2, context_path, kContextPath)->Apply(threeCalls);
BENCHMARK_CAPTURE(BM_Argon2idOurs, context_path_portable, Argon2Implementation::kPortable,
                  kContextPath)
    ->Apply(threeCalls);
BENCHMARK_CAPTURE(BM_Argon2idOurs, context_path_AVX2, Argon2Implementation::kAVX2, kContextPath)
    ->Apply(threeCalls);
BENCHMARK_CAPTURE(BM_Argon2idOurs, context_path_AVX512F, Argon2Implementation::kAVX512,
                  kContextPath)
    ->Apply(threeCalls);
BENCHMARK_CAPTURE(BM_Argon2idLibargon2, one_lane, kOneLane)->Apply(threeCalls);
BENCHMARK_CAPTURE(BM_Argon2idOurs, one_lane_portable, Argon2Implementation::kPortable, kOneLane)
    ->Apply(threeCalls);
BENCHMARK_CAPTURE(BM_Argon2idOurs, one_lane_AVX2, Argon2Implementation::kAVX2, kOneLane)
    ->Apply(threeCalls);
BENCHMARK_CAPTURE(BM_Argon2idOurs, one_lane_AVX512F, Argon2Implementation::kAVX512, kOneLane)
    ->Apply(threeCalls);

}  // namespace
}  // namespace qor99::crypto
