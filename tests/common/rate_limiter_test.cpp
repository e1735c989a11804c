#include "common/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qor99 {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, EachClientHasItsOwnBucketThatRefills) {
  RateLimiter limiter({.capacity = 3, .per_second = 0.5, .max_clients = 100});
  RateLimiter::Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Take("a", t0)) << i;
  EXPECT_FALSE(limiter.Take("a", t0));
  EXPECT_FALSE(limiter.Has("a", t0 + 1s));
  EXPECT_TRUE(limiter.Take("b", t0));  // another client is not held back
  EXPECT_TRUE(limiter.Has("a", t0 + 2s));
  EXPECT_TRUE(limiter.Take("a", t0 + 2s));
  EXPECT_FALSE(limiter.Take("a", t0 + 2s));
  // A long pause refills to the capacity, not beyond.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Take("a", t0 + 1h)) << i;
  EXPECT_FALSE(limiter.Take("a", t0 + 1h));
}

TEST(RateLimiter, FullBucketsAreForgottenAndStrangersPassWhenFull) {
  RateLimiter limiter({.capacity = 2, .per_second = 1, .max_clients = 3});
  RateLimiter::Clock::time_point t0{};
  for (const char* client : {"a", "b", "c"}) EXPECT_TRUE(limiter.Take(client, t0));
  EXPECT_EQ(limiter.Clients(), 3u);
  // Full of active clients: a stranger passes without a bucket.
  EXPECT_TRUE(limiter.Take("d", t0));
  EXPECT_EQ(limiter.Clients(), 3u);
  // Once the others have refilled, they are forgotten and room is made.
  EXPECT_TRUE(limiter.Take("e", t0 + 10s));
  EXPECT_EQ(limiter.Clients(), 1u);
}

}  // namespace
}  // namespace qor99
