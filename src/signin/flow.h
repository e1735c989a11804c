// The sign-in approval flow of ZELK servers, apart from HTTP.
//
// A ZELK server opens a sign-in (`Init`), shows its user the verification URL
// and waits; the user approves on the verification page, with a proof
// computed in the browser (`Approve`) or with the master secret (`Verify`,
// POST); the service calls the ZELK server back, or keeps the outcome for one
// that polls (`Status`, `FetchResult`). Every operation takes what the request
// carried (body text, query values, addresses) and returns a `SignInReply`:
// the HTTP status, the body, and the audit events to record, in order. The
// HTTP handlers check the method, pass the request in, and write the reply.
//
// Rules beyond the bare protocol:
//  - An approval must prove the username: beside its proof the page sends
//    `base_proof`, the console's "base" proof, and in `base_proofs` (at most
//    4) the base proofs of the other forms of the typed secret
//    (common/secret_forms.h); it is accepted only when one of the user
//    identities 1..999 of one of their base mnemonics is exactly the username
//    (engine/signin_identity.h). The master-secret approval checks the same
//    from every form of the secret. Otherwise 403 "Identity proof does not
//    match username" and the sign-in stays pending. Base proofs are never
//    audited or echoed.
//  - A wrong approval costs its sender: five of one sign-in end it (429 "Too
//    many failed approvals, start a new sign-in", audited "API_AUTH_LOCKED");
//    a client that keeps sending wrong approvals or secrets is refused with
//    429 "Too many failed approvals, try again later" before any work is done
//    (`Options::failure_budget`).
//  - Init is open to anyone, so its fields are bounded (256 bytes), the server
//    address must be `host` or `host:port`, each client's inits are rate
//    limited (429 "Too many requests, try again later"), and the store caps
//    live sign-ins in total and per client address (503 "Too many pending
//    sign-ins"); a sign-in that leaves gives its place back at once.
//  - One approval calls back once: a sign-in is marked while its callback is
//    under way, and a concurrent approval gets 409 "Approval already in
//    progress". Once an approval has been given (its callback failed and the
//    result waits for the poller), every later approval of the code gets 409
//    "Sign-in already approved" and sends nothing; the result stays.
//  - The verification URL carries the username escaped as a query value.
//
// Each sign-in expires `lifetime` (300 s) after init: a task on the shared
// timer queue takes it out and records "API_AUTH_EXPIRED" through the audit
// sink given at construction. Operations that find an expired sign-in first
// take it out themselves. Secrets (master secret, passphrase, proofs, pepper)
// are held in wiping buffers and never appear in replies or audit events.
//
// Thread safety: all operations may be called from any number of threads;
// nothing is locked across the callback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/embedded.h"
#include "common/error.h"
#include "common/json.h"
#include "common/rate_limiter.h"
#include "common/secure.h"
#include "common/timer_queue.h"
#include "signin/store.h"
#include "signin/templates.h"

namespace qor99::signin {

// One audit line: LogSystemEvent(event, message, details).
struct AuditEvent {
  std::string event;
  std::string message;
  std::string details;
  bool operator==(const AuditEvent&) const = default;
};

struct SignInReply {
  enum class Kind { kJSON, kHtml, kText };
  int status = 200;
  Kind kind = Kind::kJSON;
  json::Value json;  // kJSON: the body (send with the JSON reply operation)
  std::string text;  // kHtml: the page; kText: the plain-text error message
  std::vector<AuditEvent> audit;
};

// What a verification request carried (`/verify/{code}?user=...`).
struct VerifyRequest {
  std::string_view method;          // "GET", "POST", anything else gets 405
  std::string_view code;            // the path after "/verify/"
  std::string_view user;            // the "user" query value
  std::string_view remote;          // the peer as the connection gives it (host:port)
  std::string_view client_address;  // the client address for audit details
  std::string_view body;            // POST: {"master_secret","passphrase"}
  std::string_view base_url;        // getBaseURL, for the page
};

// An approval whose checks passed and whose callback is due: the sign-in is
// marked (callback under way) until `SignInFlow::FinishApproval` is called
// with the callback's outcome, which must happen exactly once.
struct PendingApproval {
  enum class Kind { kProof, kSecret };
  Kind kind = Kind::kProof;
  std::string code;
  std::string username;
  std::string callback_url;
  SecureString callback_body;  // carries the pepper on the master-secret path
  SignInReply reply;           // the audit events so far
};

using ApprovalStep = std::variant<SignInReply, PendingApproval>;

class SignInFlow {
 public:
  using Clock = TimerQueue::Clock;
  static constexpr std::chrono::seconds kLifetime{300};
  static constexpr int kKnockWordCount = 12;

  // POSTs `body` (JSON) to `url`; an error for a transport failure, a time-out
  // or any status other than 200.
  using CallbackSender =
      std::function<::qor99::Result<>(const std::string& url, std::string_view body)>;
  using AuditSink = std::function<void(const AuditEvent&)>;

