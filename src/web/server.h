// The web service: one HTTP listener (HTTPS with a TLS context, tls.h) with
// a fixed route table, the per-run access token guard, the browser console
// page and its static files, the health probe, and the JSON APIs.
//
// Built once at start-up: construct it (with the front-end files, the
// development-mode flag and the audit logger), then `SetConfig`, `SetToken`,
// `SetBaseURL`, and `Start`, which serves until the process ends.
//
// The parts, one file each: the listener and its connections (listener.h:
// a few I/O threads serve every connection asynchronously, with the deadlines
// and limits of `http::ConnectionLimits`), the access guard (access_guard.cpp), the
// console page and health probe (frame_handlers.cpp), the static files
// (static_files.h), the console banner (banner.cpp), and one file pair per
// endpoint family that registers its own routes (generation_api.h). Handlers
// that take real CPU run on the bounded worker pool (`OnWorkers`), never on an
// I/O thread; when the pool is full or a request waits too long the answer is
// 503 {"error":"Server busy, try again later"}.
//
// Routes (see router.h for the matching rules): "/" the console page (its own
// token test; without the token a browser, which accepts text/html, gets a
// 401 page saying where the token is, other clients the JSON 401), "/health",
// "/metrics" (behind the token; metrics.cpp), the "/static/" subtree, and the
// generation API; every
// other path reaches "/" and gets 404. The registry, identity-file and token
// database endpoints come from registry_api.h. APIs added later register themselves in
// `registerRoutes`, wrapping token-guarded handlers in `requireToken`.
//
// Thread safety: the setters run before `Start`; afterwards everything is
// read-only except the request host, which has its own lock, and the stores of
// the APIs, which lock themselves. Any number of requests run at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/logger.h"
#include "common/embedded.h"
#include "common/error.h"
#include "common/secure.h"
#include "common/timer_queue.h"
#include "http/metrics.h"
#include "http/worker_pool.h"
#include "web/derivations.h"
#include "web/enrol_api.h"
#include "web/generation_api.h"
#include "web/handler.h"
#include "web/registry_api.h"
#include "web/server_config.h"
#include "web/shared_database.h"
#include "web/signin_api.h"

namespace qor99::http {
class Listener;
}  // namespace qor99::http

namespace qor99::web {

// Where development mode reads the front-end files, relative to the working
// directory, and the prefix of their names in the embedded file set.
inline constexpr std::string_view kDevFrontendDirectory = "cmd/qor99/frontend/";
inline constexpr std::string_view kEmbeddedFrontendPrefix = "frontend/";

// A reply owed to a client that several threads may try to give (a worker
// with the handler's result, the pool's watchdog with a 503): the first
// `Send` goes out, later ones are dropped. Thread-safe.
class OnceReply {
 public:
  explicit OnceReply(LaterReply later) : later_(std::move(later)) {}
  // Sends `response` unless a reply went out already; true when it went now.
  bool Send(Response response);
  bool ClientGone() const;
  // `LaterReply::OnClientGone`, safe beside `Send` from other threads.
  void OnClientGone(std::function<void()> callback);

