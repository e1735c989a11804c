// The process's identity registry and token database.
//
// Both exist once per process and live until it ends (they are never
// destroyed, so threads still running at exit can use them). `Initialize`
// runs at start-up in every mode, before the entry point parses the command
// line: it creates the registry and reads the token database from
// data/qor99/tokens.json (with its console lines).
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
