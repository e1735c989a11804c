// What the web path of the program needs from the command line.
//
// A plain value: the command line (cli/invocation.h) fills it, the web-mode
// start-up (web/run.h) reads it. It depends on nothing but the standard
// library, so that the command line can build it without the web service.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qor99::web {

// The web values of the command line.
struct Options {
  std::string mode = "internal";      // --web: "external" when given so, else "internal"
  bool trust_proxy = false;           // --trust-proxy
  bool dev = false;                   // --dev: serve the front end from disk
  std::string external_url;           // --external-url, may be empty
  std::optional<std::string> listen;  // --listen, only when non-empty
  // --verify-interval; not checked by the command line (the web start-up
  // refuses one that is not positive).
  std::chrono::nanoseconds verify_interval = std::chrono::hours(1);
  // --tls-cert and --tls-key: both set or both empty (the command line checks).
  std::string tls_cert;
  std::string tls_key;
  // --data-dir: the directory under which the audit log (log/qor99/audit.log),
  // the token database (data/qor99/tokens.json) and the identity files
  // (data/identities) live; empty for the working directory.
  std::string data_dir;
};

}  // namespace qor99::web
