// The bounds a public-facing HTTP server keeps against slow, idle, oversized
// and too many connections, and for the CPU-heavy work of its handlers.
//
// A plain value: the defaults are the ones a service on the open network
// wants; tests shorten the time-outs. The listener (listener.h) applies the
// connection bounds, the worker pool (worker_pool.h) the last three.
#pragma once

#include <chrono>
#include <cstddef>

namespace qor99::http {

// The largest request body read by default.
inline constexpr size_t kMaxRequestBody = 1 << 20;

struct ConnectionLimits {
  // One deadline for reading a whole request (line, headers and body), from
  // its first byte (from the accept for a connection's first request).
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // Writing one reply.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Waiting for the next request on a keep-alive connection.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // The same while more than 3/4 of `connections` are open.
  std::chrono::milliseconds idle_timeout_under_pressure = std::chrono::seconds(5);
  // Reading what a client still sends after a reply that closes its
  // connection, so that the reply is not lost to a reset.
  std::chrono::milliseconds linger_timeout = std::chrono::seconds(2);
  size_t header_bytes = 16 * 1024;      // request line plus headers; beyond: 431, then close
  size_t header_fields = 100;           // beyond: 431, then close
  size_t body_bytes = kMaxRequestBody;  // beyond: 413, then close
  // Open connections in all; beyond: the longest-idle one is closed to make
  // room, or the new one at once when none is idle.
  size_t connections = 10000;
  size_t connections_per_address = 256;  // beyond: closed at once
  size_t io_threads = 0;                 // threads serving connections; 0 means one per core
  // The worker pool for CPU-heavy handlers (worker_pool.h).
  size_t workers = 0;        // 0 means one per core
  size_t max_waiting = 256;  // the full share of 64 clients (worker_pool.h)
  std::chrono::milliseconds max_wait = std::chrono::seconds(60);
  // Jobs of one client waiting at once; the pool takes clients in turn.
  size_t max_waiting_per_client = 4;
};

}  // namespace qor99::http
