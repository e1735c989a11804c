// The cost of each derivation, as a user or a request meets it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "common/unicode.h"
#include "engine/bip39.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"
#include "engine/pepper.h"
#include "engine/server_keys.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {
namespace {

constexpr std::string_view kSecret = "correct horse battery staple";
constexpr std::string_view kPassphrase = "pass phrase";

Bytes Proof() {
  SecureString hex = deriveProofCLI(kSecret, kPassphrase, "wallet").value();
  return *HexDecode(hex);
}

// Peak resident memory of the process so far, in MiB (VmHWM).
double PeakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_Proof(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(deriveProofCLI(kSecret, kPassphrase, "base").value());
}
BENCHMARK(BM_Proof)->Unit(benchmark::kMillisecond);

void BM_ContextPathWallet27(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DeriveWalletMnemonic(kSecret, kPassphrase, 27, 0));
  state.counters["peak_MiB"] = PeakMiB();
}
BENCHMARK(BM_ContextPathWallet27)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ProofPathWallet27(benchmark::State& state) {
  Bytes proof = Proof();
  for (auto _ : state) benchmark::DoNotOptimize(DeriveMnemonicFromEntropy(proof, 27));
}
BENCHMARK(BM_ProofPathWallet27)->Unit(benchmark::kMicrosecond);

void BM_Bip39FromProof24(benchmark::State& state) {
  Bytes proof = Proof();
  for (auto _ : state) benchmark::DoNotOptimize(DeriveBIP39MnemonicFromEntropy(proof, 24));
}
BENCHMARK(BM_Bip39FromProof24)->Unit(benchmark::kMicrosecond);

void BM_Bip39FromSecret24(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DeriveBIP39Mnemonic(kSecret, kPassphrase, 24));
}
BENCHMARK(BM_Bip39FromSecret24)->Unit(benchmark::kMillisecond);

void BM_MnemonicPathIdentity(benchmark::State& state) {
  SecureString base = *getBaseMnemonicFromProof(HexEncode(Proof()));
  std::vector<std::string_view> words = unicode::Fields(base.View());
  int64_t index = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DeriveIdentityFromMnemonic(words, index, "qor99"));
    index = index % 9999999 + 1;
  }
}
BENCHMARK(BM_MnemonicPathIdentity)->Unit(benchmark::kMicrosecond);

void BM_DirectSecretUserIdentity(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DeriveUserIdentity(kSecret, kPassphrase, 7, 1));
}
BENCHMARK(BM_DirectSecretUserIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pepper(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DerivePepper(kSecret, kPassphrase));
}
BENCHMARK(BM_Pepper)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerKeys(benchmark::State& state) {
  Bytes proof = Proof();
  for (auto _ : state) benchmark::DoNotOptimize(deriveServerKeysFromProof(proof, "srv", 1000));
}
BENCHMARK(BM_ServerKeys)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qor99::engine

int main(int argc, char** argv) {
  qor99::wordlists::Initialize();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
