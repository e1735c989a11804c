// How the web service listens: the configuration record and the choice of the
// listen address.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace qor99::web {

class TLSContext;

inline constexpr int kDefaultPort = 9990;
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr const char* kModeInternal = "internal";
inline constexpr const char* kModeExternal = "external";
// The largest request body the service reads.
inline constexpr size_t kMaxRequestBody = 1 << 20;

// The bounds a public-facing server keeps against slow, idle, oversized and
// too many connections, and for the CPU-heavy work of its handlers. The
// defaults are the service's; tests shorten the time-outs.
struct ConnectionLimits {
  // One deadline for reading a whole request (line, headers and body), from
  // its first byte (from the accept for a connection's first request).
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // Writing one reply.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Waiting for the next request on a keep-alive connection.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // Reading what a client still sends after a reply that closes its
  // connection, so that the reply is not lost to a reset.
  std::chrono::milliseconds linger_timeout = std::chrono::seconds(2);
  size_t header_bytes = 16 * 1024;      // request line plus headers; beyond: 431, then close
  size_t header_fields = 100;           // beyond: 431, then close
  size_t body_bytes = kMaxRequestBody;  // beyond: 413, then close
  size_t connections = 10000;           // open connections in all; beyond: closed at once
  size_t connections_per_address = 256;
  size_t io_threads = 0;  // threads serving connections; 0 means one per core
  // The worker pool for CPU-heavy handlers (worker_pool.h).
  size_t workers = 0;  // 0 means one per core
  size_t max_waiting = 32;
  std::chrono::milliseconds max_wait = std::chrono::seconds(60);
};

// A plain value, copied into the `Server`.
struct ServerConfig {
  int port = kDefaultPort;           // TCP port; no option changes it
  std::string host = kDefaultHost;   // host used in internal mode
  std::string mode = kModeInternal;  // "internal" or "external"
  bool trust_proxy = false;          // --trust-proxy: behind a reverse proxy on this host
  std::string custom_addr;           // --listen: explicit "host:port", used unchanged
  std::string external_url;          // --external-url: public URL when reached through a proxy
  ConnectionLimits limits;           // no option changes them
  // --tls-cert and --tls-key, loaded (tls.h): HTTPS instead of plain HTTP.
  std::shared_ptr<TLSContext> tls;
};

// The "host:port" to listen on, printing on standard output which rule chose
// it: --listen wins over external mode ("0.0.0.0:<port>"), which wins over
// --trust-proxy ("127.0.0.1:<port>"); otherwise "<host>:<port>". A port of 0
// is replaced by 9990 (with a warning line).
std::string getListenAddress(const ServerConfig& config);

}  // namespace qor99::web
