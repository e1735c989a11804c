// The access guard of `Server`: the token test, the guard around token-only
// routes, and the admission of CPU-heavy handlers to the worker pool.
#include "common/format.h"
#include "crypto/abandon.h"
#include "web/handler.h"
#include "web/server.h"
#include "web/token.h"

namespace qor99::web {
namespace {

constexpr const char* kServerBusy = "Server busy, try again later";

// What a job on the worker pool keeps of its request.
struct OwnedRequest {
  HTTPRequest http;
  SecureString body;
};

// The channel a handler on the worker pool answers through when it takes its
// reply over itself (a callback or a long poll): what it sends goes through
// the job's one reply, so the first answer still wins. It keeps the job's
// request alive for as long as the handler holds its later reply.
class JobChannel final : public http::ReplyChannel {
 public:
  JobChannel(std::shared_ptr<const OwnedRequest> request, std::shared_ptr<OnceReply> later)
      : request_(std::move(request)), later_(std::move(later)) {}
  void Send(Response response) override { later_->Send(std::move(response)); }
  bool ClientGone() const override { return later_->ClientGone(); }
  void OnClientGone(std::function<void()> callback) override {
    later_->OnClientGone(std::move(callback));
  }

 private:
  std::shared_ptr<const OwnedRequest> request_;
  std::shared_ptr<OnceReply> later_;
};

}  // namespace

bool Server::hasValidToken(const HTTPRequest& http) const { return HasValidToken(http, token_); }

Handler Server::requireToken(Handler handler) const {
  return [this, handler = std::move(handler)](const Request& request, Response& response) {
    if (hasValidToken(request.http)) {
      handler(request, response);
    } else {
      RejectUnauthorized(request, response);
    }
  };
}

void Server::RejectUnauthorized(const Request& request, Response& response) const {
  SendAPIError(response, "Unauthorized", 401);
  if (audit_logger_ != nullptr) {
    audit_logger_->LogAPIEvent(request.http.path, request.http.method, ClientAddress(request.http),
                               401);
  }
}

Handler Server::OnWorkers(Handler handler) const {
  return [this, handler = std::move(handler)](const Request& request, Response& response) {
    // Already on a worker (a large body brought the whole request here): run.
    if (http::WorkerPool::OnWorkerThread()) return handler(request, response);
    // The job works on its own copy of the request: a handler past its
    // deadline is answered 503 at once, and the connection then goes on to
    // read its next request into the buffers this one came in, while the
    // handler may still be running. The body is wiped with the copy.
    auto owned = std::make_shared<const OwnedRequest>(
        OwnedRequest{request.http, SecureString(request.body.begin(), request.body.end())});
    // The first answer wins (the handler's, or the 503 of a handler past its
    // deadline, whose result is then dropped).
    auto later = std::make_shared<OnceReply>(request.ReplyLater(response));
    workers_.Submit(http::WorkerPool::Job{
        .client = ClientAddress(owned->http),
        .run =
            [handler, owned, later] {
              // A client that goes away while its key derivation waits for
              // memory or runs a long PBKDF2 stops it (crypto/abandon.h).
              crypto::AbandonScope scope([later] { return later->ClientGone(); });
              Request job{owned->http, std::string_view(owned->body.data(), owned->body.size()),
                          std::make_shared<JobChannel>(owned, later)};
              Response done;
              handler(job, done);
              // A handler that took its reply over sends it through the job's
              // channel when it is ready.
              if (!done.Deferred()) later->Send(std::move(done));
            },
        .abandoned = [later] { return later->ClientGone(); },
        .refuse =
            [this, owned, later](http::WorkerPool::Refusal refusal) {
              const HTTPRequest& http = owned->http;
              if (refusal == http::WorkerPool::Refusal::kAbandoned) {
                if (audit_logger_ != nullptr) {
                  audit_logger_->LogSystemEvent(
                      "REQUEST_DROPPED", "Client disconnected before its request was served",
                      Sprintf("path=%s, method=%s, client=%s", http.path.c_str(),
                              http.method.c_str(), ClientAddress(http).c_str()));
                }
                Response dropped;
                SendAPIError(dropped, kServerBusy, 503);
                later->Send(std::move(dropped));
                return;
              }
              answerBusy(http, *later);
            },
        .overdue = [this, owned, later] { answerBusy(owned->http, *later); },
    });
  };
}

void Server::answerBusy(const HTTPRequest& http, OnceReply& later) const {
  Response busy;
  SendAPIError(busy, kServerBusy, 503);
  if (!later.Send(std::move(busy))) return;
  if (audit_logger_ != nullptr) {
    audit_logger_->LogAPIEvent(http.path, http.method, ClientAddress(http), 503);
  }
}

bool OnceReply::Send(Response response) {
  std::lock_guard lock(mutex_);
  if (!later_) return false;
  later_.Send(std::move(response));
  return true;
}

bool OnceReply::ClientGone() const {
  std::lock_guard lock(mutex_);
  return later_.ClientGone();
}

void OnceReply::OnClientGone(std::function<void()> callback) {
  // The channel never calls back from inside this call, so the lock is safe.
  std::lock_guard lock(mutex_);
  later_.OnClientGone(std::move(callback));
}

}  // namespace qor99::web
