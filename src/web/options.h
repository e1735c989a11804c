// What the web path of the program needs from the command line.
//
// A plain value: the command line (cli/invocation.h) fills it, the web-mode
// start-up (web/run.h) reads it. It depends on nothing but the standard
// library, so that the command line can build it without the web service.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qor99::web {

// What a bare --trust-proxy trusts: a reverse proxy on this host.
inline constexpr const char* kLocalProxies = "127.0.0.1,::1";

// The web values of the command line.
struct Options {
  std::string mode = "internal";  // --web: "external" when given so, else "internal"
  // --trust-proxy: the proxies' addresses or networks, separated by commas
  // (kLocalProxies when given bare); empty: none. Checked by the web start-up.
  std::string trust_proxy;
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
  // --token-file: where the access token is read from, or written to when
  // the file does not exist; empty for a fresh token that lives in memory only.
  std::string token_file;
  // --max-servers: the most server records the token database holds; at
  // least 1 (the command line checks). The default is the token database's
  // own (registry::kDefaultMaxServers; a test keeps the two equal).
  int64_t max_servers = 2000;
  // --database (or QOR99_DATABASE): the shared PostgreSQL database's URI;
  // empty for memory and tokens.json. May hold a password: never printed.
  std::string database;
  // --data-key-file: the data key that seals the database's secret columns.
  std::string data_key_file;
  // --migrate: bring the database's schema up to date and exit.
  bool migrate = false;
  // --import-tokens: copy this tokens.json into the database and exit.
  std::string import_tokens;
};

}  // namespace qor99::web