 private:
  mutable std::mutex mutex_;
  LaterReply later_;
};

// Request bodies larger than this are read (and their whole request served)
// on the worker pool, never on an I/O thread.
inline constexpr size_t kInlineBodyBytes = 8 * 1024;

class Server : public http::Dispatcher {
 public:
  // `frontend` holds the files under names starting with "frontend/" and must
  // outlive the server; `audit_logger` may be null (nothing is audited then).
  Server(std::span<const EmbeddedFile> frontend, bool dev_mode, const audit::Logger* audit_logger,
         Derivations derivations);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stores the configuration and chooses the listen address (printing the rule
  // that chose it).
  void SetConfig(const ServerConfig& config);
  void SetToken(std::string_view token);
  void SetBaseURL(std::string url);

  // Serves until the process ends. When listening fails or serving stops with
  // an error, prints the red line "❌ Server error: <cause>" on standard error
  // (and nothing that reads as started) and ends the process with status 1.
  // Returns only after `Stop`. `on_listening` as for `Serve`.
  void Start(const std::function<void(int port)>& on_listening = {});

  // `Start` without ending the process: binds the listen address, and only
  // then prints the start-up lines (with the bound port when the address
  // asked for any) and serves until `Stop`; returns the listening error
  // instead, having printed nothing but the diagnostic lines. `on_listening`
  // is called with the bound port once connections are accepted.
  Result<> Serve(const std::function<void(int port)>& on_listening = {});

  // Where the identity-file endpoints keep their files (before `Start`).
  void SetIdentityDirectory(std::string directory);

  // Makes `Serve` return: stops accepting and waits for open connections to end.
  void Stop();

  // Keeps the shared state in `database` (before `Start`; it must outlive
  // the server): the pending sign-ins and registrations and the base-mnemonic
  // sessions move there, the requests that need the database (and the
  // health probe) run on the worker pool, the endpoints that need it answer
  // 503 while it is unreachable, and every `kSignInSweepInterval` the
  // sign-ins and registrations an instance left behind are removed (and
  // audited, once in the deployment) and so are expired sessions.
  void UseDatabase(const SharedDatabase& database);
  static constexpr std::chrono::seconds kSignInSweepInterval{30};

  // Removes abandoned server registrations now (RegistryAPI::
  // RemoveAbandonedServers) and again every `kAbandonedSweepInterval`, on
  // the timer queue, until the server ends.
  void KeepRemovingAbandonedServers();
  static constexpr std::chrono::minutes kAbandonedSweepInterval{10};

  // Answers one request: routing, redirects, the handlers. The connection
  // calls it with the body it has read and its reply channel; when the reply
  // comes back deferred, the channel gets it later.
  void Dispatch(const Request& request, Response& response) const override;

  // `Dispatch` for a request that has no connection (tests): waits for a
  // deferred reply and returns it in `response`.
  void Handle(const HTTPRequest& http, std::string_view body, Response& response) const;

  // --- For the handlers of every API ---------------------------------------

  // The access-token test (token.h) against this run's token.
  bool hasValidToken(const HTTPRequest& http) const;
  // `handler` behind the token guard: without a valid token the answer is 401
  // {"error":"Unauthorized"} and an audit API event with status 401, and the
  // handler does not run.
  Handler requireToken(Handler handler) const;
  // Answers exactly as the token guard does when it refuses.
  void RejectUnauthorized(const Request& request, Response& response) const;
  // `handler` run on the worker pool, taking its client's turn (the pool is
  // fair between client addresses): the reply is sent when it is done. A
  // request that finds no room in the pool's queue, or waits too long, or
  // whose handler is still running when the pool's `max_wait` has passed
  // since it was queued, is answered 503 {"error":"Server busy, try again
  // later"} (audited with status 503; a late handler's result is dropped); one
  // whose client has gone away before its turn is dropped (audited as the
  // system event "REQUEST_DROPPED"), and one whose client goes away while it
  // runs stops waiting for Argon2id memory and stops a long PBKDF2
  // (crypto/abandon.h). On a worker thread already, `handler` simply runs.
  Handler OnWorkers(Handler handler) const;

  // The public base URL for links handed out: --external-url, else the base URL
  // set at start-up, else the last recorded request host (with "http://" added
  // unless it has a scheme), else in external mode http://<first local IPv4>:<port>,
  // else http://127.0.0.1:<port>. With TLS, "https://" instead.
  std::string getBaseURL() const;
  // "https" when the service speaks TLS, else "http".
  const char* Scheme() const { return config_.tls ? "https" : "http"; }
  // This host's non-loopback IPv4 addresses; ["127.0.0.1"] when they cannot be listed.
  std::vector<std::string> getLocalIPs() const;
  // The base of links handed out in answer to `http` (the registration URL of
  // setup, the registration page's, the verification URL of a sign-in):
  // --external-url, else the request's own Host header (when it is a plain
  // host or host:port) with this service's scheme, else in external mode
  // http(s)://<first local IPv4>:<listening port>, else
  // http(s)://127.0.0.1:<listening port>. Never what another request carried.
  std::string LinkBaseURL(const HTTPRequest& http) const;
  // The port of the listen address (`Port` of the configuration when it has
  // none that reads as a port).
  int ListenPort() const;
  // The Host header of the latest sign-in or registration page request.
  void SetRequestHost(std::string host);
  std::string RequestHost() const;

  // The console text of `Start`: the endpoint listing, and the access banner
  // with the URLs that carry the token.
  void PrintEndpointSummary() const;
  void displayServerInfo() const;

  const audit::Logger* AuditLogger() const { return audit_logger_; }
  TimerQueue& Timers() { return timers_; }
  std::string_view Token() const { return token_.View(); }
  const ServerConfig& Config() const { return config_; }
  const std::string& ListenAddr() const { return listen_addr_; }
  http::WorkerPool& Workers() const { return workers_; }
  // True once `UseDatabase` was called.
  bool UsesDatabase() const { return database_ != nullptr; }
  const SignInAPI& SignIn() const { return signin_; }
  std::span<const EmbeddedFile> FrontendFiles() const { return frontend_; }
  bool DevMode() const { return dev_mode_; }

 private:
  void registerRoutes();
  // Routing, redirects and the handlers, on the calling thread.
  void dispatchHere(const Request& request, Response& response) const;
  void answerBusy(const HTTPRequest& http, OnceReply& later) const;
  // The scheme links begin with: the external URL's, else `Scheme()`.
  std::string linkScheme() const;
  void handleIndex(const Request& request, Response& response) const;
  void handleStatic(const Request& request, Response& response) const;
  void handleHealth(const Request& request, Response& response) const;
  void handleMetrics(const Request& request, Response& response) const;
  Result<std::string> readFrontendFile(std::string_view name) const;

  std::span<const EmbeddedFile> frontend_;
  bool dev_mode_;
  std::string base_url_;
  std::string external_url_;
  std::string listen_addr_;
  const audit::Logger* audit_logger_;
  SecureString token_;
  ServerConfig config_;
  mutable std::mutex request_host_mutex_;
  std::string request_host_;

  // The timer queue stops (in the destructor) before the stores that use it,
  // and the worker pool before anything its jobs use.
  TimerQueue timers_;
  mutable http::WorkerPool workers_;
  GenerationAPI generation_;
  SignInAPI signin_;
  RegistryAPI registry_api_;
  std::unique_ptr<EnrolmentAPI> enrolment_;
  Router router_;
  Handler dispatch_on_workers_;  // `dispatchHere` behind `OnWorkers`, for large bodies
  // Replies by route and status, latencies, handshakes (metrics.cpp); made
  // once the routes are registered.
  std::unique_ptr<http::RequestMetrics> request_metrics_;
  const SharedDatabase* database_ = nullptr;
  void keepSweeping();
  // 503 {"error":"Service unavailable, try again later"}, audited.
  void refuseForDatabase(const Request& request, Response& response) const;

  mutable std::mutex listener_mutex_;
  std::function<void()> stop_listener_;       // set while `Serve` runs
  const http::Listener* listener_ = nullptr;  // set while `Serve` runs
  bool stop_requested_ = false;
};

}  // namespace qor99::web
