// The HTTP side of server enrolment and identity registration: the routes
// /api/server/setup, /api/server/poll, /api/server/approve,
// /api/identity/register, /register-server and /register-identity, on top of
// `EnrolmentFlow` (enrol_flow.h).
//
// Setup, poll and the pages are open; registration accepts the service's
// access token or a registration's own token (enrol_flow.h) and runs on the
// worker pool; a poll is answered later through `LaterReply` without holding
// a thread. Links handed out are built from the request being answered
// (`Server::LinkBaseURL`).
//
// Thread safety: as `Server`.
#pragma once

#include "registry/identity_registry.h"
#include "registry/token_database.h"
#include "web/enrol_flow.h"
#include "web/request.h"
#include "web/router.h"

namespace qor99::web {

class Server;

class EnrolmentAPI {
 public:
  // Uses `server`'s timers, workers, audit logger, token and front-end files.
  EnrolmentAPI(Server& server, registry::IdentityRegistry& registry,
               registry::TokenDatabase& tokens);

  void Register(Router& router);

  EnrolmentFlow& Flow() { return flow_; }

 private:
  void handleServerSetup(const Request& request, Response& response);
  void handleServerPoll(const Request& request, Response& response);
  void handleServerRegisterPage(const Request& request, Response& response);
  void handleIdentityRegisterPage(const Request& request, Response& response);
  void handleServerApprove(const Request& request, Response& response);
  void handleRegisterIdentity(const Request& request, Response& response);
  void page(const Request& request, Response& response, RegisterPageRequest::Route route);
  void audit(const EnrolReply& reply) const;
  void send(const EnrolReply& reply, Response& response) const;

  Server& server_;
  EnrolmentFlow flow_;
};

}  // namespace qor99::web
