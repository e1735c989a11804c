// The service's metrics page: GET /metrics (behind the access token, like
// every guarded route) in the Prometheus text format, for a Prometheus
// server to scrape (docs/deploy.md shows a configuration).
//
// What it shows, every name starting with "qor99_": replies by route and
// status and a latency histogram per group of routes (http/metrics.h), TLS
// handshakes, open and idle connections, the worker pool's queue, busy
// workers and refusals, pending sign-ins and registrations, sign-in
// callbacks by outcome, and the token database's size and saves. Labels name
// routes (the route table's patterns, never request paths), groups, statuses
// and outcomes only: never a user, code, token or address.
//
// Thread safety: the functions are pure; the page reads counters that are
// safe to read while requests run.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/router.h"

namespace qor99::web {

// The route name of replies sent by a redirect of the router.
inline constexpr std::string_view kRedirectRoute = "(redirect)";

// Each route pattern (and the names of replies no route answered) with the
// group its latency counts in: "health", "metrics", "static", "page",
// "proof" (the proof-based generation API), "secret" (the older endpoints
// that take the secret and stretch it), "signin", "enrolment", "registry"
// and "other".
std::vector<std::pair<std::string, std::string>> MetricsRoutes(
    const std::vector<std::string>& patterns);

// The route name a reply counts under: the matched pattern, kRedirectRoute,
// or empty (no route).
std::string_view MetricsRouteName(const http::Router::Route& route);

}  // namespace qor99::web
