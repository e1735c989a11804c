// An HTTP/1.1 listener: a listening socket, a thread that accepts, a few
// I/O threads and the connections they serve.
//
// Every connection is a small object running as a chain of asynchronous steps
// (wait for bytes, read the header, read the body, hand the request to the
// `Dispatcher`, write the reply) on one I/O thread: each I/O thread runs an
// `io_context` of its own, and new connections go to them in turn, so a
// connection's steps need no strand. No thread waits on a socket, so an idle
// or slow client costs a timer and a few hundred bytes, not a thread. The
// bounds of `ConnectionLimits` apply to every connection:
//   - one deadline for reading a whole request (30 s), counted from the first
//     byte of the request (from the accept for a connection's first request);
//     120 s of idle waiting between keep-alive requests, 5 s while more than
//     3/4 of the connection cap is open; 30 s for writing a reply. A
//     connection that runs out of time is closed without a reply.
//   - at most 16 KiB of request line and headers and 100 header fields: 431
//     "431 Request Header Fields Too Large", then close;
//   - at most 1 MiB of body: 413 {"error":"Request too large"}, then close;
//   - a malformed request: 400 "400 Bad Request", then close;
//   - at most 256 open connections from one client address: beyond that a
//     new connection is closed at once. A trusted proxy (proxies.h) is no
//     client: its connections count only in the total;
//   - at most 10 000 open connections in all: at the cap, the longest-idle
//     connection (waiting for the first byte of a request, holding no request
//     or deferred reply) is closed to admit a new one, which is admitted at
//     once: the count exceeds the cap by the closes in flight. A connection
//     busy with a request or a deferred reply is never closed for another;
//     when none is idle, the new connection is closed at once
//     (connection_counts.h has the details). The listener raises the
//     process's soft limit on open files to the cap plus 256 if the hard
//     limit allows, and otherwise lowers the cap to the limit less 256, so
//     that the cap, not a lack of descriptors, decides.
// Closing after a reply first waits briefly for what the client still sends,
// so the reply is not lost to a connection reset.
//
// A request from a trusted proxy carries the client address the proxy
// forwarded (`HTTPRequest::forwarded_for`, read by `ClientAddress`).
//
// While a reply is deferred (see request.h) the connection watches its socket
// and tells the reply channel when the client closes.
//
// With a TLS context every connection speaks HTTPS (tls.h): the handshake
// counts against the first request's read deadline, and a client that fails
// it (plain HTTP to this port, say) is closed without a reply or a log line.
// The handlers see no difference.
//
// Memory: a connection waiting for a request costs about 3 kB, 17 kB over
// TLS (tls.h). The state the reactor keeps for every socket (about 180
// bytes, kept by Asio for reuse) is made at start for as many connections
// as the cap allows, all together (1.8 MB for 10 000), so that none of it
// later sits among the memory connections freed. When the open connections
// fall to half their peak (of at least 128), the accepting thread gives
// freed memory back to the system (`malloc_trim`), at most every 10 s.
//
// Thread safety: `Stop` may be called from any thread; the rest from the
// thread that owns the listener.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "http/limits.h"
#include "http/proxies.h"
#include "http/request.h"

namespace qor99::http {

class RequestMetrics;
class TLSContext;

class Listener {
 public:
  // `dispatcher` (and `metrics`, when given) must outlive the listener. With
  // `tls`, connections speak HTTPS. `metrics` counts every reply and TLS
  // handshake.
  Listener(const Dispatcher& dispatcher, const ConnectionLimits& limits,
           std::shared_ptr<TLSContext> tls = nullptr, TrustedProxies proxies = {},
           RequestMetrics* metrics = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on `host` (an address or a name) and `port` (0: any free
  // port). Returns the bound port. Fails with "bind: <cause>" or the
  // resolver's error.
  Result<int> Bind(const std::string& host, int port);

  // Serves on the I/O threads until `Stop`.
  void Run();

  // Stops accepting and ends `Run`; open connections are dropped.
  void Stop();

  // Connections open now, and of them those waiting idle for a request.
  size_t OpenConnections() const;
  size_t IdleConnections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qor99::http
