/*
 * Feeds replies and handshakes to one RequestMetrics, writes it out as Prometheus text and looks
 * for exact series lines in it. Requests are counted by route and status, while durations are
 * collected by group, so several routes can share one histogram.
 */
#include "http/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qor99::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(RequestMetrics, RepliesCountByRouteStatusAndGroup) {
  // Both /api routes belong to the group api, so their replies of 2 ms, 3 s and 1 ms land in one
  // histogram.
  RequestMetrics metrics({{"/health", "health"}, {"/api/x", "api"}, {"/api/y", "api"}});
  metrics.Replied("/health", 200, 50us);
  metrics.Replied("/health", 200, 50us);
  metrics.Replied("/api/x", 503, 2ms);
  metrics.Replied("/api/y", 200, 3s);
  // Unknown routes and no route count together; statuses outside 100-599 at the edges.
  metrics.Replied("", 400, 0ns);
  // A route that was not registered is counted as (none), which keeps text chosen by a client out
  // of the labels; the check for alice below depends on it.
  metrics.Replied("/not/a/route?user=alice", 431, 0ns);
  // Status 42 is below the range and is counted as 100.
  metrics.Replied("/api/x", 42, 1ms);
  metrics.Handshake(true);
  metrics.Handshake(false);
  metrics.Handshake(false);

  prometheus::TextWriter out;
  metrics.Write(out, "p_");
  const std::string& text = out.Text();
  // Buckets are cumulative and include their bound: for api, 0.001 holds the 1 ms reply, 0.0025
  // adds the 2 ms one, and the 3 s one is still absent at 2.5 but present at 10. The sum is 0.001
  // + 0.002 + 3 = 3.003 seconds.
  for (const char* line : {
           "p_http_requests_total{route=\"/health\",status=\"200\"} 2\n",
           "p_http_requests_total{route=\"/api/x\",status=\"503\"} 1\n",
           "p_http_requests_total{route=\"/api/x\",status=\"100\"} 1\n",
           "p_http_requests_total{route=\"/api/y\",status=\"200\"} 1\n",
           "p_http_requests_total{route=\"(none)\",status=\"400\"} 1\n",
           "p_http_requests_total{route=\"(none)\",status=\"431\"} 1\n",
           "p_http_request_duration_seconds_bucket{group=\"health\",le=\"0.0001\"} 2\n",
           "p_http_request_duration_seconds_bucket{group=\"api\",le=\"0.001\"} 1\n",
           "p_http_request_duration_seconds_bucket{group=\"api\",le=\"0.0025\"} 2\n",
           "p_http_request_duration_seconds_bucket{group=\"api\",le=\"2.5\"} 2\n",
           "p_http_request_duration_seconds_bucket{group=\"api\",le=\"10\"} 3\n",
           "p_http_request_duration_seconds_count{group=\"api\"} 3\n",
           "p_http_request_duration_seconds_sum{group=\"api\"} 3.003\n",
           "p_http_request_duration_seconds_count{group=\"(none)\"} 2\n",
           "p_tls_handshakes_total{outcome=\"completed\"} 1\n",
           "p_tls_handshakes_total{outcome=\"failed\"} 2\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, Not(HasSubstr("alice")));
  // Statuses never seen have no series.
  EXPECT_THAT(text, Not(HasSubstr("route=\"/health\",status=\"404\"")));
}

}  // namespace
}  // namespace qor99::http
