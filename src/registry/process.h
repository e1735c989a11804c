// The process's identity registry and token database.
//
// Both exist once per process and live until it ends (they are never
// destroyed, so threads still running at exit can use them). `Initialize`
// runs at start-up in every mode, before the entry point parses the command
// line: it makes the directories "data" and "data/qor99" private when they
// exist and are open to group or others (a line on the console; a directory
// that cannot be changed ends the program with status 1 and a line naming
// the fix), reads the token database from data/qor99/tokens.json, then the
// registry's own entries from data/qor99/registry.json, and enters every
// server of the token database into the registry (with their console lines).
//
// Thread-safe; `Initialize` is meant to run once, on the main thread.
#pragma once

#include "registry/identity_registry.h"
#include "registry/token_database.h"

namespace qor99::registry {

IdentityRegistry& identityRegistry();
TokenDatabase& ProcessTokenDatabase();

// Creates both and loads the token database; a normal exit then writes a
// pending heartbeat save.
void Initialize();

// Writes a pending heartbeat save of the process's token database; for the
// ways out of the process that skip normal exit (the interrupt handling).
void FlushAtExit();

}  // namespace qor99::registry
