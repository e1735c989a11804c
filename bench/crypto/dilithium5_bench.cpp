// Cost of turning derived private-key bytes into a Dilithium5 key pair, as
// server enrolment does once per registration, and of signing and verifying
// with such a key.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "crypto/dilithium5.h"

namespace qor99::crypto::dilithium5 {
namespace {

Bytes SomePrivateKey() {
  Bytes key(kPrivateKeySize);
  uint32_t state = 0x2545F491;  // any fixed bytes will do; xorshift keeps them varied
  for (uint8_t& byte : key) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state);
  }
  return key;
}

void BM_CompleteKeyPair(benchmark::State& state) {
  const Bytes key = SomePrivateKey();
  for (auto _ : state) {
    auto pair = CompleteKeyPair(key);
    if (!pair) state.SkipWithError(pair.error().Message().c_str());
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_CompleteKeyPair);

void BM_PublicKeyFromPrivateKey(benchmark::State& state) {
  const Bytes key = SomePrivateKey();
  for (auto _ : state) {
    auto public_key = PublicKeyFromPrivateKey(key);
    if (!public_key) state.SkipWithError(public_key.error().Message().c_str());
    benchmark::DoNotOptimize(public_key);
  }
}
BENCHMARK(BM_PublicKeyFromPrivateKey);

// Signing takes a varying number of attempts per message, so the messages
// vary too: the mean over many is the cost to expect.
void BM_Sign(benchmark::State& state) {
  auto pair = CompleteKeyPair(SomePrivateKey());
  if (!pair) return state.SkipWithError(pair.error().Message().c_str());
  Bytes message(static_cast<size_t>(state.range(0)), 0x61);
  uint64_t counter = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 8 && i < message.size(); ++i)
      message[i] = static_cast<uint8_t>(counter >> (8 * i));
    ++counter;
    auto signature = Sign(pair->private_key, message);
    if (!signature) state.SkipWithError(signature.error().Message().c_str());
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_Sign)->Arg(32)->Arg(1000);

void BM_Verify(benchmark::State& state) {
  auto pair = CompleteKeyPair(SomePrivateKey());
  if (!pair) return state.SkipWithError(pair.error().Message().c_str());
  const Bytes message(static_cast<size_t>(state.range(0)), 0x61);
  auto signature = Sign(pair->private_key, message);
  if (!signature) return state.SkipWithError(signature.error().Message().c_str());
  for (auto _ : state) {
    const bool valid = Verify(pair->public_key, message, *signature);
    if (!valid) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_Verify)->Arg(32)->Arg(1000);

}  // namespace
}  // namespace qor99::crypto::dilithium5
