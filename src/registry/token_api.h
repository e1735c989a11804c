// The token-database endpoints as plain operations: each takes what the
// request carries (after the endpoint has checked the method and, where
// required, the access token) and returns the `Outcome` to send.
//
//   StoreBootstrapTokenOutcome  POST /api/server/store-token  {"server_id", "bootstrap_token"}
//   GetBootstrapTokenOutcome    /api/server/token?server_id=...
//   ServerBootstrapOutcome      POST /api/server/bootstrap    {"server_id", "bootstrap_token"}
//   ServerHeartbeatOutcome      POST /api/server/heartbeat    {"server_id"}
//   ServerListOutcome           /api/server/list
//
// Statuses, bodies and audit records:
//   store-token  400 "Invalid request" (audit TOKEN_STORE_ERROR "Invalid
//                request", details the decoder's error); 400 "Server ID and
//                token required"; 200 {"success":true} with audit TOKEN_STORED
//                "Bootstrap token stored server=<id>, expires=<long time>",
//                details "INFO". The token itself is never in an audit record.
//   token        400 "server_id required"; 200 {"bootstrap_token",
//                "expires_at" (RFC 3339, whole seconds), "server_id"} from the
//                token store, else from the server's record, once per token
//                (secret; audit SERVER_TOKEN_DELIVERED "Bootstrap token
//                delivered", details "server=<id>, client=<address>"); later
//                404 "Token already delivered" (audit SERVER_TOKEN_ERROR
//                "Token already delivered", the same details) until a new
//                token is stored or the server registers again; 404 "No
//                bootstrap token found for this server" (record without a
//                token) or "Server not found". The expiry is not checked.
//   bootstrap    400 "Invalid request" (audit BOOTSTRAP_ERROR "Invalid
//                request", decoder error); 400 "Server ID and token required";
//                401 "Invalid token" (audit "No token found for server=<id>" or
//                "Token mismatch for server=<id>"); 401 "Token expired" (the
//                token is removed; audit "Token expired for server=<id>"); 404
//                "Server not found" (audit "Server not found server=<id>");
//                failures audited with details "ERROR". 200 BootstrapResponse
//                (secret) with audit BOOTSTRAP_SUCCESS "Server bootstrap
//                completed server=<id>", details "INFO".
//   heartbeat    400 "Invalid request"; 404 "Server not found"; 200
//                {"expires_at" (RFC 3339, whole seconds), "status":"ok"}. Not
//                audited.
//   list         200 an array of every record in full (secret), or null.
//
// Thread-safe (see TokenDatabase).
#pragma once

#include <string_view>

#include "registry/outcome.h"
#include "registry/token_database.h"

namespace qor99::registry {

Outcome StoreBootstrapTokenOutcome(TokenDatabase& database, std::string_view body);
Outcome GetBootstrapTokenOutcome(TokenDatabase& database, std::string_view server_id,
                                 std::string_view client_address);
Outcome ServerBootstrapOutcome(TokenDatabase& database, std::string_view body);
Outcome ServerHeartbeatOutcome(TokenDatabase& database, std::string_view body);
Outcome ServerListOutcome(const TokenDatabase& database);

// The BootstrapResponse of a record: success, fingerprint, device_name (left
// out when empty), the four keys, master_mnemonic, pepper, empty users,
// word_counts and user_knock_words, created_at (registration) and expires_at
// in whole seconds since 1970.
json::Value BootstrapResponseJSON(const ServerRegistration& record);

}  // namespace qor99::registry
