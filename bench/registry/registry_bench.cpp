// The token database at the size of a large installation: 1 000 enrolled
// servers with full key material (Dilithium mode 5 and Ed25519 key pairs,
// pepper, master seed), about 12 MB of JSON. Measures one save of the whole
// file (serialise, write a temporary file, flush, rename, flush the
// directory), a load at start, and the bootstrap and heartbeat operations as
// the endpoints call them (both leave their save to the background flush);
// and the memory one enrolled server takes (its record, its token and its
// identity-registry entries), which sizes the default maximum of servers.
//
// The directory is under $TMPDIR (or /tmp); point TMPDIR at the disk the
// service will use, since the flushes dominate on a real disk.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "registry/identity_registry.h"
#include "registry/token_api.h"
#include "registry/token_database.h"

namespace qor99::registry {
namespace {

constexpr int kServers = 1000;

std::string ServerID(int i) { return "server-" + std::to_string(i); }
std::string TokenOf(int i) { return std::string(60, 'a') + std::to_string(1000 + i); }

ServerRegistration Record(int i, const Timestamp& now) {
  ServerRegistration record;
  record.server_id = ServerID(i);
  record.fingerprint = "able-baker-charlie-delta";
  record.device_name = "echo-foxtrot.kavo";
  record.dilithium_public.assign(2592, 0x11);
  record.dilithium_private.assign(4864, 0x22);
  record.ed25519_public.assign(32, 0x33);
  record.ed25519_private.assign(64, 0x44);
  record.pepper.assign(32, 0x55);
  record.master_mnemonic = SecureString(std::string(64, 'f'));
  record.registered_at = now;
  record.last_seen = now;
  record.expires_at = now.Add(kServerLifetime);
  record.bootstrap_token = TokenOf(i);
  record.token_expires_at = now.Add(kBootstrapTokenLifetime);
  return record;
}

class Fixture {
 public:
  Fixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qor99-registry-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    TokenDatabaseOptions options;
    options.directory = dir_ + "/data/qor99";
    options.console = [](std::string_view) {};
    // Filled directly: registering one by one would save the growing file
    // a thousand times.
    auto store = std::make_unique<MemoryTokenStore>();
    Timestamp now = options.now();
    for (int i = 0; i < kServers; ++i) {
      ServerRegistration record = Record(i, now);
      store->PutToken(ServerID(i),
                      BootstrapTokenInfo{record.bootstrap_token, now.Add(kBootstrapTokenLifetime)});
      store->PutServer(ServerID(i), std::move(record));
    }
    database_ = std::make_unique<TokenDatabase>(options, std::move(store));
    database_->saveTokens();
    for (int i = 0; i < kServers; ++i) {
      bootstrap_bodies_.push_back(R"({"server_id":")" + ServerID(i) + R"(","bootstrap_token":")" +
                                  TokenOf(i) + R"("})");
      heartbeat_bodies_.push_back(R"({"server_id":")" + ServerID(i) + R"("})");
    }
  }
  ~Fixture() {
    database_.reset();
    std::filesystem::remove_all(dir_);
  }

  TokenDatabase& database() { return *database_; }
  const std::string& directory() const { return dir_; }
  const std::vector<std::string>& bootstrap_bodies() const { return bootstrap_bodies_; }
  const std::vector<std::string>& heartbeat_bodies() const { return heartbeat_bodies_; }

 private:
  std::string dir_;
  std::unique_ptr<TokenDatabase> database_;
  std::vector<std::string> bootstrap_bodies_;
  std::vector<std::string> heartbeat_bodies_;
};

void BM_SaveTokens(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    if (!fixture.database().saveTokens()) state.SkipWithError("save failed");
  }
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(fixture.database().Path())) / 1e6;
}
BENCHMARK(BM_SaveTokens)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadTokens(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    TokenDatabaseOptions options;
    options.directory = fixture.directory() + "/data/qor99";
    options.console = [](std::string_view) {};
    TokenDatabase loaded(options);
    loaded.loadTokens();
    benchmark::DoNotOptimize(loaded.Store().HasServer("server-0"));
  }
}
BENCHMARK(BM_LoadTokens)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Bootstrap(benchmark::State& state) {
  Fixture fixture;
  size_t i = 0;
  for (auto _ : state) {
    Outcome outcome = ServerBootstrapOutcome(
        fixture.database(), fixture.bootstrap_bodies()[i++ % fixture.bootstrap_bodies().size()]);
    if (outcome.status != 200) state.SkipWithError("bootstrap refused");
  }
  state.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Bootstrap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Heartbeat(benchmark::State& state) {
  static Fixture* fixture = nullptr;
  if (state.thread_index() == 0) fixture = new Fixture();
  // Threads start together after the setup above (the benchmark library
  // synchronises them at the first iteration).
  size_t i = static_cast<size_t>(state.thread_index()) * 397;
  for (auto _ : state) {
    Outcome outcome = ServerHeartbeatOutcome(
        fixture->database(), fixture->heartbeat_bodies()[i++ % fixture->heartbeat_bodies().size()]);
    if (outcome.status != 200) state.SkipWithError("heartbeat refused");
  }
  state.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    delete fixture;
    fixture = nullptr;
  }
}
BENCHMARK(BM_Heartbeat)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(2);

// Bytes of heap one enrolled server holds: its record and bootstrap token in
// the token database and its two entries in the identity registry, counted
// by the allocator over `kServers` servers.
void BM_MemoryPerServer(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    {
      auto store = std::make_unique<MemoryTokenStore>();
      auto registry = std::make_unique<IdentityRegistry>();
      const Timestamp now = Timestamp::FromSystem(std::chrono::system_clock::now());
      for (int i = 0; i < kServers; ++i) {
        ServerRegistration record = Record(i, now);
        registry->Register(ServerIdentity(record));
        store->PutToken(ServerID(i), BootstrapTokenInfo{record.bootstrap_token, now});
        store->PutServer(ServerID(i), std::move(record));
      }
      const size_t after = mallinfo2().uordblks;
      state.counters["bytes_per_server"] =
          static_cast<double>(after - before) / static_cast<double>(kServers);
      state.counters["MiB_at_default_max"] = static_cast<double>(after - before) /
                                             static_cast<double>(kServers) *
                                             static_cast<double>(kDefaultMaxServers) / (1 << 20);
    }
  }
}
BENCHMARK(BM_MemoryPerServer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qor99::registry
