#include "web/shared_database.h"

#include <cstdlib>

#include "common/log.h"
#include "database/schema.h"
#include "database/token_store.h"
#include "database/uri.h"
#include "http/worker_pool.h"
#include "registry/identity_registry.h"
#include "registry/token_database.h"

namespace qor99::web {
namespace {

// The endpoints whose state lives in the database (the prefix
// "/api/get-base-mnemonic" takes the proof variant too).
constexpr std::string_view kDatabasePaths[] = {
    "/api/auth/",
    "/verify/",
    "/api/server/",
    "/api/identity/register",
    "/api/identity/revoke",
    "/api/identity/get",
    "/api/identity/from-mnemonic",
    "/api/get-base-mnemonic",
    "/api/user/auth",
    "/register-identity",
    "/register-server",
};

void printLine(std::string_view line) { log::Print(std::string(line)); }

// Copies the servers and tokens of `path` (a tokens.json) into the database,
// with the registry entries of the servers that are not revoked, and the
// users and devices of the registry.json beside it; an entry already there
// is replaced, so a second import changes nothing.
void importTokens(const std::string& path, database::Pool& pool, const database::DataKey& key) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name != registry::kTokenFileName) {
    log::Fatalf("❌ --import-tokens reads a file named tokens.json, not %s", name.c_str());
  }
  registry::TokenDatabaseOptions options;
  options.directory = directory;
  options.background_flush = false;
  options.console = printLine;
  registry::TokenDatabase file(std::move(options));
  file.loadTokens();
  database::DatabaseTokenStore shared(pool, key, printLine);
  registry::IdentityRegistry shared_registry(
      std::make_unique<database::DatabaseRegistryStore>(pool, printLine));
  std::vector<std::pair<std::string, registry::ServerRegistration>> servers =
      file.Store().Servers();
  shared_registry.RestoreServers(servers);
  for (auto& [id, record] : servers) shared.PutServer(id, std::move(record));
  size_t tokens = 0;
  for (auto& [id, info] : file.Store().Tokens()) {
    shared.PutToken(id, std::move(info));
    ++tokens;
  }
  // The users and devices (server entries in the file are ignored, as at a
  // start).
  auto memory = std::make_unique<registry::MemoryRegistryStore>();
  const registry::MemoryRegistryStore& loaded = *memory;
  registry::IdentityRegistry file_registry(std::move(memory));
  file_registry.UseFile(directory, printLine);
  file_registry.LoadFile();
  const std::vector<std::pair<std::string, engine::Identity>> identities =
      loaded.NonServerEntries();
  for (const auto& [hash, identity] : identities) shared_registry.Register(identity);
  if (!pool.Reachable()) log::Fatal("❌ The import did not finish: the database became unreachable");
  log::Printf("✅ Imported %zu servers and %zu tokens into the database", servers.size(), tokens);
  if (!identities.empty()) {
    log::Printf("✅ Imported %zu users and devices of the registry into the database",
                identities.size());
  }
}

}  // namespace

bool SharedDatabase::Available() const {
  return pool->Reachable() || (http::WorkerPool::OnWorkerThread() && pool->Ping());
}

bool OnWorkersAlready(std::string_view method, std::string_view path) {
  return method == "POST" && (path == "/api/auth/approve" || path.starts_with("/verify/"));
}

bool NeedsDatabase(std::string_view path) {
  for (std::string_view prefix : kDatabasePaths) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<SharedDatabase> OpenSharedDatabase(const Options& options) {
  if (options.database.empty()) return std::nullopt;
  const std::string shown = database::RedactedURI(options.database);
  if (Result<> checked = database::CheckURI(options.database); !checked)
    log::Fatal("❌ Invalid --database: " + checked.error().Message());
  Result<std::unique_ptr<database::Pool>> pool = database::Pool::Open({.uri = options.database});
  if (!pool) {
    log::Fatalf("❌ %s (%s)", pool.error().Message().c_str(), shown.c_str());
  }
  if (options.migrate) {
    Result<int64_t> version = database::Migrate(**pool);
    if (!version) log::Fatal("❌ Migration failed: " + version.error().Message());
    log::Printf("✅ Database schema at version %lld (%s)", static_cast<long long>(*version),
                shown.c_str());
    if (options.import_tokens.empty()) std::exit(0);
  }
  if (Result<> schema = database::CheckSchema(**pool); !schema)
    log::Fatal("❌ " + schema.error().Message());
  if (options.data_key_file.empty()) log::Fatal("❌ --database needs --data-key-file FILE");
  Result<database::DataKey> key = database::DataKey::Load(options.data_key_file);
  if (!key) log::Fatal("❌ " + key.error().Message());
  if (!options.import_tokens.empty()) {
    importTokens(options.import_tokens, **pool, *key);
    std::exit(0);
  }
  log::Printf("🗄️ Shared state in the database %s", shown.c_str());
  SharedDatabase shared;
  shared.pool = std::move(*pool);
  shared.key = std::make_unique<database::DataKey>(std::move(*key));
  shared.sign_ins = std::make_shared<database::DatabasePendingAuthStore>(
      *shared.pool, signin::MemoryPendingAuthStore::kDefaultMaxTotal,
      signin::MemoryPendingAuthStore::kDefaultMaxPerClient, printLine);
  shared.registrations = std::make_shared<database::DatabasePendingRegistrationStore>(
      *shared.pool, *shared.key, enrol::MemoryPendingRegistrationStore::kDefaultMaxTotal,
      enrol::MemoryPendingRegistrationStore::kDefaultMaxPerClient,
      enrol::MemoryPendingRegistrationStore::kDefaultMaxWaiting, printLine);
  shared.sessions = std::make_shared<database::DatabaseBaseMnemonicSessions>(
      *shared.pool, *shared.key, printLine);
  shared.registry = std::make_unique<database::DatabaseRegistryStore>(*shared.pool, printLine);
  Result<size_t> entered = shared.registry->EnterServersOnce();
  if (!entered) log::Fatal("❌ " + entered.error().Message());
  if (*entered > 0) {
    log::Printf("✅ Entered %zu servers of the token database into the shared registry", *entered);
  }
  database::DatabasePendingRegistrationStore* registrations = shared.registrations.get();
  Result<std::unique_ptr<database::Listener>> listener = database::Listener::Open(
      options.database, database::kRegistrationChannel,
      [registrations](std::string_view code) { registrations->Notified(code); },
      [registrations] { registrations->Recheck(); }, printLine);
  if (!listener) log::Fatalf("❌ %s (%s)", listener.error().Message().c_str(), shown.c_str());
  shared.listener = std::move(*listener);
  return shared;
}

}  // namespace qor99::web
