#include "registry/process.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "store/file_io.h"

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
  // Others must not read or change the lasting state: a directory left open
  // to them is made private before anything in it is read.
  Result<std::vector<std::string>> tightened =
      store::MakeDirectoriesPrivate({"data", std::string(kTokenDirectory)});
  if (!tightened) log::Fatal("❌ Cannot keep the data private: " + tightened.error().Message());
  for (const std::string& line : *tightened) log::Print("⚠️ " + line);

  TokenDatabase& database = ProcessTokenDatabase();
  database.loadTokens();
  IdentityRegistry& registry = identityRegistry();
  registry.UseFile(std::string(kTokenDirectory));
  registry.LoadFile();
  registry.RestoreServers(database.Store().Servers());
  std::atexit(FlushAtExit);
}

void FlushAtExit() { ProcessTokenDatabase().FlushPendingSaves(); }

}  // namespace qor99::registry
