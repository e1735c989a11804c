// The identity registry, identity-file and token-database endpoints.
//
// Registry (the in-memory identities, see registry/identity_registry.h):
//   POST /api/identity/get        token    {"fingerprint", "server_id"} -> the Identity
//   POST /api/server/auth         open     {"server_id", "fingerprint"} -> public keys
//   POST /api/user/auth           open     {"username", "fingerprint"} -> 501 on a match
//   any  /api/identity/revoke     token    {"fingerprint", "reason"} -> {"success": true}
// Identity files in the directory given at construction ("./data/identities"
// in the program), each request opening the store anew:
//   any  /api/identity/save       token    {"identity", "passphrase"} -> {"success", "filename"}
//   any  /api/identity/load       token    {"filename", "passphrase"} -> the Identity
//   any  /api/identity/list       token    -> {"identities": [names] or null}
//   any  /api/identity/delete     token    ?filename=... -> {"success": true}
// Token database (registry/token_api.h):
//   POST /api/server/store-token  token    {"server_id", "bootstrap_token"} -> {"success": true}
//   any  /api/server/token        open     ?server_id=... -> the bootstrap token
//   POST /api/server/bootstrap    open     {"server_id", "bootstrap_token"} -> key material
//   POST /api/server/heartbeat    open     {"server_id"} -> {"expires_at", "status"}
//   any  /api/server/list         token    -> every server record, or null
//
// "token" routes sit behind the access-token guard, which answers before
// anything else (401 {"error":"Unauthorized"}, audited); the handlers test the
// token once more themselves. Storing a bootstrap token is an operator action
// and needs the access token: otherwise anyone who knows a server ID could
// replace its token and then fetch its keys. POST-only routes answer other
// methods with 405 {"error":"Method not allowed"}.
//
// File names given to load and delete must be plain names inside the
// directory (no "/", "..", NUL byte, not ".", at most 255 bytes); others get
// 400 with the store's message before any file is touched. Symbolic links and
// other non-regular entries in the directory are never followed, loaded,
// deleted or listed.
//
// Every audit record of an answer is written before the answer is sent.
// Answers that carry key material, a mnemonic or a bootstrap token go out
// through the wiping reply. The identity-file handlers (a 64 MiB key
// derivation each) and every handler that writes the token database run on
// the worker pool when `heavy` is given.
//
// Thread-safe: handlers run concurrently; the registry and the database lock
// themselves, the identity files take no lock.
#pragma once

#include <functional>
#include <string>

#include "audit/logger.h"
#include "registry/identity_registry.h"
#include "registry/outcome.h"
#include "registry/token_database.h"
#include "web/handler.h"

namespace qor99::web {

// Where the program keeps identity files, relative to the working directory.
inline constexpr const char* kIdentityDirectory = "./data/identities";

class RegistryAPI {
 public:
  // `registry` and `database` must outlive the API; `audit_logger` may be
  // null (nothing is audited then); `has_valid_token` is the access-token
  // test.
  RegistryAPI(registry::IdentityRegistry& registry, registry::TokenDatabase& database,
              const audit::Logger* audit_logger,
              std::function<bool(const HTTPRequest&)> has_valid_token,
              std::string identity_directory = kIdentityDirectory);

  // Where the identity files live from now on; before the routes serve.
  void SetIdentityDirectory(std::string directory) { identity_directory_ = std::move(directory); }

  // Registers the thirteen routes: the token routes wrapped by `guard`, the
  // heavy ones by `heavy` (inside the guard) when it is given.
  void Register(Router& router, const std::function<Handler(Handler)>& guard,
                const std::function<Handler(Handler)>& heavy = {});

  void handleGetIdentity(const Request& request, Response& response) const;
  void handleServerAuth(const Request& request, Response& response) const;
  void handleUserAuth(const Request& request, Response& response) const;
  void handleRevokeIdentity(const Request& request, Response& response) const;
  void handleSaveIdentity(const Request& request, Response& response) const;
  void handleLoadIdentity(const Request& request, Response& response) const;
  void handleListIdentities(const Request& request, Response& response) const;
  void handleDeleteIdentity(const Request& request, Response& response) const;
  void handleStoreBootstrapToken(const Request& request, Response& response) const;
  void handleGetBootstrapToken(const Request& request, Response& response) const;
  void handleServerBootstrap(const Request& request, Response& response) const;
  void handleServerHeartbeat(const Request& request, Response& response) const;
  void handleServerList(const Request& request, Response& response) const;

  // Removes the servers whose registration was abandoned (registered through
  // a registration token, never bootstrapped within a day) from the token
  // database and the registry, auditing each as SERVER_REGISTRATION_ABANDONED
  // "Server registration abandoned server=<id>" with details
  // "registered=<RFC 3339 time>, fingerprint=<fingerprint>".
  void RemoveAbandonedServers() const;

 private:
  // Writes the outcome's audit record, then fills the response (through the
  // wiping reply when it is secret, or when `secret` says so).
  void send(Response& response, registry::Outcome outcome, bool secret = false) const;
  // The 401 of a handler's own token test (audited like the guard's).
  bool refuseWithoutToken(const Request& request, Response& response) const;

  registry::IdentityRegistry& registry_;
  registry::TokenDatabase& database_;
  const audit::Logger* audit_logger_;
  std::function<bool(const HTTPRequest&)> has_valid_token_;
  std::string identity_directory_;
};

}  // namespace qor99::web
