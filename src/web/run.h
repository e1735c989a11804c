// The web path of the program: everything between the parsed options and a
// serving `Server`.
//
// In order: the interrupt handling, the data directory (--data-dir) and the
// token database in it, the audit logger, the periodic word-list
// re-verification, the `Server` with its configuration, a fresh access token
// and the public base URL, and `Start`, which binds the listen address and
// only then prints the start-up lines: the access URLs, the paths of the audit
// log, the token database and the identity files, and the token. Runs once,
// on the main thread.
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
// directory ("❌ --data-dir ...") and a failing listener (one red line,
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
// http(s)://<first local IPv4>:9990 when there is one besides 127.0.0.1 ("🌐
// Auto-detected external URL: ..."); otherwise empty, without a line.
std::string ChooseBaseURL(const Options& options,
                          const std::function<Result<std::string>()>& local_ip);

}  // namespace qor99::web
