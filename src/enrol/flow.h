// Server enrolment and identity registration, apart from HTTP.
//
// A ZELK server enrols in three moves: `Setup` gives it a registration code
// and a registration URL; an operator opens the URL (`Page`), and the page
// registers the server with a proof computed in the browser (`Register`);
// meanwhile the ZELK server long-polls (`Poll`) until the public part of the
// result arrives. The registration also records the server and a bootstrap
// token in the token database and the identity in the identity registry.
// Users are registered by `Register` the same way (without a poll), and a
// caller that holds the master secret may send it instead of a proof.
//
// Every operation takes what the request carried and returns an `EnrolReply`
// (status, body, audit events in order); `Poll` answers through a callback,
// now or later, without holding a thread while it waits. The HTTP handlers
// check what only HTTP knows (method, access token, the request's base URL)
// and write the reply.
//
// Rules beyond the bare protocol:
//  - Setup never hands out the service's access token. Each registration
//    gets a registration token of its own (32 random bytes, 64 hex
//    characters), carried by the registration URL in its `token` parameter.
//    It admits exactly one proof registration of type "server" naming that
//    same code, while the registration lives; nothing else. It is never
//    audited or logged.
//  - A registration result is never lost (registration_store.h).
//  - Links are built from the base URL of the request being answered (the
//    caller passes it in), never from what another request carried.
//  - Setup and poll are open to anyone: their members are bounded (256
//    bytes, else 400), live registrations are capped in total and per client
//    address, and so are polls waiting at once (503 "Too many waiting
//    polls"). A client at its share of waiting polls first gets back the
//    places of its polls whose client has gone away (so a ZELK server that
//    polls again after losing its connection is not refused), and a
//    registration's result is never handed to such a poll: it waits for the
//    next one.
//  - A failed save of the token database (or, for a user, of the registry
//    file) still answers 200 (memory holds the record and the next save
//    retries) and is audited.
//  - A server registered through a registration token is recorded as
//    awaiting its first bootstrap (the token database removes it when that
//    does not come within a day). A new server beyond the token database's
//    maximum is refused with 503 "Server limit reached: this service holds
//    its maximum of <n> servers" (audited as SERVER_REGISTER_ERROR "Server
//    limit reached", and a console line saying which option raises it),
//    before its keys are derived when that is known in time.
//
// Each registration expires `lifetime` (24 hours) after setup: a task on the
// shared timer queue takes it out (telling a waiting poll "closed") and
// records "SERVER_SETUP_EXPIRED" through the audit sink given at
// construction; that task also frees the registration's slot. A registration
// whose page nobody has opened `unopened_lifetime` (10 minutes) after setup
// is taken out then, with the same audit event, so that setups nobody uses
// hold no place for a day.
//
// Thread safety: all operations may be called from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/rate_limiter.h"
#include "common/timer_queue.h"
#include "enrol/registration_page.h"
#include "enrol/registration_store.h"
#include "registry/identity_registry.h"
#include "registry/token_database.h"
#include "signin/flow.h"
#include "signin/store.h"

namespace qor99::enrol {

// The server ID of a setup link ("...&type=server&id=pending"): the page
// puts it into its proof as it stands, and shows `kPendingServerIDShown`
// instead, since the real ID is derived when the operator registers.
inline constexpr std::string_view kPendingServerID = "pending";
inline constexpr std::string_view kPendingServerIDShown = "assigned when you register";

struct EnrolReply {
  enum class Kind { kJSON, kHtml, kText, kEmpty };
  int status = 200;
  Kind kind = Kind::kJSON;
  json::Value json;  // kJSON: the body
  std::string text;  // kHtml: the page; kText: the plain-text error message
  std::vector<signin::AuditEvent> audit;
  // The registration pages' Access-Control-Allow-* headers.
  bool cors = false;
};

// What a registration page request carried.
struct RegisterPageRequest {
  enum class Route { kServer, kIdentity };  // /register-server, /register-identity
  Route route = Route::kIdentity;
  std::string_view method;
  std::string_view code;
  std::string_view type;    // /register-identity
  std::string_view id;      // /register-identity
  std::string_view server;  // /register-server
  std::string_view base_url;
};

// What a poll request carried.
struct PollRequest {
  std::string_view body;            // {"code"}
  std::string_view client_address;  // counted against the client's share of waiting polls
  // True once the poll's client is known to have gone away; may be empty.
  // Called from any thread while the poll waits; it must be quick.
  std::function<bool()> client_gone;
  // Keeps a callback to be called once (on any thread, never from inside)
  // when the poll's client is known to have gone away; may be empty. A
  // waiting poll's callback gives its place back at once.
  std::function<void(std::function<void()>)> on_client_gone = {};
};

// What an identity registration request carried.
struct RegisterRequest {
  std::string_view body;
  std::string_view remote;  // the peer, host:port
  // The service's access token was presented.
  bool access_token = false;
  // The token presented otherwise (query `token` or X-Access-Token), if any.
  std::string_view other_token;
};

class EnrolmentFlow {
 public:
  using Clock = TimerQueue::Clock;
  static constexpr std::chrono::hours kLifetime{24};
  static constexpr std::chrono::seconds kPollTimeout{30};
  static constexpr std::chrono::minutes kUnopenedLifetime{10};
  static constexpr size_t kMaxFieldBytes = 256;

