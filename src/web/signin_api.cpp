#include "web/signin_api.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "common/encoding.h"
#include "common/format.h"
#include "common/json.h"
#include "common/secure.h"
#include "signin/rules.h"
#include "signin/templates.h"
#include "web/handler.h"

namespace qor99::web {
namespace {

constexpr std::string_view kVerifyPrefix = "/verify/";
constexpr const char* kAuthError = "API_AUTH_ERROR";
constexpr size_t kProofBytes = 32;

// The method test of the /api/auth/* endpoints: any other method is answered
// 405 before anything is read.
bool requireMethod(const Request& request, Response& response, std::string_view method) {
  if (request.http.method == method) return true;
  SendAPIError(response, "Method not allowed", 405);
  return false;
}

// True for a 32-byte proof in hexadecimal (either case); the decoded copy is wiped.
bool isWellFormedProof(std::string_view proof) {
  Result<Bytes> decoded = HexDecode(proof);
  if (!decoded) return false;
  const bool right_length = decoded->size() == kProofBytes;
  SecureWipe(decoded->data(), decoded->size());
  return right_length;
}

// The channel a handler on the worker pool answers through when its reply
// may come later still (after the callback): the handler takes the reply
// over with `HandOver`, and what the pool then sends is ignored.
class HandOverChannel final : public http::ReplyChannel {
 public:
  explicit HandOverChannel(std::shared_ptr<LaterReply> later) : later_(std::move(later)) {}
  void Send(Response response) override {
    if (!handed_over_.exchange(true)) later_->Send(std::move(response));
  }
  bool ClientGone() const override { return later_->ClientGone(); }
  void OnClientGone(std::function<void()> callback) override {
    later_->OnClientGone(std::move(callback));
  }
  std::shared_ptr<LaterReply> HandOver() {
    handed_over_ = true;
    return later_;
  }

