/*
 * Puts the identity registry, the identity files and the token database behind HTTP routes.
 * Register binds each path to a handler, wrapped as the route needs. Handlers for the registry and
 * the token database hand the request to a registry function and pass its Outcome to send, which
 * writes the audit event and the reply. Handlers for identity files read their own input, open a
 * store on the configured directory and turn its errors into statuses. RemoveAbandonedServers is
 * not a route: it keeps the registry in step with records the database has dropped.
 */
#include "web/registry_api.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/secure.h"
#include "engine/identity_json.h"
#include "registry/token_api.h"
#include "store/file_name.h"
#include "store/identity_store.h"
#include "web/handler.h"

namespace qor99::web {
namespace {

constexpr const char* kPathGetIdentity = "/api/identity/get";
constexpr const char* kPathServerAuth = "/api/server/auth";
constexpr const char* kPathUserAuth = "/api/user/auth";
constexpr const char* kPathRevokeIdentity = "/api/identity/revoke";
constexpr const char* kPathSaveIdentity = "/api/identity/save";
constexpr const char* kPathLoadIdentity = "/api/identity/load";
constexpr const char* kPathListIdentities = "/api/identity/list";
constexpr const char* kPathDeleteIdentity = "/api/identity/delete";
constexpr const char* kPathStoreToken = "/api/server/store-token";
constexpr const char* kPathGetToken = "/api/server/token";
constexpr const char* kPathBootstrap = "/api/server/bootstrap";
constexpr const char* kPathHeartbeat = "/api/server/heartbeat";
constexpr const char* kPathServerList = "/api/server/list";

constexpr const char* kMethodNotAllowed = "Method not allowed";
constexpr const char* kInvalidRequest = "Invalid request";
constexpr const char* kUnauthorized = "Unauthorized";
constexpr const char* kMissingFilename = "Missing filename";
constexpr const char* kMissingPassphrase = "Missing passphrase";
constexpr const char* kStoreFailed = "Failed to create identity store";

bool isPost(const Request& request) { return request.http.method == "POST"; }

// The last element of a path.
std::string baseName(const std::string& path) {
  // "data/identities/a.json" gives "a.json", and a path without a slash is returned whole.
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

json::Value successOnly() {
  json::Value reply = json::Value::object();
  reply["success"] = true;
  return reply;
}

// A failure of the store on a name it refuses is the client's: 400.
registry::Outcome storeFailure(const Error& error) {
  // The refusal is recognised by its message text, so the store has to report exactly this
  // constant. Any other failure becomes a 500 that carries the store's message.
  if (error.Message() == store::kInvalidFileNameMessage)
    return registry::ErrorOutcome(400, error.Message());
  return registry::ErrorOutcome(500, error.Message());
}

}  // namespace

// Holds references to the registry and the database and a plain pointer to the logger, so all
// three must outlive this object. A null logger turns auditing off.
RegistryAPI::RegistryAPI(registry::IdentityRegistry& registry, registry::TokenDatabase& database,
                         const audit::Logger* audit_logger,
                         std::function<bool(const HTTPRequest&)> has_valid_token,
                         std::string identity_directory)
    : registry_(registry),
      database_(database),
      audit_logger_(audit_logger),
      has_valid_token_(std::move(has_valid_token)),
      identity_directory_(std::move(identity_directory)) {}

void RegistryAPI::Register(Router& router, const std::function<Handler(Handler)>& guard,
                           const std::function<Handler(Handler)>& heavy) {
  // Turns a member function into a Handler. The result captures this, so the object must stay
  // alive and in place as long as the router can call it.
  auto bind = [this](void (RegistryAPI::*handler)(const Request&, Response&) const) -> Handler {
    return [this, handler](const Request& request, Response& response) {
      (this->*handler)(request, response);
    };
  };
  auto weighty = [&heavy](Handler handler) {
    // An empty heavy leaves the handler as it is, so a caller may register the routes without such
    // a wrapper.
    return heavy ? heavy(std::move(handler)) : std::move(handler);
  };

  router.Handle(kPathGetIdentity, guard(bind(&RegistryAPI::handleGetIdentity)));
  // Registered without guard, like user auth, token, bootstrap and heartbeat. The handlers of
  // these five do not call refuseWithoutToken either; those of the guarded routes do, so the two
  // lists have to be changed together.
  router.Handle(kPathServerAuth, bind(&RegistryAPI::handleServerAuth));
  router.Handle(kPathUserAuth, bind(&RegistryAPI::handleUserAuth));
  router.Handle(kPathRevokeIdentity, guard(bind(&RegistryAPI::handleRevokeIdentity)));
  // guard is the outer wrapper, so it sees the request before the heavy wrapper does. Swapping
  // them would spend the heavy wrapper's work on requests that guard turns away.
  router.Handle(kPathSaveIdentity, guard(weighty(bind(&RegistryAPI::handleSaveIdentity))));
  router.Handle(kPathLoadIdentity, guard(weighty(bind(&RegistryAPI::handleLoadIdentity))));
  router.Handle(kPathListIdentities, guard(weighty(bind(&RegistryAPI::handleListIdentities))));
  router.Handle(kPathDeleteIdentity, guard(weighty(bind(&RegistryAPI::handleDeleteIdentity))));
  router.Handle(kPathStoreToken, guard(weighty(bind(&RegistryAPI::handleStoreBootstrapToken))));
  router.Handle(kPathGetToken, bind(&RegistryAPI::handleGetBootstrapToken));
  router.Handle(kPathBootstrap, weighty(bind(&RegistryAPI::handleServerBootstrap)));
  router.Handle(kPathHeartbeat, weighty(bind(&RegistryAPI::handleServerHeartbeat)));
  router.Handle(kPathServerList, guard(weighty(bind(&RegistryAPI::handleServerList))));
}

void RegistryAPI::send(Response& response, registry::Outcome outcome, bool secret) const {
  // The audit event is written before the reply. Only an outcome that carries one is logged.
  if (outcome.audit && audit_logger_ != nullptr) {
    audit_logger_->LogSystemEvent(outcome.audit->event, outcome.audit->message,
                                  outcome.audit->details);
  }
  // Either the outcome or the caller can mark the reply as secret. The outcome is taken by value
  // so that its body can be moved out here instead of leaving a second copy behind.
  if (outcome.secret || secret) {
    SendSecretJSON(response, std::move(outcome.body), outcome.status);
  } else {
    sendAPIResponse(response, outcome.body, outcome.status);
  }
}

bool RegistryAPI::refuseWithoutToken(const Request& request, Response& response) const {
  // True means that the 401 has already been written and the handler must return at once. False
  // leaves the response untouched.
  if (has_valid_token_(request.http)) return false;
  SendAPIError(response, kUnauthorized, 401);
  if (audit_logger_ != nullptr) {
    audit_logger_->LogAPIEvent(request.http.path, request.http.method, ClientAddress(request.http),
                               401);
  }
  return true;
}

// --- Registry ----------------------------------------------------------------

void RegistryAPI::handleGetIdentity(const Request& request, Response& response) const {
  // The method is tested before the token here, so a GET without a token gets 405.
  // handleStoreBootstrapToken tests in the other order and answers 401.
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  if (refuseWithoutToken(request, response)) return;
  send(response, registry::GetIdentityOutcome(registry_, request.body));
}

void RegistryAPI::handleServerAuth(const Request& request, Response& response) const {
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  send(response, registry::ServerAuthOutcome(registry_, request.body));
}

void RegistryAPI::handleUserAuth(const Request& request, Response& response) const {
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  send(response, registry::UserAuthOutcome(registry_, request.body));
}

void RegistryAPI::handleRevokeIdentity(const Request& request, Response& response) const {
  // No method is tested on this route. The outcome function gets the token database as well as the
  // registry, unlike the lookups above.
  if (refuseWithoutToken(request, response)) return;
  send(response, registry::RevokeIdentityOutcome(registry_, database_, request.body));
}

// --- Identity files ----------------------------------------------------------

void RegistryAPI::handleSaveIdentity(const Request& request, Response& response) const {
  if (refuseWithoutToken(request, response)) return;
  json::Value identity_value;
  SecureString passphrase;
  {
    // The reader gathers errors over all fields, so a single Ok() after the last one is enough.
    // Nothing read may be used before that test.
    json::Reader reader(request.body);
    identity_value = reader.Member("identity");
    passphrase = reader.Secret("passphrase");
    // Accepted and ignored (the store names the file), but it must be text.
    (void)reader.String("filename");
    if (!reader.Ok()) return SendAPIError(response, kInvalidRequest, 400);
  }
  // A null identity and one of the wrong type get different answers: {"identity": null} gives
  // "Missing identity", while {"identity": 5} gives "Invalid request".
  if (identity_value.is_null()) return SendAPIError(response, "Missing identity", 400);
  if (!identity_value.is_object()) return SendAPIError(response, kInvalidRequest, 400);
  // Written back to text because the engine's parser takes JSON text, not a parsed value. The
  // engine thus decides which fields an identity needs, and its error detail is not passed to the
  // client.
  Result<engine::Identity> identity = engine::IdentityFromJSON(json::Marshal(identity_value));
  if (!identity) return SendAPIError(response, kInvalidRequest, 400);
  // Tested after the identity, so a request with both wrong hears about the identity first.
  if (passphrase.empty()) return SendAPIError(response, kMissingPassphrase, 400);

  // A store is opened for each request, so a directory that cannot be used shows up as a 500 on
  // that request rather than at start-up.
  Result<store::IdentityStore> store = store::NewIdentityStore(identity_directory_);
  if (!store) return SendAPIError(response, kStoreFailed, 500);
  Result<std::string> path = store->SaveIdentity(*identity, passphrase.View());
  if (!path) return send(response, storeFailure(path.error()));
  json::Value reply = json::Value::object();
  reply["success"] = true;
  // Only the last path element is returned: it is the form that load and delete expect, and it
  // leaves out the server's directory.
  reply["filename"] = baseName(*path);
  sendAPIResponse(response, reply, 200);
}

void RegistryAPI::handleLoadIdentity(const Request& request, Response& response) const {
  if (refuseWithoutToken(request, response)) return;
  std::string filename;
  SecureString passphrase;
  {
    json::Reader reader(request.body);
    filename = reader.String("filename");
    passphrase = reader.Secret("passphrase");
    if (!reader.Ok()) return SendAPIError(response, kInvalidRequest, 400);
  }
  if (filename.empty()) return SendAPIError(response, kMissingFilename, 400);
  if (passphrase.empty()) return SendAPIError(response, kMissingPassphrase, 400);
  // The name comes from the client and must be a single file name. Testing it here gives a 400
  // before the store is opened or any decryption is tried.
  if (!store::IsPlainFileName(filename))
    return SendAPIError(response, store::kInvalidFileNameMessage, 400);

  Result<store::IdentityStore> store = store::NewIdentityStore(identity_directory_);
  if (!store) return SendAPIError(response, kStoreFailed, 500);
  Result<engine::Identity> identity = store->LoadIdentity(filename, passphrase.View());
  // Failures other than a refused name become a 500 through storeFailure, which includes a file
  // that does not exist; only delete has a separate 404.
  if (!identity) return send(response, storeFailure(identity.error()));
  sendAPIResponse(response, engine::ToJSON(*identity), 200);
}

void RegistryAPI::handleListIdentities(const Request& request, Response& response) const {
  if (refuseWithoutToken(request, response)) return;
  Result<store::IdentityStore> store = store::NewIdentityStore(identity_directory_);
  if (!store) return SendAPIError(response, kStoreFailed, 500);
  Result<std::vector<std::string>> names = store->ListIdentities();
  if (!names) return SendAPIError(response, names.error().Message(), 500);
  json::Value reply = json::Value::object();
  if (names->empty()) {
    // An empty list is sent as null, not as [], so clients have to accept both null and an array.
    reply["identities"] = nullptr;
  } else {
    reply["identities"] = json::Value::array();
    for (std::string& name : *names) reply["identities"].push_back(std::move(name));
  }
  sendAPIResponse(response, reply, 200);
}

void RegistryAPI::handleDeleteIdentity(const Request& request, Response& response) const {
  if (refuseWithoutToken(request, response)) return;
  // Taken from the request's parameters, unlike save and load, which read a JSON body.
  std::string filename = request.http.GetParamValue("filename");
  if (filename.empty()) return SendAPIError(response, kMissingFilename, 400);
  if (!store::IsPlainFileName(filename))
    return SendAPIError(response, store::kInvalidFileNameMessage, 400);

  Result<store::IdentityStore> store = store::NewIdentityStore(identity_directory_);
  if (!store) return SendAPIError(response, kStoreFailed, 500);
  Result<> deleted = store->DeleteIdentity(filename);
  if (!deleted) {
    // Must come before storeFailure, which would turn a missing file into a 500.
    if (deleted.error().Is(std::errc::no_such_file_or_directory))
      return SendAPIError(response, "Identity not found", 404);
    return send(response, storeFailure(deleted.error()));
  }
  sendAPIResponse(response, successOnly(), 200);
}

// --- Token database ----------------------------------------------------------

void RegistryAPI::handleStoreBootstrapToken(const Request& request, Response& response) const {
  // The token is tested before the method, so a caller without one gets 401 whatever method it
  // used.
  if (refuseWithoutToken(request, response)) return;
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  send(response, registry::StoreBootstrapTokenOutcome(database_, request.body));
}

void RegistryAPI::handleGetBootstrapToken(const Request& request, Response& response) const {
  // The answer holds a bootstrap token: wiped once sent.
  send(response,
       registry::GetBootstrapTokenOutcome(database_, request.http.GetParamValue("server_id"),
                                          ClientAddress(request.http)),
       /*secret=*/true);
}

void RegistryAPI::handleServerBootstrap(const Request& request, Response& response) const {
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  send(response, registry::ServerBootstrapOutcome(database_, request.body));
}

void RegistryAPI::handleServerHeartbeat(const Request& request, Response& response) const {
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  send(response, registry::ServerHeartbeatOutcome(database_, request.body));
}

void RegistryAPI::RemoveAbandonedServers() const {
  // The database removes the records first and returns them; each is then forgotten in the
  // registry by both id and fingerprint.
  for (const registry::ServerRegistration& record : database_.RemoveAbandoned()) {
    registry_.ForgetServer(record.server_id, record.fingerprint);
    // Skips only the logging: the registry has already been updated, so the clean-up works without
    // a logger too.
    if (audit_logger_ == nullptr) continue;
    audit_logger_->LogSystemEvent(
        "SERVER_REGISTRATION_ABANDONED", "Server registration abandoned server=" + record.server_id,
        "registered=" + record.registered_at.Rfc3339() + ", fingerprint=" + record.fingerprint);
  }
}

void RegistryAPI::handleServerList(const Request& request, Response& response) const {
  if (refuseWithoutToken(request, response)) return;
  send(response, registry::ServerListOutcome(database_));
}

}  // namespace qor99::web
