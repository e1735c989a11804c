// The HTTP side of the sign-in approval flow of ZELK servers: the
// /api/auth/* endpoints, the verification page /verify/{code}, and the
// callback to the ZELK server. The flow itself (its records, rules, store and
// audit events) is `signin::SignInFlow`; this file checks methods and the Host
// header, hands requests to the flow, writes its replies and records its
// audit events.
//
// Routes (none behind the access-token guard except the pepper endpoint):
//   POST /api/auth/init       GET /api/auth/status?code=   GET /api/auth/result?code=
//   POST /api/auth/approve    POST /api/auth/cancel        POST /api/auth/pepper (token)
//   GET or POST /verify/{code}?user=...
// An /api/auth/* endpoint called with another method answers 405
// {"error":"Method not allowed"} before reading anything.
//
// Init records the request's Host header (`getBaseURL` uses it) only when it
// is a plain `host` or `host:port`; any other Host header is refused with 400
// {"error":"Invalid Host header"}, so a caller cannot plant a foreign URL or
// markup into the links handed out. The verification URL begins with the
// service's link base for the request (`link_base`: --external-url when
// given, else the scheme and the Host header), the same rule as the
// registration links of enrolment.
//
// Approvals by proof and by master secret run their identity check and key
// stretching on the worker pool (`heavy`). The callback is then one POST on
// the API's HTTP client with `callback_limit` (10 s) over the whole
// exchange, name lookup included: the worker is free as soon as the post is
// under way, and the approval is answered when the post ends, so a peer that
// never answers holds neither a worker nor the sign-in (beyond the limit).
//
// Thread safety: register before serving; the handlers run concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "common/embedded.h"
#include "common/timer_queue.h"
#include "http/client.h"
#include "signin/flow.h"
#include "web/handler.h"

namespace qor99::web {

class SignInAPI {
 public:
  static constexpr std::chrono::milliseconds kCallbackLimit{10000};

  // What the API needs of the service it is part of.
  struct Service {
    // Writes one audit line (event, message, details); may be empty.
    signin::SignInFlow::AuditSink audit;
    // The access-token test.
    std::function<bool(const HTTPRequest&)> has_valid_token;
    // getBaseURL, for the page.
    std::function<std::string()> base_url;
    // Records the Host header of an init (requestHost).
    std::function<void(std::string)> set_request_host;
    // The base of the links handed out in answer to a request ("https://host"
    // or the external URL); when empty, the flow's scheme and the Host header.
    std::function<std::string(const HTTPRequest&)> link_base;
  };

  struct Options {
    signin::SignInFlow::Options flow;
    std::chrono::milliseconds callback_limit = kCallbackLimit;
  };

  // `frontend` holds the page templates under "frontend/" (development mode
  // reads them from `dev_directory` instead) and must outlive the API, as
  // must `timers`.
  SignInAPI(std::span<const EmbeddedFile> frontend, bool dev_mode, std::string dev_directory,
            TimerQueue& timers, Service service, Options options);
  SignInAPI(std::span<const EmbeddedFile> frontend, bool dev_mode, std::string dev_directory,
            TimerQueue& timers, Service service);
  SignInAPI(const SignInAPI&) = delete;
  SignInAPI& operator=(const SignInAPI&) = delete;

  // Registers the seven routes; `guard` wraps the pepper endpoint, `heavy`
  // (when given) the approvals.
  void Register(Router& router, const std::function<Handler(Handler)>& guard,
                const std::function<Handler(Handler)>& heavy = {});

  const signin::SignInFlow& Flow() const { return flow_; }
  signin::SignInFlow& Flow() { return flow_; }

  // Callbacks to ZELK servers since start: acknowledged with a 200, and not
  // (refused, failed or timed out).
  struct CallbackCounts {
    uint64_t delivered = 0;
    uint64_t failed = 0;
  };
  CallbackCounts Callbacks() const;

 private:
  void handleAPIAuthInit(const Request& request, Response& response);
  void handleAPIAuthStatus(const Request& request, Response& response);
  void handleAPIAuthResult(const Request& request, Response& response);
  void handleAPIAuthApprove(const Request& request, Response& response);
  void handleAPIAuthCancel(const Request& request, Response& response);
  void handleAPIAuthPepper(const Request& request, Response& response);
  void handleVerify(const Request& request, Response& response);
  void handleVerifyGet(const Request& request, Response& response);
  void handleVerifyPost(const Request& request, Response& response);

  [[nodiscard]] Result<> sendCallback(const std::string& url, std::string_view body);
  // Counts a callback's outcome and passes it on.
  Result<> counted(Result<> outcome) const;
  // Answers a step of an approval: its reply, or - once the callback is sent
  // and has ended - the reply of `FinishApproval`.
  void finish(signin::ApprovalStep step, const Request& request, Response& response);
  void write(const signin::SignInReply& reply, Response& response) const;
  // Answers 429 for a client over its failure budget (`page`: a master-secret
  // approval); true when it did.
  bool refusedOverBudget(const Request& request, Response& response, bool page);
  void verify(const Request& request, Response& response);

  std::span<const EmbeddedFile> frontend_;
  bool dev_mode_;
  std::string dev_directory_;
  Service service_;
  std::chrono::milliseconds callback_limit_;
  signin::SignInFlow flow_;
  http::HTTPClient client_;
  mutable std::atomic<uint64_t> callbacks_delivered_ = 0;
  mutable std::atomic<uint64_t> callbacks_failed_ = 0;
};

}  // namespace qor99::web
