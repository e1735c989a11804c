// Reading request bodies: a body of many short members (the shape that costs
// a parser most per byte) and member lookups in it, by body size.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"

namespace {

// About `bytes` of members "m<i>":1, all names different.
std::string ManyMembers(size_t bytes) {
  std::string body = "{";
  for (size_t i = 0; body.size() < bytes; ++i) body += "\"m" + std::to_string(i) + "\":1,";
  body += "\"end\":2}";
  return body;
}

void BM_ParseManyMembers(benchmark::State& state) {
  const std::string body = ManyMembers(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    qor99::Result<qor99::json::Value> parsed = qor99::json::Parse(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseManyMembers)
    ->Arg(128 << 10)
    ->Arg(512 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_ReaderFiveLookups(benchmark::State& state) {
  const std::string body = ManyMembers(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    qor99::json::Reader reader(body);
    for (const char* name : {"code", "proof", "username", "fingerprint", "end"})
      benchmark::DoNotOptimize(reader.Member(name));
  }
}
BENCHMARK(BM_ReaderFiveLookups)->Arg(128 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
