#include "registry/process.h"

#include <cstdlib>

namespace qor99::registry {

IdentityRegistry& identityRegistry() {
  static IdentityRegistry* registry = new IdentityRegistry();
  return *registry;
}

TokenDatabase& ProcessTokenDatabase() {
  static TokenDatabase* database = new TokenDatabase();
  return *database;
}

void Initialize() {
  identityRegistry();
  ProcessTokenDatabase().loadTokens();
  std::atexit(FlushAtExit);
}

void FlushAtExit() { ProcessTokenDatabase().FlushPendingSaves(); }

}  // namespace qor99::registry