  using AuditSink = std::function<void(const signin::AuditEvent&)>;
  using ConsoleSink = std::function<void(std::string_view)>;

  // The pending sign-ins that user registration pages are checked against.
  struct SignIns {
    std::function<std::optional<signin::PendingAuth>(std::string_view code)> find;
    std::function<void(std::string_view code)> take;
  };

  struct Options {
    Clock::duration lifetime = kLifetime;
    Clock::duration poll_timeout = kPollTimeout;
    // A registration whose page nobody has opened by then is taken out.
    Clock::duration unopened_lifetime = kUnopenedLifetime;
    size_t max_total = MemoryPendingRegistrationStore::kDefaultMaxTotal;
    size_t max_per_client = MemoryPendingRegistrationStore::kDefaultMaxPerClient;
    size_t max_waiting_polls = MemoryPendingRegistrationStore::kDefaultMaxWaiting;
    size_t max_waiting_polls_per_client =
        MemoryPendingRegistrationStore::kDefaultMaxWaitingPerClient;
    // The flow's clock; the timer queue's own for expiry and poll time-outs.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Setups one client may make: a burst, then one every ten seconds
    // (429 "Too many requests, try again later" beyond).
    RateLimiter::Limits setup_rate = {.capacity = 8, .per_second = 0.1};
    // Console lines (the process log by default).
    ConsoleSink console;
  };

  // Expiry tasks and poll time-outs run on `timers`. `registry` and `tokens`
  // must outlive the flow. `expiry_audit` may be empty.
  EnrolmentFlow(TimerQueue& timers, registry::IdentityRegistry& registry,
                registry::TokenDatabase& tokens, AuditSink expiry_audit, Options options);
  EnrolmentFlow(TimerQueue& timers, registry::IdentityRegistry& registry,
                registry::TokenDatabase& tokens, AuditSink expiry_audit);

  // Where user registration pages look codes up; none by default. Call it
  // before the first request.
  void SetSignIns(SignIns sign_ins);

  // POST /api/server/setup: {"server_id","address"}. `base_url` is the base
  // of links for this request.
  EnrolReply Setup(std::string_view body, std::string_view base_url,
                   std::string_view client_address);

  // POST /api/server/poll: {"code"}. `answer` is called exactly once, now or
  // later, from any thread.
  void Poll(const PollRequest& request, std::function<void(EnrolReply)> answer);

  // Any method, /register-server and /register-identity. `templates` is the
  // outcome of LoadRegisterTemplate.
  EnrolReply Page(const RegisterPageRequest& request,
                  const ::qor99::Result<const RegisterTemplate*>& templates);

  // POST /api/identity/register (after the method check). Runs the
  // derivations (a Dilithium key pair, or Argon2id): call it off the I/O threads.
  EnrolReply Register(const RegisterRequest& request);

  // Any method, /api/server/approve.
  static EnrolReply Approve();

  // Keeps the pending registrations in `store` instead of memory (the shared
  // database). Call it before the first request.
  void UseStore(std::shared_ptr<PendingRegistrationStore> store) { store_ = std::move(store); }

  const PendingRegistrationStore& Store() const { return *store_; }

 private:
  struct Registration;
  EnrolReply registerWithProof(Registration& registration);
  EnrolReply registerWithSecret(Registration& registration);
  EnrolReply recordServer(const engine::Identity& identity, const engine::ServerSetupResult* keys,
                          bool by_registration_token, std::vector<signin::AuditEvent> audit);
  EnrolReply refuseFull(std::string_view server_id) const;
  void registerUser(const engine::Identity& identity, std::vector<signin::AuditEvent>& audit);
  void notifyPoll(std::string_view code, const engine::Identity& identity,
                  std::vector<signin::AuditEvent>& audit);
  void notifyPollLegacy(std::string_view code, const engine::Identity& identity,
                        std::vector<signin::AuditEvent>& audit);
  void print(std::string_view line) const;
  bool expired(Clock::time_point expires_at) const;

  TimerQueue& timers_;
  registry::IdentityRegistry& registry_;
  registry::TokenDatabase& tokens_;
  AuditSink expiry_audit_;
  Options options_;
  SignIns sign_ins_;
  std::shared_ptr<PendingRegistrationStore> store_;
  RateLimiter setups_;
  std::shared_ptr<std::atomic<uint64_t>> next_poll_id_;
};

}  // namespace qor99::enrol
