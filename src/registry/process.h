// The process's identity registry and token database.
//
// Both exist once per process and live until it ends (they are never
// destroyed, so threads still running at exit can use them). Only the web
// service needs them: its start-up calls `Initialize` with the directory of
// the database (data/qor99 under --data-dir), which makes that directory and
// its parent private when they exist and are open to group or others (a line
// on the console; a directory that cannot be changed ends the program with
// status 1 and a line naming the fix), reads tokens.json there, then the
// registry's own entries from registry.json beside it, and enters every
// server of the token database into the registry (with their console lines).
// The command line never loads them. With a `shared` token store (the shared
// database) the token database keeps its records there instead of in memory
// and tokens.json, which is then neither read nor written; with a
// `shared_registry` store the registry keeps every entry there instead, and
// neither registry.json nor the token database is read into it.
//
// Thread-safe; `Initialize` is meant to run once, on the main thread, before
// anything uses the database.
#pragma once

#include <string>

#include "registry/identity_registry.h"
#include "registry/token_database.h"

namespace qor99::registry {

IdentityRegistry& identityRegistry();

// The database `Initialize` loaded; without `Initialize`, an empty one in the
// default directory that nothing has read (for tests of the service).
TokenDatabase& ProcessTokenDatabase();

// Creates the registry and the database in `directory` and loads the
// database; a normal exit then writes a pending heartbeat save.
void Initialize(const std::string& directory = std::string(kTokenDirectory),
                std::unique_ptr<TokenStore> shared = nullptr,
                std::unique_ptr<RegistryStore> shared_registry = nullptr);

// Writes a pending heartbeat save of the process's token database, if there
// is one; for the ways out of the process that skip normal exit (the
// interrupt handling).
void FlushAtExit();

}  // namespace qor99::registry
