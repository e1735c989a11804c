// How the web service listens: the configuration record and the choice of the
// listen address.
#pragma once

#include <memory>
#include <string>

#include "http/limits.h"
#include "http/proxies.h"

namespace qor99::http {
class TLSContext;
}  // namespace qor99::http

namespace qor99::web {

inline constexpr int kDefaultPort = 9990;
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr const char* kModeInternal = "internal";
inline constexpr const char* kModeExternal = "external";
// A plain value, copied into the `Server`.
struct ServerConfig {
  int port = kDefaultPort;               // TCP port; no option changes it
  std::string host = kDefaultHost;       // host used in internal mode
  std::string mode = kModeInternal;      // "internal" or "external"
  bool trust_proxy = false;              // --trust-proxy: behind a reverse proxy
  http::TrustedProxies trusted_proxies;  // --trust-proxy: whose forwarding headers are read
  std::string custom_addr;               // --listen: explicit "host:port", used unchanged
  std::string external_url;              // --external-url: public URL when reached through a proxy
  http::ConnectionLimits limits;         // no option changes them
  // --tls-cert and --tls-key, loaded (tls.h): HTTPS instead of plain HTTP.
  std::shared_ptr<http::TLSContext> tls;
};

// The "host:port" to listen on, printing on standard output which rule chose
// it: --listen wins over external mode ("0.0.0.0:<port>"), which wins over
// --trust-proxy ("127.0.0.1:<port>"); otherwise "<host>:<port>". A port of 0
// is replaced by 9990 (with a warning line).
std::string getListenAddress(const ServerConfig& config);

}  // namespace qor99::web