 private:
  std::shared_ptr<LaterReply> later_;
  std::atomic<bool> handed_over_{false};
};

// Runs `handler` (which may run on the worker pool) with a channel that lets
// it keep the reply beyond its own end.
void runWithHandOver(const Handler& handler, const Request& request, Response& response) {
  auto later = std::make_shared<LaterReply>(request.ReplyLater(response));
  auto channel = std::make_shared<HandOverChannel>(later);
  Request inner{request.http, request.body, channel};
  Response inline_reply;
  handler(inner, inline_reply);
  if (!inline_reply.Deferred()) channel->Send(std::move(inline_reply));
}

}  // namespace

SignInAPI::SignInAPI(std::span<const EmbeddedFile> frontend, bool dev_mode,
                     std::string dev_directory, TimerQueue& timers, Service service,
                     Options options)
    : frontend_(frontend),
      dev_mode_(dev_mode),
      dev_directory_(std::move(dev_directory)),
      service_(std::move(service)),
      callback_limit_(options.callback_limit),
      flow_(timers, service_.audit, std::move(options.flow)) {}

SignInAPI::SignInAPI(std::span<const EmbeddedFile> frontend, bool dev_mode,
                     std::string dev_directory, TimerQueue& timers, Service service)
    : SignInAPI(frontend, dev_mode, std::move(dev_directory), timers, std::move(service),
                Options{}) {}

void SignInAPI::Register(Router& router, const std::function<Handler(Handler)>& guard,
                         const std::function<Handler(Handler)>& heavy) {
  auto own = [this](void (SignInAPI::*handler)(const Request&, Response&)) -> Handler {
    return [this, handler](const Request& request, Response& response) {
      (this->*handler)(request, response);
    };
  };
  auto maybe_heavy = [&heavy](Handler handler) {
    return heavy ? heavy(std::move(handler)) : std::move(handler);
  };
  router.Handle("/api/auth/init", own(&SignInAPI::handleAPIAuthInit));
  router.Handle("/api/auth/status", own(&SignInAPI::handleAPIAuthStatus));
  router.Handle("/api/auth/result", own(&SignInAPI::handleAPIAuthResult));
  router.Handle("/api/auth/cancel", own(&SignInAPI::handleAPIAuthCancel));
  router.Handle("/api/auth/pepper", guard(own(&SignInAPI::handleAPIAuthPepper)));
  // The method test answers at once; only a POST takes a worker.
  Handler approve = maybe_heavy(own(&SignInAPI::handleAPIAuthApprove));
  // A client over its failure budget is refused before it takes a worker's place.
  router.Handle("/api/auth/approve", [this, approve](const Request& request, Response& response) {
    if (!requireMethod(request, response, "POST") || refusedOverBudget(request, response, false))
      return;
    runWithHandOver(approve, request, response);
  });
  // The page is light; the master-secret approval runs the key stretching.
  Handler page = own(&SignInAPI::handleVerify);
  Handler secret = maybe_heavy(own(&SignInAPI::handleVerify));
  router.Handle(std::string(kVerifyPrefix),
                [this, page, secret](const Request& request, Response& response) {
                  if (request.http.method == "POST") {
                    if (refusedOverBudget(request, response, true)) return;
                    runWithHandOver(secret, request, response);
                  } else {
                    page(request, response);
                  }
                });
}

bool SignInAPI::refusedOverBudget(const Request& request, Response& response, bool page) {
  std::optional<signin::SignInReply> refused =
      flow_.RefuseOverBudget(ClientAddress(request.http), page);
  if (!refused) return false;
  write(*refused, response);
  return true;
}

void SignInAPI::write(const signin::SignInReply& reply, Response& response) const {
  if (service_.audit) {
    for (const signin::AuditEvent& event : reply.audit) service_.audit(event);
  }
  switch (reply.kind) {
    case signin::SignInReply::Kind::kJSON:
      sendAPIResponse(response, reply.json, reply.status);
      break;
    case signin::SignInReply::Kind::kHtml:
      response.status = reply.status;
      response.SetContent(reply.text, kHTMLContentType);
      break;
    case signin::SignInReply::Kind::kText:
      SendPlainTextError(response, reply.text, reply.status);
      break;
  }
}

namespace {

// Only a 200 acknowledges a callback.
Result<> callbackOutcome(const Result<http::ClientReply>& reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return Fail(Sprintf("callback returned status %d", reply->status));
  return {};
}

}  // namespace

Result<> SignInAPI::sendCallback(const std::string& url, std::string_view body) {
  // The body may carry the pepper: it travels in wiping storage only.
  return counted(callbackOutcome(client_.PostJSON(url, SecureString(body), callback_limit_)));
}

Result<> SignInAPI::counted(Result<> outcome) const {
  (outcome ? callbacks_delivered_ : callbacks_failed_).fetch_add(1, std::memory_order_relaxed);
  return outcome;
}

SignInAPI::CallbackCounts SignInAPI::Callbacks() const {
  return CallbackCounts{.delivered = callbacks_delivered_.load(std::memory_order_relaxed),
                        .failed = callbacks_failed_.load(std::memory_order_relaxed)};
}

void SignInAPI::finish(signin::ApprovalStep step, const Request& request, Response& response) {
  if (signin::SignInReply* reply = std::get_if<signin::SignInReply>(&step)) {
    write(*reply, response);
    return;
  }
  auto approval =
      std::make_shared<signin::PendingApproval>(std::move(std::get<signin::PendingApproval>(step)));
  auto* channel = dynamic_cast<HandOverChannel*>(request.channel.get());
  if (channel == nullptr) {  // nobody to answer later: wait for the callback here
    Result<> sent = sendCallback(approval->callback_url, approval->callback_body);
    write(flow_.FinishApproval(std::move(*approval), sent), response);
    return;
  }
  std::shared_ptr<LaterReply> later = channel->HandOver();
  std::string url = approval->callback_url;
  client_.Post(std::move(url), SecureString(approval->callback_body), callback_limit_,
               [this, approval, later](Result<http::ClientReply> reply) {
                 Response done;
                 write(flow_.FinishApproval(std::move(*approval), counted(callbackOutcome(reply))),
                       done);
                 later->Send(std::move(done));
               });
}

// --- The ZELK server's endpoints -----------------------------------------------------------

void SignInAPI::handleAPIAuthInit(const Request& request, Response& response) {
  if (!requireMethod(request, response, "POST")) return;
  const std::string client = ClientAddress(request.http);
  std::string host = request.http.GetHeaderValue("Host");
  if (!signin::IsValidServerAddress(host) || request.http.headers.count("Host") != 1) {
    write(signin::SignInReply{.status = 400,
                              .json = json::Value{{"error", "Invalid Host header"}},
                              .text = {},
                              .audit = {{kAuthError, "Invalid Host header", client}}},
          response);
    return;
  }
  if (service_.set_request_host) service_.set_request_host(host);
  // The flow writes "<its scheme>://" before what it is given here, its
  // scheme being that of the link base.
  std::string link = host;
  if (service_.link_base) {
    link = service_.link_base(request.http);
    if (size_t scheme_end = link.find("://"); scheme_end != std::string::npos)
      link.erase(0, scheme_end + 3);
  }
  write(flow_.Init(request.body, link, client), response);
}

void SignInAPI::handleAPIAuthStatus(const Request& request, Response& response) {
  if (!requireMethod(request, response, "GET")) return;
  write(flow_.Status(request.http.GetParamValue("code")), response);
}

void SignInAPI::handleAPIAuthResult(const Request& request, Response& response) {
  if (!requireMethod(request, response, "GET")) return;
  write(flow_.FetchResult(request.http.GetParamValue("code")), response);
}

void SignInAPI::handleAPIAuthApprove(const Request& request, Response& response) {
  if (!requireMethod(request, response, "POST")) return;
  finish(flow_.BeginApprove(request.body, ClientAddress(request.http)), request, response);
}

void SignInAPI::handleAPIAuthCancel(const Request& request, Response& response) {
  if (!requireMethod(request, response, "POST")) return;
  write(flow_.Cancel(request.body), response);
}

// Accepted for the form of its proof only; no pepper is ever derived here.
void SignInAPI::handleAPIAuthPepper(const Request& request, Response& response) {
  if (!requireMethod(request, response, "POST")) return;
  const std::string client = ClientAddress(request.http);
  auto refuse = [&](int status, const char* error, const char* message, std::string details) {
    write(signin::SignInReply{.status = status,
                              .json = json::Value{{"error", error}},
                              .text = {},
                              .audit = {{kAuthError, message, std::move(details)}}},
          response);
  };
  if (!service_.has_valid_token || !service_.has_valid_token(request.http)) {
    refuse(401, "Unauthorized", "Unauthorized pepper derivation attempt", client);
    return;
  }
  json::Reader body(request.body);
  SecureString proof = body.Secret("proof");
  if (!body.Ok()) {
    refuse(400, "Invalid request format", "Invalid pepper request format", client);
    return;
  }
  if (proof.empty()) {
    refuse(400, "Missing proof", "Missing proof", client);
    return;
  }
  if (!isWellFormedProof(proof)) {
    refuse(400, "Invalid proof format", "Invalid proof format", client);
    return;
  }
  proof.Wipe();
  write(signin::SignInReply{.status = 501,
                            .json = json::Value{{"message",
                                                 "Pepper derivation requires additional "
                                                 "implementation"}},
                            .text = {},
                            .audit = {{"API_AUTH_PEPPER", "Pepper derivation requested", client}}},
        response);
}

// --- The verification page -----------------------------------------------------------------

// GET shows the page, POST approves with the master secret; any other method
// gets the error page for an unknown code and 405 for a known one.
void SignInAPI::handleVerify(const Request& request, Response& response) {
  if (request.http.method == "POST") {
    handleVerifyPost(request, response);
  } else {
    handleVerifyGet(request, response);
  }
}

void SignInAPI::handleVerifyGet(const Request& request, Response& response) {
  verify(request, response);
}

void SignInAPI::handleVerifyPost(const Request& request, Response& response) {
  verify(request, response);
}

// The flow tells the page, the master-secret approval and the refusals apart.
void SignInAPI::verify(const Request& request, Response& response) {
  std::string_view path = request.http.path;
  std::string_view code =
      path.starts_with(kVerifyPrefix) ? path.substr(kVerifyPrefix.size()) : std::string_view();
  const std::string user = request.http.GetParamValue("user");
  const std::string remote = PeerAddress(request.http);
  const std::string client = ClientAddress(request.http);
  const std::string base_url = service_.base_url ? service_.base_url() : std::string();
  signin::VerifyRequest verify_request{.method = request.http.method,
                                       .code = code,
                                       .user = user,
                                       .remote = remote,
                                       .client_address = client,
                                       .body = request.body,
                                       .base_url = base_url};
  finish(flow_.BeginVerify(verify_request,
                           signin::loadTemplates(frontend_, dev_mode_, dev_directory_)),
         request, response);
}

}  // namespace qor99::web
