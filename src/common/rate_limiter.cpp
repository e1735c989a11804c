#include "common/rate_limiter.h"

#include <algorithm>

namespace qor99 {

double RateLimiter::tokensAt(const Bucket& bucket, Clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - bucket.at).count();
  return std::min(limits_.capacity, bucket.tokens + std::max(0.0, elapsed) * limits_.per_second);
}

void RateLimiter::forgetRefilled(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it = tokensAt(it->second, now) >= limits_.capacity ? buckets_.erase(it) : std::next(it);
  }
}

bool RateLimiter::Take(std::string_view client, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(client);
  if (found == buckets_.end()) {
    if (limits_.capacity < 1) return false;
    if (buckets_.size() >= limits_.max_clients) {
      // A sweep walks every bucket: at most one a second.
      if (now - last_sweep_ >= std::chrono::seconds(1)) {
        last_sweep_ = now;
        forgetRefilled(now);
      }
      if (buckets_.size() >= limits_.max_clients) return true;  // see the header
    }
    buckets_.emplace(std::string(client), Bucket{limits_.capacity - 1, now});
    return true;
  }
  double tokens = tokensAt(found->second, now);
  if (tokens < 1) return false;
  found->second = Bucket{tokens - 1, now};
  return true;
}

bool RateLimiter::Has(std::string_view client, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(client);
  if (found == buckets_.end()) return limits_.capacity >= 1;
  return tokensAt(found->second, now) >= 1;
}

size_t RateLimiter::Clients() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace qor99
