// The master secret held by the command-line session.
//
// The session keeps the master secret it read at start for the life of the
// command; an interrupt or termination must wipe it before the process ends.
// Storing and wiping are serialised by one lock (the secret lock), so a signal
// arriving while the secret is being stored wipes either nothing or all of it.
// The secret lives in a SecureString and never leaves this module.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "common/secure.h"

namespace qor99::terminal {

// Takes over the secret (the argument is left empty), wiping any secret stored
// before, under the secret lock.
void StoreMasterSecret(SecureString&& secret);

// Wipes the stored secret, if any, under the secret lock.
void WipeMasterSecret() noexcept;

// Whether a non-empty secret is stored (for checks; the secret itself is never handed out).
bool HasMasterSecret();

}  // namespace qor99::terminal
