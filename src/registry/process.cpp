#include "registry/process.h"

#include <cstdlib>

namespace qor99::registry {

IdentityRegistry& identityRegistry() {
  static IdentityRegistry* registry = new IdentityRegistry();
  return *registry;
}

TokenDatabase& tokenDatabase() {
  static TokenDatabase* database = new TokenDatabase();
  return *database;
}

void Initialize() {
  identityRegistry();
  tokenDatabase().loadTokens();
  std::atexit(FlushAtExit);
}

void FlushAtExit() { tokenDatabase().FlushPendingSaves(); }

}  // namespace qor99::registry
