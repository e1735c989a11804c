// The access token kept in a file (--token-file), so that operators read it
// from a file only the service writes rather than from its console.
//
// When the file exists it must be a regular file (not a link, a FIFO or a
// directory; it is opened without waiting), private to its owner (no mode bit
// for group or others) and hold one token: 64 lower-case hex digits, with at
// most one line feed after them; that token is the run's. When it does not
// exist, a fresh token is made (`GenerateToken`) and written there, with a
// line feed, mode 0600, replacing the file atomically; its directory must
// exist. The token travels in wiping storage only.
//
// Failures (the web start-up prints them after "❌ " and ends with status 1):
//   "token file <path> is open to group or others (mode 0644); make it
//    private: chmod 600 <path>"
//   "token file <path> does not hold an access token (64 lower-case hex digits)"
//   "cannot read the token file: <cause>", "cannot write the token file:
//   <cause>", "failed to generate token: <cause>".
//
// Thread-safe (no state).
#pragma once

#include <string>

#include "common/error.h"
#include "common/secure.h"

namespace qor99::web {

// The token of `path` as described above, and whether it was made now.
struct TokenFromFile {
  SecureString token;
  bool created = false;
};
Result<TokenFromFile> ReadOrCreateTokenFile(const std::string& path);

}  // namespace qor99::web
