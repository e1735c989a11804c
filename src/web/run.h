// The web path of the program: everything between the parsed options and a
// serving `Server`.
//
// In order: the interrupt handling, the data directory (--data-dir) with its
// log and identity directories made private (a directory open to group or
// others is changed to 0700, or the start ends with a line naming the fix),
// the token database and registry in it (registry/process.h) with its
// maximum of servers, the audit logger, the periodic word-list
// re-verification, the `Server` with its configuration, the access token
// (fresh, or kept in --token-file, see token_file.h) and the public base URL,
// the periodic removal of abandoned server registrations, and `Start`, which
// binds the listen address and only then prints the start-up lines: the
// access URLs, the paths of the audit log, the token database and the
// identity files, and the token. Runs once, on the main thread.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "common/debug_sink.h"
#include "common/embedded.h"
#include "common/error.h"
#include "web/options.h"

namespace qor99::web {

// Starts the service and serves until the process ends (returning only if the
// server is stopped). A non-positive verify interval is refused first: a line
// on standard error and exit status 2. A TLS certificate and key that cannot
// be used (unreadable, malformed, not a pair, a key open to others) are
// fatal: "❌ Cannot serve HTTPS: ..." and status 1. A failing random source is fatal
// ("❌ Failed to generate token: ..."), and so are a --data-dir that is no
// directory ("❌ --data-dir ..."), a token file that cannot be used ("❌ token
// file ...", token_file.h), a directory that cannot be made private ("❌
// Cannot keep the data private: ...") and a failing listener (one red line,
// status 1).
// Identities are tagged with the generation mode `mode` ("qor99" or "bip39");
// the diagnostic lines of --debug go to `debug` (none when it is empty).
void Run(const Options& options, std::string_view mode, DebugSink debug,
         std::span<const EmbeddedFile> frontend);

// This host's first non-loopback IPv4 address, or "127.0.0.1" when it has none.
// Fails only when the interfaces cannot be listed.
Result<std::string> getLocalIP();

// The public base URL of the run, logging how it was chosen: --external-url
// when given ("🌐 Using external URL: ..."); otherwise in external mode
// http(s)://<first local IPv4>:<port> (`port`: the one the service listens on)
// when there is one besides 127.0.0.1 ("🌐 Auto-detected external URL: ...");
// otherwise empty, without a line.
std::string ChooseBaseURL(const Options& options, int port,
                          const std::function<Result<std::string>()>& local_ip);

}  // namespace qor99::web
