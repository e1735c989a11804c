// The HTTP side of server enrolment and identity registration: the routes
// /api/server/setup, /api/server/poll, /api/server/approve,
// /api/identity/register, /register-server and /register-identity, on top of
// `enrol::EnrolmentFlow` (enrol/flow.h).
//
// Setup, poll and the pages are open; registration accepts the service's
// access token or a registration's own token (enrol/flow.h) and runs on the
// worker pool; a poll is answered later through `LaterReply` without holding
// a thread, and counts against its client address's share of waiting polls
// (the address a trusted proxy forwarded, else the peer's), which asks the
// reply whether the client has gone. Links handed out are built from the
// request being answered (`Server::LinkBaseURL`).
//
// Thread safety: as `Server`.
#pragma once

#include <functional>
#include <string>

#include "enrol/flow.h"
#include "registry/identity_registry.h"
#include "registry/token_database.h"
#include "web/handler.h"

namespace qor99::web {

class Server;

class EnrolmentAPI {
 public:
  // Uses `server`'s timers, workers, audit logger, token and front-end files.
  EnrolmentAPI(Server& server, registry::IdentityRegistry& registry,
               registry::TokenDatabase& tokens);

  void Register(Router& router);

  enrol::EnrolmentFlow& Flow() { return flow_; }

 private:
  void handleServerSetup(const Request& request, Response& response);
  void handleServerPoll(const Request& request, Response& response);
  void handleServerRegisterPage(const Request& request, Response& response);
  void handleIdentityRegisterPage(const Request& request, Response& response);
  void handleServerApprove(const Request& request, Response& response);
  void handleRegisterIdentity(const Request& request, Response& response);
  void page(const Request& request, Response& response, enrol::RegisterPageRequest::Route route);
  void audit(const enrol::EnrolReply& reply) const;
  void send(const enrol::EnrolReply& reply, Response& response) const;
  // `work` as it is, or, with the shared database, handed to the worker
  // pool as a job of `client` when called.
  std::function<void()> onWorkersIfWaiting(std::string client, std::function<void()> work) const;

  Server& server_;
  enrol::EnrolmentFlow flow_;
};

}  // namespace qor99::web
