// Token buckets keyed by client: how often each client may do something.
//
// Every client has a bucket of `capacity` tokens that refills at `per_second`
// tokens a second; an action takes one token, and a client with an empty
// bucket is refused until it refills. A client's first action finds a full
// bucket. Buckets that have refilled completely are forgotten, so the map
// holds only clients active lately; past `max_clients` of them a new client is
// admitted without a bucket (the limits that bound memory are elsewhere:
// a rate limiter that refuses strangers when it is full would let many
// addresses lock everyone out).
//
// Time is given by the caller (a steady clock, or a test's own).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qor99 {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    double capacity = 10;
    double per_second = 1;
    size_t max_clients = 100000;
  };

  explicit RateLimiter(Limits limits) : limits_(limits) {}

  // Takes a token of `client` at `now`: true when there was one.
  bool Take(std::string_view client, Clock::time_point now);
  // True when `client` has a token at `now` (takes none).
  bool Has(std::string_view client, Clock::time_point now) const;

  // Clients with a bucket now (for tests and metrics).
  size_t Clients() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  // The bucket's tokens at `now`, refilled up to the capacity.
  double tokensAt(const Bucket& bucket, Clock::time_point now) const;
  // Forgets the buckets that are full again at `now` (with the lock held).
  void forgetRefilled(Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  Clock::time_point last_sweep_{};
};

}  // namespace qor99
