// The cost of checking the built-in lists, which start-up pays several times
// (initialisation, the explicit verification, the engine's load, the summary).
#include <benchmark/benchmark.h>

#include "wordlists/wordlists.h"

namespace {

void BM_VerifyWordlists(benchmark::State& state) {
  qor99::wordlists::Initialize();
  for (auto _ : state) {
    qor99::Result<> verified = qor99::wordlists::VerifyWordlists();
    if (!verified) state.SkipWithError(verified.error().Message().c_str());
  }
}
BENCHMARK(BM_VerifyWordlists)->Unit(benchmark::kMillisecond);

void BM_GetWordlistInfo(benchmark::State& state) {
  qor99::wordlists::Initialize();
  for (auto _ : state) {
    auto info = qor99::wordlists::GetWordlistInfo();
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_GetWordlistInfo)->Unit(benchmark::kMillisecond);

}  // namespace
