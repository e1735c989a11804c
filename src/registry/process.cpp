#include "registry/process.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace qor99::registry {
namespace {

// The one database; read by the interrupt thread, hence atomic.
std::atomic<TokenDatabase*> database{nullptr};
std::mutex creation;

TokenDatabase& create(TokenDatabaseOptions options) {
  std::lock_guard lock(creation);
  if (TokenDatabase* existing = database.load()) return *existing;
  auto* created = new TokenDatabase(std::move(options));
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

void Initialize(const std::string& directory) {
  identityRegistry();
  TokenDatabaseOptions options;
  options.directory = directory;
  create(std::move(options)).loadTokens();
  std::atexit(FlushAtExit);
}

void FlushAtExit() {
  if (TokenDatabase* existing = database.load()) existing->FlushPendingSaves();
}

}  // namespace qor99::registry
