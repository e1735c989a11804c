#include "web/enrol_api.h"

#include "common/format.h"
#include "signin/rules.h"
#include "web/handler.h"
#include "web/server.h"

namespace qor99::web {

namespace {

constexpr const char* kMethodNotAllowed = "Method not allowed";

}  // namespace

EnrolmentAPI::EnrolmentAPI(Server& server, registry::IdentityRegistry& registry,
                           registry::TokenDatabase& tokens)
    : server_(server),
      flow_(server.Timers(), registry, tokens, [&server](const signin::AuditEvent& event) {
        if (const audit::Logger* logger = server.AuditLogger())
          logger->LogSystemEvent(event.event, event.message, event.details);
      }) {}

void EnrolmentAPI::Register(Router& router) {
  auto bind = [this](void (EnrolmentAPI::*handler)(const Request&, Response&)) -> Handler {
    return [this, handler](const Request& request, Response& response) {
      (this->*handler)(request, response);
    };
  };
  router.Handle("/api/server/setup", bind(&EnrolmentAPI::handleServerSetup));
  router.Handle("/api/server/poll", bind(&EnrolmentAPI::handleServerPoll));
  router.Handle("/api/server/approve", bind(&EnrolmentAPI::handleServerApprove));
  router.Handle("/register-server", bind(&EnrolmentAPI::handleServerRegisterPage));
  router.Handle("/register-identity", bind(&EnrolmentAPI::handleIdentityRegisterPage));
  // The access guard, widened to a registration's own token (checked by the
  // flow); the derivations (a Dilithium key pair, or Argon2id) run on the
  // workers, and a request without any token never reaches them.
  Handler registration = server_.OnWorkers(bind(&EnrolmentAPI::handleRegisterIdentity));
  router.Handle("/api/identity/register",
                [this, registration](const Request& request, Response& response) {
                  const HTTPRequest& http = request.http;
                  if (!server_.hasValidToken(http) && http.GetParamValue("token").empty() &&
                      http.GetHeaderValue("X-Access-Token").empty()) {
                    return server_.RejectUnauthorized(request, response);
                  }
                  registration(request, response);
                });
}

void EnrolmentAPI::audit(const enrol::EnrolReply& reply) const {
  const audit::Logger* logger = server_.AuditLogger();
  if (logger == nullptr) return;
  for (const signin::AuditEvent& event : reply.audit)
    logger->LogSystemEvent(event.event, event.message, event.details);
}

void EnrolmentAPI::send(const enrol::EnrolReply& reply, Response& response) const {
  audit(reply);
  if (reply.cors) {
    response.SetHeader("Access-Control-Allow-Origin", "*");
    response.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    response.SetHeader("Access-Control-Allow-Headers", "Content-Type");
  }
  switch (reply.kind) {
    case enrol::EnrolReply::Kind::kJSON:
      sendAPIResponse(response, reply.json, reply.status);
      return;
    case enrol::EnrolReply::Kind::kHtml:
      response.status = reply.status;
      response.SetContent(reply.text, kHTMLContentType);
      return;
    case enrol::EnrolReply::Kind::kText:
      SendPlainTextError(response, reply.text, reply.status);
      return;
    case enrol::EnrolReply::Kind::kEmpty:
      response.status = reply.status;
      return;
  }
}

void EnrolmentAPI::handleServerSetup(const Request& request, Response& response) {
  if (request.http.method != "POST") return SendAPIError(response, kMethodNotAllowed, 405);
  send(flow_.Setup(request.body, server_.LinkBaseURL(request.http), ClientAddress(request.http)),
       response);
}

std::function<void()> EnrolmentAPI::onWorkersIfWaiting(std::string client,
                                                       std::function<void()> work) const {
  // The gone notice comes on an I/O thread; a store in the shared database
  // waits for it, which only a worker may do. Refused (the pool is full), the
  // poll keeps its place until its time-out, as before.
  if (!server_.UsesDatabase()) return work;
  return [this, client = std::move(client), work = std::move(work)] {
    server_.Workers().Submit(http::WorkerPool::Job{
        .client = client,
        .run = work,
        .abandoned = nullptr,
        .refuse = [](http::WorkerPool::Refusal) {},
    });
  };
}

void EnrolmentAPI::handleServerPoll(const Request& request, Response& response) {
  if (request.http.method != "POST") return SendAPIError(response, kMethodNotAllowed, 405);
  const std::string client = ClientAddress(request.http);
  // The channel is asked directly: it may be, while the reply is being sent.
  std::shared_ptr<http::ReplyChannel> channel = request.channel;
  auto later = std::make_shared<LaterReply>(request.ReplyLater(response));
  flow_.Poll(enrol::PollRequest{.body = request.body,
                                .client_address = client,
                                .client_gone = [channel] { return channel->ClientGone(); },
                                .on_client_gone =
                                    [this, channel, client](std::function<void()> callback) {
                                      channel->OnClientGone(
                                          onWorkersIfWaiting(client, std::move(callback)));
                                    }},
             [this, later](enrol::EnrolReply reply) {
               Response done;
               send(reply, done);
               later->Send(std::move(done));
             });
}

void EnrolmentAPI::page(const Request& request, Response& response,
                        enrol::RegisterPageRequest::Route route) {
  const HTTPRequest& http = request.http;
  const std::string code = http.GetParamValue("code");
  const std::string type = http.GetParamValue("type");
  const std::string id = http.GetParamValue("id");
  const std::string server = http.GetParamValue("server");
  const std::string base_url = server_.LinkBaseURL(http);
  enrol::RegisterPageRequest page_request{.route = route,
                                          .method = http.method,
                                          .code = code,
                                          .type = type,
                                          .id = id,
                                          .server = server,
                                          .base_url = base_url};
  send(flow_.Page(page_request,
                  enrol::LoadRegisterTemplate(server_.FrontendFiles(), server_.DevMode(),
                                              kDevFrontendDirectory)),
       response);
}

void EnrolmentAPI::handleServerRegisterPage(const Request& request, Response& response) {
  page(request, response, enrol::RegisterPageRequest::Route::kServer);
}

void EnrolmentAPI::handleIdentityRegisterPage(const Request& request, Response& response) {
  page(request, response, enrol::RegisterPageRequest::Route::kIdentity);
}

void EnrolmentAPI::handleServerApprove(const Request&, Response& response) {
  send(enrol::EnrolmentFlow::Approve(), response);
}

void EnrolmentAPI::handleRegisterIdentity(const Request& request, Response& response) {
  const HTTPRequest& http = request.http;
  if (http.method != "POST") return SendAPIError(response, kMethodNotAllowed, 405);
  const bool access_token = server_.hasValidToken(http);
  std::string other_token;
  if (!access_token) {
    other_token = http.GetParamValue("token");
    if (other_token.empty()) other_token = http.GetHeaderValue("X-Access-Token");
  }
  const std::string remote = PeerAddress(http);
  send(flow_.Register(enrol::RegisterRequest{request.body, remote, access_token, other_token}),
       response);
}

}  // namespace qor99::web