  struct Options {
    Clock::duration lifetime = kLifetime;
    size_t max_total = MemoryPendingAuthStore::kDefaultMaxTotal;
    size_t max_per_client = MemoryPendingAuthStore::kDefaultMaxPerClient;
    // The scheme of the verification URLs, asked at each sign-in: "https"
    // when the service speaks TLS.
    std::function<std::string()> scheme = [] { return std::string("http"); };
    // The flow's clock; the timer queue's own for the expiry tasks.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Inits one client may make: a burst, then one every two seconds.
    RateLimiter::Limits init_rate = {.capacity = 32, .per_second = 0.5};
    // Approvals one client may get wrong (not proving the username): a
    // burst, then one every six seconds; beyond, its approvals are refused
    // with 429 before any work.
    RateLimiter::Limits failure_budget = {.capacity = 10, .per_second = 1.0 / 6};
    // Wrong approvals that end a sign-in (429; its owner starts a new one).
    size_t max_failed_approvals = 5;
  };

  // Expiry tasks run on `timers`, which must outlive the flow's use (tasks
  // that run after the flow is gone do nothing). `expiry_audit` records their
  // events; it may be empty.
  SignInFlow(TimerQueue& timers, AuditSink expiry_audit, Options options);
  SignInFlow(TimerQueue& timers, AuditSink expiry_audit);

  // POST /api/auth/init: {"username","server_addr","server_id"}. `host` is the
  // request's Host header (the verification URL's host).
  SignInReply Init(std::string_view body, std::string_view host, std::string_view client_address);
  // GET /api/auth/status?code=... (`code` empty when missing).
  SignInReply Status(std::string_view code);
  // GET /api/auth/result?code=...
  SignInReply FetchResult(std::string_view code);
  // POST /api/auth/approve: {"code","proof","username","fingerprint","base_proof",
  // "base_proofs"}. A `base_proofs` that is not a list of at most 4 texts is
  // 400 "Invalid request format".
  SignInReply Approve(std::string_view body, std::string_view client_address,
                      const CallbackSender& send);
  // The 429 of a client that has spent its failure budget, or nothing; asked
  // before an approval (`Approve`, or `Verify` when `page`) is queued for a
  // worker, so that such a client holds no place there.
  std::optional<SignInReply> RefuseOverBudget(std::string_view client, bool page);
  // `Approve` in two steps, for a caller that sends the callback without
  // waiting for it: the reply, or the callback to send and then finish.
  ApprovalStep BeginApprove(std::string_view body, std::string_view client_address);
  // Ends an approval begun by `BeginApprove` or `BeginVerify` with the outcome
  // of its callback, and gives the reply.
  SignInReply FinishApproval(PendingApproval approval, const ::qor99::Result<>& sent);
  // POST /api/auth/cancel: {"code"}.
  SignInReply Cancel(std::string_view body);
  // GET or POST /verify/{code}?user=...: the page (GET) or the master-secret
  // approval (POST). `templates` is the outcome of loadTemplates.
  SignInReply Verify(const VerifyRequest& request,
                     const ::qor99::Result<const Templates*>& templates,
                     const CallbackSender& send);

  // `Verify` in two steps, like `BeginApprove`.
  ApprovalStep BeginVerify(const VerifyRequest& request,
                           const ::qor99::Result<const Templates*>& templates);

  // The AuthCallback body: {"code","success","username"} and "pepper" (hex),
  // "reason" when not empty. Compact JSON, no line feed, in wiping storage.
  static SecureString CallbackBody(std::string_view code, bool success, std::string_view username,
                                   std::string_view pepper_hex, std::string_view reason);

  // Keeps the pending sign-ins in `store` (the shared database) instead of
  // in memory. Called before the first operation.
  void UseStore(std::shared_ptr<PendingAuthStore> store) { store_ = std::move(store); }

  const PendingAuthStore& Store() const { return *store_; }
  PendingAuthStore& Store() { return *store_; }

 private:
  SignInReply verifyPage(const VerifyRequest& request,
                         const ::qor99::Result<const Templates*>& templates);
  ApprovalStep verifyWithSecret(const VerifyRequest& request);
  SignInReply finishProof(PendingApproval& approval, const ::qor99::Result<>& sent);
  SignInReply finishSecret(PendingApproval& approval, const ::qor99::Result<>& sent);
  bool expired(const PendingAuth& entry) const;
  long secondsLeft(const PendingAuth& entry) const;

  // A refusal of an approval that did not prove the username: counted
  // against the sign-in and the client; the sign-in ends with 429 at the
  // sign-in's limit.
  SignInReply failedApproval(SignInReply refusal, const std::string& code, std::string_view client);
  // 429 for a client that has spent its failure budget, or nothing.
  std::optional<SignInReply> overBudget(std::string_view client, const char* event);

  TimerQueue& timers_;
  AuditSink expiry_audit_;
  Options options_;
  std::shared_ptr<PendingAuthStore> store_;
  RateLimiter inits_;
  RateLimiter failures_;
};

}  // namespace qor99::signin
