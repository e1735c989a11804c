// Counts of what a listener serves, for a metrics page: replies by route and
// status, a latency histogram per group of routes, and TLS handshakes.
//
// Made once, with every route the dispatcher will name (`Response::route`)
// and the group each belongs to; after that every count is an atomic, so an
// I/O thread pays a few atomic additions per reply and no lock. A reply whose
// route is empty or unknown (a request refused before routing: 400, 413,
// 431) counts under `kUnrouted`. Routes are the dispatcher's patterns, never
// request paths, so the number of series stays bounded and no label carries
// what a client sent.
//
// Latency is the time from the request's first byte to its reply being
// handed to the socket (a deferred reply: when it came back).
//
// Thread safety: `Replied` and `Handshake` may be called from any thread at
// once; `Write` reads without stopping them (each count is read once).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/prometheus.h"

namespace qor99::http {

class RequestMetrics {
 public:
  // The route name of replies no route answered, and its group.
  static constexpr std::string_view kUnrouted = "(none)";
  // The upper bounds of the latency buckets, in seconds.
  static constexpr std::array<double, 16> kLatencyBounds = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
      0.05,   0.1,     0.25,   0.5,   1,      2.5,   10,   60};

  // `routes`: each route's name with the name of its group.
  explicit RequestMetrics(const std::vector<std::pair<std::string, std::string>>& routes);
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // One reply: its route (see above), status and latency.
  void Replied(std::string_view route, int status, std::chrono::nanoseconds latency);
  // One TLS handshake, completed or not.
  void Handshake(bool completed);

  // Appends the families, each metric name starting with `prefix`:
  // <prefix>http_requests_total{route,status}, a counter;
  // <prefix>http_request_duration_seconds{group}, a histogram;
  // <prefix>tls_handshakes_total{outcome="completed"|"failed"}, a counter.
  void Write(prometheus::TextWriter& out, std::string_view prefix) const;

 private:
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;  // 100 to 599; others count as 599

  struct Group {
    std::string name;
    std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets{};
    std::atomic<uint64_t> nanoseconds{0};
  };
  struct Route {
    Group* group = nullptr;
    std::unique_ptr<std::array<std::atomic<uint64_t>, kStatuses>> statuses =
        std::make_unique<std::array<std::atomic<uint64_t>, kStatuses>>();
  };

  std::vector<std::unique_ptr<Group>> groups_;
  std::map<std::string, Route, std::less<>> routes_;
  std::atomic<uint64_t> handshakes_completed_{0};
  std::atomic<uint64_t> handshakes_failed_{0};
};

}  // namespace qor99::http
