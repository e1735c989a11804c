// The metrics page of `Server` and the route groups of its latencies.
#include "web/metrics.h"

#include <array>

#include "common/prometheus.h"
#include "common/settings.h"
#include "http/listener.h"
#include "registry/process.h"
#include "web/handler.h"
#include "web/server.h"

namespace qor99::web {
namespace {

constexpr std::string_view kPrefix = "qor99_";
constexpr const char* kMethodNotAllowed = "Method not allowed";

// One line of the table that maps route patterns to latency groups. Order matters:
// "/api/server/generate" has to come before "/api/server/", or it would count as "enrolment"
// instead of "secret".
struct GroupRule {
  std::string_view pattern;  // a whole pattern, or a prefix when it ends in "/"
  std::string_view group;
};

// The first rule that matches a pattern names its group.
constexpr std::array<GroupRule, 17> kGroups = {{
    {"/health", "health"},
    {"/metrics", "metrics"},
    {"/static/", "static"},
    {"/", "page"},
    {"/api/generate-with-proof", "proof"},
    {"/api/get-base-mnemonic-with-proof", "proof"},
    {"/api/identity/from-mnemonic", "proof"},
    {"/api/server/generate", "secret"},
    {"/verify/", "signin"},
    {"/api/auth/", "signin"},
    {"/register-server", "enrolment"},
    {"/register-identity", "enrolment"},
    {"/api/identity/register", "enrolment"},
    {"/api/server/", "enrolment"},
    {"/api/identity/", "registry"},
    {"/api/user/", "registry"},
    {"/api/", "secret"},
}};

std::string_view groupOf(std::string_view pattern) {
  for (const GroupRule& rule : kGroups) {
    // The size test keeps "/" an exact match; as a prefix it would claim every later pattern for
    // "page". "/verify/" does act as a prefix, so "/verify/x" falls in "signin", while "/health"
    // matches only itself.
    bool prefix = rule.pattern.size() > 1 && rule.pattern.ends_with('/');
    if (pattern == rule.pattern || (prefix && pattern.starts_with(rule.pattern))) return rule.group;
  }
  // "/api/identity" and "/api/generate" (no slash) are older secret endpoints.
  if (pattern.starts_with("/api/")) return "secret";
  return "other";
}

using Label = std::pair<std::string_view, std::string_view>;

void gauge(prometheus::TextWriter& out, std::string_view name, std::string_view help,
           uint64_t value) {
  // The name "workers_busy" becomes "qor99_workers_busy". The family header has to come before its
  // samples in the text format.
  const std::string full = std::string(kPrefix) + std::string(name);
  out.Family(full, "gauge", help);
  out.Sample(full, {}, value);
}

// A counter family with one sample per value of `label`.
void counters(prometheus::TextWriter& out, std::string_view name, std::string_view help,
              std::string_view label,
              std::initializer_list<std::pair<std::string_view, uint64_t>> values) {
  const std::string full = std::string(kPrefix) + std::string(name);
  out.Family(full, "counter", help);
  // The family is declared once and then gets one sample per pair, so the values differ only in
  // their label.
  for (const auto& [value, count] : values) {
    const Label labels[] = {{label, value}};
    out.Sample(full, labels, count);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> MetricsRoutes(
    const std::vector<std::string>& patterns) {
  std::vector<std::pair<std::string, std::string>> routes;
  for (const std::string& pattern : patterns) routes.emplace_back(pattern, groupOf(pattern));
  // Replies that no handler's pattern answered still need a group, so these two names are added
  // after the real patterns. The first is the name MetricsRouteName gives a redirect.
  routes.emplace_back(kRedirectRoute, "other");
  routes.emplace_back(http::RequestMetrics::kUnrouted, "other");
  return routes;
}

std::string_view MetricsRouteName(const http::Router::Route& route) {
  // A handler takes precedence over a redirect, and a route with neither yields the empty name.
  // The result is a view, not a copy of the pattern.
  if (route.handler != nullptr) return route.pattern;
  if (!route.redirect.empty()) return kRedirectRoute;
  return {};
}

void Server::handleMetrics(const Request& request, Response& response) const {
  // HEAD takes the same path as GET, and other methods get 405. The sources below are read one
  // after another, so the page is not a snapshot of a single moment.
  if (request.http.method != "GET" && request.http.method != "HEAD")
    return SendPlainTextError(response, kMethodNotAllowed, 405);
  prometheus::TextWriter out;
  {
    const std::string info = std::string(kPrefix) + "build_info";
    out.Family(info, "gauge", "The running version.");
    // The value is a constant 1; the information is in the label, which queries can join to other
    // series.
    const Label labels[] = {{"version", kVersion}};
    out.Sample(info, labels, uint64_t{1});
  }
  request_metrics_->Write(out, kPrefix);
  {
    // The lock is held across the test and both calls, so code that changes the pointer under this
    // mutex cannot do so in between. Without a listener the two families are left out rather than
    // shown as 0.
    std::lock_guard lock(listener_mutex_);
    if (listener_ != nullptr) {
      gauge(out, "connections_open", "Connections open now.", listener_->OpenConnections());
      gauge(out, "connections_idle", "Open connections waiting idle for a request.",
            listener_->IdleConnections());
    }
  }
  gauge(out, "worker_queue_length", "Jobs waiting for a worker.", workers_.Waiting());
  gauge(out, "workers_busy", "Workers running a job.", workers_.Running());
  // Read once, so that the three samples below come from the same call.
  const http::WorkerPool::Totals refused = workers_.Refusals();
  counters(
      out, "worker_refusals_total",
      "Jobs the worker pool refused (busy: no room or waited too long; abandoned: the "
      "client had gone) and jobs that ran past their deadline (overdue).",
      "reason",
      {{"busy", refused.busy}, {"abandoned", refused.abandoned}, {"overdue", refused.overdue}});
  gauge(out, "signins_pending", "Sign-ins waiting for their approval.",
        signin_.Flow().Store().Size());
  gauge(out, "registrations_pending", "Server registrations waiting to be completed.",
        enrolment_->Flow().Store().Size());
  const SignInAPI::CallbackCounts callbacks = signin_.Callbacks();
  counters(out, "signin_callbacks_total", "Callbacks to ZELK servers, by outcome.", "outcome",
           {{"delivered", callbacks.delivered}, {"failed", callbacks.failed}});
  const registry::TokenDatabase::Statistics tokens = registry::ProcessTokenDatabase().Stats();
  gauge(out, "token_database_servers", "Servers in the token database.", tokens.servers);
  gauge(out, "token_database_bootstrap_tokens", "Bootstrap tokens in the token database.",
        tokens.tokens);
  // Relies on saves counting the failed ones too: 12 saves with 2 failures show as 10 written and
  // 2 failed.
  counters(out, "token_database_saves_total", "Saves of the token file, by outcome.", "outcome",
           {{"written", tokens.saves - tokens.failed_saves}, {"failed", tokens.failed_saves}});
  {
    // Written out by hand because the helpers above take whole uint64_t values, which would cut
    // off fractions of a second.
    const std::string total = std::string(kPrefix) + "token_database_save_seconds_total";
    out.Family(total, "counter", "Time spent saving the token file.");
    out.Sample(total, {}, tokens.save_seconds);
    const std::string last = std::string(kPrefix) + "token_database_last_save_seconds";
    out.Family(last, "gauge", "Time the latest save of the token file took.");
    out.Sample(last, {}, tokens.last_save_seconds);
  }
  response.status = 200;
  response.SetContent(out.Text(), prometheus::kContentType);
}

}  // namespace qor99::web
