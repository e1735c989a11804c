// The sign-in flow without HTTP: the identity check of an approval, a whole
// init + status + approve round, and the memory that live sign-ins hold.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/unicode.h"
#include "engine/constants.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"
#include "engine/signin_identity.h"
#include "signin/flow.h"
#include "wordlists/wordlists.h"

namespace qor99 {
namespace {

constexpr std::string_view kSecret = "correct horse battery staple";
constexpr std::string_view kPassphrase = "pass phrase";

struct Owner {
  std::string base_proof;
  std::string username;
};

const Owner& TheOwner() {
  static const Owner owner = [] {
    Owner o;
    o.base_proof = std::string(
        engine::deriveProofCLI(kSecret, kPassphrase, engine::kProofPurposeBase).value().View());
    Result<SecureString> mnemonic = engine::getBaseMnemonicFromProof(o.base_proof);
    std::vector<std::string_view> words = unicode::Fields(*mnemonic);
    o.username = engine::DeriveIdentityFromMnemonic(words, 999, "qor99")->user_identity;
    return o;
  }();
  return owner;
}

// Resident memory of the process now, in KiB (VmRSS).
long RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The check of one approval by proof: 999 identities of one base mnemonic.
void BM_BaseProofMatchesUsername(benchmark::State& state) {
  const Owner& owner = TheOwner();
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::BaseProofMatchesUsername(owner.base_proof, owner.username));
  }
}
BENCHMARK(BM_BaseProofMatchesUsername)->Unit(benchmark::kMillisecond);

// The master-secret path adds the base proof itself (PBKDF2, 600 000 rounds).
void BM_SecretMatchesUsername(benchmark::State& state) {
  const Owner& owner = TheOwner();
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::SecretMatchesUsername(kSecret, kPassphrase, owner.username));
  }
}
BENCHMARK(BM_SecretMatchesUsername)->Unit(benchmark::kMillisecond);

std::string InitBody() {
  json::Value body = json::Value::object();
  body["username"] = TheOwner().username;
  body["server_addr"] = "zelk.example:2222";
  body["server_id"] = "zelk-bench-server";
  return json::Marshal(body);
}

// init + status + approve (callback answered at once), as the handlers would
// run them, without HTTP.
void BM_InitStatusApproveRound(benchmark::State& state) {
  TimerQueue timers;
  signin::SignInFlow::Options options;
  options.max_total = 1u << 30;
  options.max_per_client = 1u << 30;
  signin::SignInFlow flow(timers, nullptr, options);
  const std::string init_body = InitBody();
  const signin::SignInFlow::CallbackSender answered = [](const std::string&, std::string_view) {
    return Result<>();
  };
  for (auto _ : state) {
    signin::SignInReply init = flow.Init(init_body, "qor.example:9990", "192.0.2.7");
    const std::string code = init.json["code"];
    benchmark::DoNotOptimize(flow.Status(code));
    json::Value approve = json::Value::object();
    approve["code"] = code;
    approve["proof"] = std::string(64, 'a');
    approve["username"] = TheOwner().username;
    approve["fingerprint"] = "0123456789abcdef";
    approve["base_proof"] = TheOwner().base_proof;
    signin::SignInReply reply = flow.Approve(json::Marshal(approve), "192.0.2.7", answered);
    if (reply.status != 200) state.SkipWithError("approval refused");
  }
  state.counters["rounds/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InitStatusApproveRound)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10 000 live sign-ins (the default cap): their memory, store and timer
// queue together.
void BM_TenThousandLiveSignIns(benchmark::State& state) {
  const std::string init_body = InitBody();
  for (auto _ : state) {
    TimerQueue timers;
    signin::SignInFlow flow(timers, nullptr);
    const long before = RssKiB();
    for (int i = 0; i < 10000; ++i) {
      signin::SignInReply reply =
          flow.Init(init_body, "qor.example:9990", "10.0.0." + std::to_string(i % 100));
      if (reply.status != 200) state.SkipWithError("init refused");
    }
    state.counters["live"] = static_cast<double>(flow.Store().Size());
    state.counters["rss_growth_MiB"] = static_cast<double>(RssKiB() - before) / 1024.0;
  }
}
BENCHMARK(BM_TenThousandLiveSignIns)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace qor99

int main(int argc, char** argv) {
  qor99::wordlists::Initialize();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
