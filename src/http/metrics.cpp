/*
 * Counts replies, latencies and TLS handshakes in atomics and writes them out as Prometheus
 * families. The constructor builds the route map and the group list; after that Replied only looks
 * entries up and adds to their atomics, so concurrent callers need no lock. One reply lands in two
 * places: the status counts of its route, and the latency histogram of the group that several
 * routes may share. Write walks both while they may still be changing.
 */
#include "http/metrics.h"

#include <algorithm>

namespace qor99::http {
namespace {

// Relaxed order is enough because each counter stands alone: no reader concludes from one count
// that other memory is ready.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

}  // namespace

RequestMetrics::RequestMetrics(const std::vector<std::pair<std::string, std::string>>& routes) {
  // Finds a group by name or adds it. Groups sit behind unique_ptr, so the pointers given to
  // routes stay valid when the vector grows.
  auto group_named = [this](const std::string& name) {
    for (const auto& group : groups_) {
      if (group->name == name) return group.get();
    }
    groups_.push_back(std::make_unique<Group>());
    groups_.back()->name = name;
    return groups_.back().get();
  };
  for (const auto& [route, group] : routes) routes_[route].group = group_named(group);
  // Replied falls back to this entry without checking that it was found, so it must exist even
  // when the caller did not list it.
  if (!routes_.contains(kUnrouted)) {
    routes_[std::string(kUnrouted)].group = group_named(std::string(kUnrouted));
  }
}

void RequestMetrics::Replied(std::string_view route, int status, std::chrono::nanoseconds latency) {
  auto found = routes_.find(route);
  if (found == routes_.end()) found = routes_.find(kUnrouted);
  const Route& counts = found->second;
  // Keeps the index inside the array: status 200 gives 100, 99 gives 0 and 700 gives 499.
  int index = std::clamp(status, kFirstStatus, kFirstStatus + kStatuses - 1) - kFirstStatus;
  (*counts.statuses)[static_cast<size_t>(index)].fetch_add(1, kRelaxed);

  const double seconds = std::chrono::duration<double>(latency).count();
  // The first bound not below the latency picks the bucket: 0.003 s gives index 5 (bound 0.005),
  // and anything above 60 s gives 16, the extra last bucket.
  size_t bucket =
      static_cast<size_t>(std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) -
                          kLatencyBounds.begin());
  counts.group->buckets[bucket].fetch_add(1, kRelaxed);
  // A negative latency adds zero, since casting it to unsigned would add a huge number.
  counts.group->nanoseconds.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, latency.count())),
                                      kRelaxed);
}

void RequestMetrics::Handshake(bool completed) {
  (completed ? handshakes_completed_ : handshakes_failed_).fetch_add(1, kRelaxed);
}

void RequestMetrics::Write(prometheus::TextWriter& out, std::string_view prefix) const {
  const std::string requests = std::string(prefix) + "http_requests_total";
  out.Family(requests, "counter", "Requests answered, by route and status.");
  for (const auto& [route, counts] : routes_) {
    for (int i = 0; i < kStatuses; ++i) {
      uint64_t count = (*counts.statuses)[static_cast<size_t>(i)].load(kRelaxed);
      if (count == 0) continue;
      const std::string status = std::to_string(kFirstStatus + i);
      const std::pair<std::string_view, std::string_view> labels[] = {{"route", route},
                                                                      {"status", status}};
      out.Sample(requests, labels, count);
    }
  }

  const std::string duration = std::string(prefix) + "http_request_duration_seconds";
  out.Family(duration, "histogram",
             "Time from a request's first byte to its reply, by group of routes.");
  for (const auto& group : groups_) {
    // Buckets and sum are loaded one by one, so a reply counted meanwhile may show in its bucket
    // but not yet in the sum.
    std::array<uint64_t, kLatencyBounds.size() + 1> counts{};
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = group->buckets[i].load(kRelaxed);
    const std::pair<std::string_view, std::string_view> labels[] = {{"group", group->name}};
    out.Histogram(duration, labels, kLatencyBounds, counts,
                  static_cast<double>(group->nanoseconds.load(kRelaxed)) / 1e9);
  }

  const std::string handshakes = std::string(prefix) + "tls_handshakes_total";
  out.Family(handshakes, "counter", "TLS handshakes, by outcome.");
  const std::pair<std::string_view, std::string_view> completed[] = {{"outcome", "completed"}};
  const std::pair<std::string_view, std::string_view> failed[] = {{"outcome", "failed"}};
  out.Sample(handshakes, completed, handshakes_completed_.load(kRelaxed));
  out.Sample(handshakes, failed, handshakes_failed_.load(kRelaxed));
}

}  // namespace qor99::http
