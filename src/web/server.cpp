#include "web/server.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/format.h"
#include "http/network.h"
#include "registry/process.h"
#include "signin/rules.h"
#include "web/console.h"
#include "web/handler.h"
#include "web/metrics.h"
#include "web/token.h"

namespace qor99::web {
namespace {

// Longer Host headers are not used for links.
constexpr size_t kMaxLinkHostBytes = 256;

// Path characters that may stand unescaped in a Location header.
bool isPathCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : path) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (isPathCharacter(byte)) {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 0xF]);
    }
  }
  return escaped;
}

std::string escapeHTML(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

// 301 to `path`, keeping the request's query as it was sent.
void redirect(const HTTPRequest& http, std::string_view path, Response& response) {
  std::string location = escapePath(path);
  if (size_t query = http.target.find('?'); query != std::string::npos)
    location += http.target.substr(query);
  response.status = 301;
  response.SetHeader("Location", location);
  if (http.method == "GET" || http.method == "HEAD") {
    response.SetContent("<a href=\"" + escapeHTML(location) + "\">Moved Permanently</a>.\n\n",
                        kHTMLContentType);
  }
}

// The channel of a request served without a connection: keeps the deferred
// reply for the caller that waits for it.
class WaitingChannel : public http::ReplyChannel {
 public:
  void Send(Response response) override {
    std::lock_guard lock(mutex_);
    if (reply_) return;
    reply_.emplace(std::move(response));
    sent_.notify_all();
  }
  bool ClientGone() const override { return false; }
  Response Wait() {
    std::unique_lock lock(mutex_);
    sent_.wait(lock, [this] { return reply_.has_value(); });
    return std::move(*reply_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable sent_;
  std::optional<Response> reply_;
};

}  // namespace

Server::Server(std::span<const EmbeddedFile> frontend, bool dev_mode,
               const audit::Logger* audit_logger, Derivations derivations)
    : frontend_(frontend),
      dev_mode_(dev_mode),
      audit_logger_(audit_logger),
      generation_(std::move(derivations), audit_logger, timers_),
      signin_(
          frontend, dev_mode, std::string(kDevFrontendDirectory), timers_,
          SignInAPI::Service{
              .audit =
                  [audit_logger](const signin::AuditEvent& event) {
                    if (audit_logger != nullptr)
                      audit_logger->LogSystemEvent(event.event, event.message, event.details);
                  },
              .has_valid_token = [this](const HTTPRequest& http) { return hasValidToken(http); },
              .base_url = [this] { return getBaseURL(); },
              .set_request_host = [this](std::string host) { SetRequestHost(std::move(host)); },
              .link_base = [this](const HTTPRequest& http) { return LinkBaseURL(http); },
          },
          SignInAPI::Options{.flow = {.scheme = [this] { return linkScheme(); }}}),
      registry_api_(registry::identityRegistry(), registry::ProcessTokenDatabase(), audit_logger,
                    [this](const HTTPRequest& http) { return hasValidToken(http); }) {
  registerRoutes();
}

Server::~Server() {
  workers_.Stop();
  timers_.Stop();
}

void Server::SetConfig(const ServerConfig& config) {
  config_ = config;
  external_url_ = config.external_url;
  listen_addr_ = getListenAddress(config);
  workers_.SetLimits(
      http::WorkerPool::Limits{.threads = config.limits.workers,
                               .max_waiting = config.limits.max_waiting,
                               .max_wait = config.limits.max_wait,
                               .max_waiting_per_client = config.limits.max_waiting_per_client});
}

void Server::SetToken(std::string_view token) { token_ = SecureString(token); }

void Server::SetBaseURL(std::string url) { base_url_ = std::move(url); }

void Server::SetIdentityDirectory(std::string directory) {
  registry_api_.SetIdentityDirectory(std::move(directory));
}

void Server::registerRoutes() {
  auto own = [this](void (Server::*handler)(const Request&, Response&) const) -> Handler {
    return [this, handler](const Request& request, Response& response) {
      (this->*handler)(request, response);
    };
  };
  auto guard = [this](Handler handler) { return requireToken(std::move(handler)); };

  router_.Handle("/", own(&Server::handleIndex));
  generation_.Register(router_, guard,
                       [this](Handler handler) { return OnWorkers(std::move(handler)); });
  signin_.Register(router_, guard,
                   [this](Handler handler) { return OnWorkers(std::move(handler)); });
  registry_api_.Register(router_, guard,
                         [this](Handler handler) { return OnWorkers(std::move(handler)); });
  enrolment_ = std::make_unique<EnrolmentAPI>(*this, registry::identityRegistry(),
                                              registry::ProcessTokenDatabase());
  // A user registration page belongs to a pending sign-in; a registration
  // that succeeds ends it.
  enrolment_->Flow().SetSignIns(enrol::EnrolmentFlow::SignIns{
      .find = [this](std::string_view code) { return signin_.Flow().Store().Find(code); },
      .take = [this](std::string_view code) { (void)signin_.Flow().Store().Take(code); },
  });
  enrolment_->Register(router_);
  dispatch_on_workers_ = OnWorkers(
      [this](const Request& request, Response& response) { dispatchHere(request, response); });
  router_.Handle("/health", own(&Server::handleHealth));
  router_.Handle("/metrics", guard(own(&Server::handleMetrics)));
  router_.Handle("/static/", own(&Server::handleStatic));
  request_metrics_ = std::make_unique<http::RequestMetrics>(MetricsRoutes(router_.Patterns()));
}

void Server::Dispatch(const Request& request, Response& response) const {
  // Reading a large body takes real CPU, and a database call waits: the
  // whole request goes to a worker. (The approvals run there already, and
  // answer once their callback has ended.)
  const bool waits = database_ != nullptr &&
                     !OnWorkersAlready(request.http.method, request.http.path) &&
                     (NeedsDatabase(request.http.path) || request.http.path == "/health");
  if ((request.body.size() > kInlineBodyBytes || waits) && !http::WorkerPool::OnWorkerThread()) {
    dispatch_on_workers_(request, response);
    // The route is named here too: the reply that comes back later is a
    // response of its own.
    response.route = MetricsRouteName(router_.Resolve(request.http.path));
    return;
  }
  dispatchHere(request, response);
}

void Server::UseDatabase(const SharedDatabase& database) {
  database_ = &database;
  signin_.Flow().UseStore(database.sign_ins);
  enrolment_->Flow().UseStore(database.registrations);
  generation_.UseSessions(database.sessions);
  keepSweeping();
}

void Server::keepSweeping() {
  // A grace beyond the lifetime: the instance that made a sign-in removes it
  // itself at its expiry, unless it has stopped.
  for (const signin::PendingAuth& entry : database_->sign_ins->SweepExpired(kSignInSweepInterval)) {
    if (audit_logger_ != nullptr) {
      audit_logger_->LogSystemEvent("API_AUTH_EXPIRED", "Auth request expired",
                                    "code=" + entry.code + ", user=" + entry.username);
    }
  }
  // Registrations alike: the instance that made one removes it at its
  // expiry (or when its page was not opened in time), unless it has stopped.
  const auto unopened =
      std::chrono::duration_cast<std::chrono::seconds>(enrol::EnrolmentFlow::kUnopenedLifetime);
  for (const std::string& code :
       database_->registrations->SweepExpired(kSignInSweepInterval, unopened)) {
    if (audit_logger_ != nullptr) {
      audit_logger_->LogSystemEvent("SERVER_SETUP_EXPIRED", "Server setup expired code=" + code,
                                    "INFO");
    }
  }
  // Base-mnemonic sessions leave no audit line; readers ignore them once
  // expired, and this removes them.
  (void)database_->sessions->SweepExpired();
  timers_.After(kSignInSweepInterval, [this] { keepSweeping(); });
}

void Server::dispatchHere(const Request& request, Response& response) const {
  if (database_ != nullptr && NeedsDatabase(request.http.path) && !database_->Available())
    return refuseForDatabase(request, response);
  const uint64_t failures = database_ != nullptr ? database_->pool->Failures() : 0;
  Router::Route route = router_.Resolve(request.http.path);
  if (route.handler != nullptr) {
    (*route.handler)(request, response);
  } else if (!route.redirect.empty()) {
    redirect(request.http, route.redirect, response);
  } else {
    SendPlainTextError(response, "404 page not found", 404);
  }
  // The database went away while the request ran: what the handler made of
  // the stores' empty answers is not the truth, and nothing it did was
  // acknowledged.
  if (database_ != nullptr && NeedsDatabase(request.http.path) && !response.Deferred() &&
      database_->pool->Failures() != failures) {
    refuseForDatabase(request, response);
  }
  response.route = MetricsRouteName(route);
}

void Server::refuseForDatabase(const Request& request, Response& response) const {
  if (audit_logger_ != nullptr) {
    audit_logger_->LogSystemEvent("DATABASE_UNAVAILABLE", "Request refused: database unreachable",
                                  "path=" + std::string(request.http.path));
  }
  response = Response();
  SendAPIError(response, kDatabaseUnavailable, 503);
}

void Server::Handle(const HTTPRequest& http, std::string_view body, Response& response) const {
  auto channel = std::make_shared<WaitingChannel>();
  Dispatch(Request{http, body, channel}, response);
  if (response.Deferred()) response = channel->Wait();
}

std::string Server::getBaseURL() const {
  if (!external_url_.empty()) return external_url_;
  if (!base_url_.empty()) return base_url_;
  if (std::string host = RequestHost(); !host.empty()) {
    if (host.starts_with("http://") || host.starts_with("https://")) return host;
    return std::string(Scheme()) + "://" + host;
  }
  if (config_.mode == kModeExternal) {
    for (const std::string& address : getLocalIPs()) {
      if (address != "127.0.0.1" && address != "::1")
        return Sprintf("%s://%s:%d", Scheme(), address.c_str(), config_.port);
    }
  }
  return Sprintf("%s://127.0.0.1:%d", Scheme(), config_.port);
}

std::string Server::LinkBaseURL(const HTTPRequest& http) const {
  if (!external_url_.empty()) return external_url_;
  const std::string host = http.GetHeaderValue("Host");
  if (!host.empty() && host.size() <= kMaxLinkHostBytes && signin::IsValidServerAddress(host)) {
    return std::string(Scheme()) + "://" + host;
  }
  const int port = ListenPort();
  if (config_.mode == kModeExternal) {
    for (const std::string& address : getLocalIPs()) {
      if (address != "127.0.0.1" && address != "::1")
        return Sprintf("%s://%s:%d", Scheme(), address.c_str(), port);
    }
  }
  return Sprintf("%s://127.0.0.1:%d", Scheme(), port);
}

std::string Server::linkScheme() const {
  if (size_t end = external_url_.find("://"); end != std::string::npos)
    return external_url_.substr(0, end);
  return Scheme();
}

int Server::ListenPort() const {
  int port = config_.port;
  if (Result<std::pair<std::string, std::string>> parts = http::SplitHostPort(listen_addr_);
      parts && !parts->second.empty()) {
    const std::string& text = parts->second;
    int parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && parsed > 0 && parsed <= 65535)
      port = parsed;
  }
  return port;
}

void Server::KeepRemovingAbandonedServers() {
  registry_api_.RemoveAbandonedServers();
  timers_.After(kAbandonedSweepInterval, [this] { KeepRemovingAbandonedServers(); });
}

std::vector<std::string> Server::getLocalIPs() const {
  Result<std::vector<std::string>> addresses = http::LocalIPv4Addresses();
  if (!addresses) return {"127.0.0.1"};
  return *addresses;
}

void Server::SetRequestHost(std::string host) {
  std::lock_guard lock(request_host_mutex_);
  request_host_ = std::move(host);
}

std::string Server::RequestHost() const {
  std::lock_guard lock(request_host_mutex_);
  return request_host_;
}

}  // namespace qor99::web
