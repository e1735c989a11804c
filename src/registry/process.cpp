/*
 * Creates the process-wide registry and token database on first use and prepares both at start-up.
 * Initialize makes the directories private, creates and loads the database, then fills the
 * registry from its own store or from registry.json and the database. It has to run before the
 * first ProcessTokenDatabase call: the first creation wins, and the arguments of later ones are
 * dropped.
 */
#include "registry/process.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "store/file_io.h"

namespace qor99::registry {
namespace {

// The one database; read by the interrupt thread, hence atomic.
std::atomic<TokenDatabase*> database{nullptr};
std::mutex creation;

TokenDatabase& create(TokenDatabaseOptions options, std::unique_ptr<TokenStore> store = nullptr) {
  std::lock_guard lock(creation);
  // Looked up again under the lock: two threads may both have seen null in ProcessTokenDatabase,
  // and only the first may construct.
  if (TokenDatabase* existing = database.load()) return *existing;
  if (!store) store = std::make_unique<MemoryTokenStore>();
  auto* created = new TokenDatabase(std::move(options), std::move(store));
  database.store(created);
  return *created;
}

}  // namespace

IdentityRegistry& identityRegistry() {
  static IdentityRegistry* registry = new IdentityRegistry();
  return *registry;
}

TokenDatabase& ProcessTokenDatabase() {
  if (TokenDatabase* existing = database.load()) return *existing;
  return create({});
}

void Initialize(const std::string& directory, std::unique_ptr<TokenStore> shared,
                std::unique_ptr<RegistryStore> shared_registry) {
  // Others must not read or change the lasting state: a directory left open
  // to them is made private before anything in it is read.
  std::string parent = directory;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // "/srv/data/qor99" gives "/srv/data"; "qor99" and "/qor99" give no parent, so only the
  // directory itself is tightened.
  if (size_t slash = parent.rfind('/'); slash != std::string::npos && slash > 0) {
    parent.resize(slash);
  } else {
    parent.clear();
  }
  std::vector<std::string> private_directories;
  if (!parent.empty()) private_directories.push_back(parent);
  private_directories.push_back(directory);
  Result<std::vector<std::string>> tightened = store::MakeDirectoriesPrivate(private_directories);
  if (!tightened) log::Fatal("❌ Cannot keep the data private: " + tightened.error().Message());
  for (const std::string& line : *tightened) log::Print("⚠️ " + line);

  IdentityRegistry& registry = identityRegistry();
  TokenDatabaseOptions options;
  options.directory = directory;
  // Set before `shared` is moved from on the next line; after the move it would compare equal to
  // null.
  options.mirror_file = shared == nullptr;
  TokenDatabase& database = create(std::move(options), std::move(shared));
  database.loadTokens();
  if (shared_registry) {
    registry.UseStore(std::move(shared_registry));
  } else {
    registry.UseFile(directory);
    registry.LoadFile();
    // Needs loadTokens to have run, since it copies the servers out of the loaded store.
    registry.RestoreServers(database.Store().Servers());
  }
  std::atexit(FlushAtExit);
}

void FlushAtExit() {
  if (TokenDatabase* existing = database.load()) existing->FlushPendingSaves();
}

}  // namespace qor99::registry
