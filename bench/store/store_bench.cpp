// Time to save, load and delete one identity file. Save and load are
// dominated by the Argon2id key (64 MiB, 4 lanes), measured alone for
// comparison; delete is two passes over the file, each flushed to disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "engine/identity.h"
#include "store/encrypted_file.h"
#include "store/identity_store.h"

namespace qor99::store {
namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";

// A server identity: the largest record (a 2592-byte public key).
engine::Identity Server() {
  engine::Identity server;
  server.type = "server";
  server.index = 4242;
  server.device_id = 4242;
  server.device_name = "i-j.k-l.kavo";
  server.fingerprint = "m-n-o-p";
  server.version = 1;
  server.server_id = "bench";
  server.dilithium_public_key.assign(2592, 0x5A);
  server.ed25519_public_key.assign(32, 0xA5);
  server.created_at = 1700000000;
  return server;
}

class Store {
 public:
  Store() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qor99-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    store_.emplace(*NewIdentityStore(dir_ + "/identities"));
  }
  ~Store() { std::filesystem::remove_all(dir_); }
  const IdentityStore& operator*() const { return *store_; }
  const IdentityStore* operator->() const { return &*store_; }

 private:
  std::string dir_;
  std::optional<IdentityStore> store_;
};

void BM_SaveIdentity(benchmark::State& state) {
  Store store;
  engine::Identity server = Server();
  for (auto _ : state) {
    Result<std::string> path = store->SaveIdentity(server, kPassphrase);
    if (!path) state.SkipWithError(path.error().Message().c_str());
  }
}
BENCHMARK(BM_SaveIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadIdentity(benchmark::State& state) {
  Store store;
  Result<std::string> path = store->SaveIdentity(Server(), kPassphrase);
  std::string name = std::filesystem::path(*path).filename();
  for (auto _ : state) {
    Result<engine::Identity> identity = store->LoadIdentity(name, kPassphrase);
    if (!identity) state.SkipWithError(identity.error().Message().c_str());
  }
}
BENCHMARK(BM_LoadIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeleteIdentity(benchmark::State& state) {
  Store store;
  engine::Identity server = Server();
  Result<std::string> path = store->SaveIdentity(server, kPassphrase);
  std::string name = std::filesystem::path(*path).filename();
  std::filesystem::path saved = *path, copy = *path + ".copy";
  std::filesystem::copy_file(saved, copy);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(copy, saved, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    Result<> deleted = store->DeleteIdentity(name);
    if (!deleted) state.SkipWithError(deleted.error().Message().c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(copy));
}
BENCHMARK(BM_DeleteIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();

// The key derivation alone, for comparison with save and load.
void BM_Argon2idFileKey(benchmark::State& state) {
  Result<SecureBytes> salt = crypto::RandomBytes(kSaltSize);
  for (auto _ : state) {
    Result<SecureBytes> key = crypto::Argon2id(AsBytes(kPassphrase), *salt, kArgon2Params);
    if (!key) state.SkipWithError(key.error().Message().c_str());
  }
}
BENCHMARK(BM_Argon2idFileKey)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qor99::store
