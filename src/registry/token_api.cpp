/*
 * Turns request bodies and parameters into token database calls, and the results into an Outcome
 * with status, JSON and audit record. Each operation refuses malformed input before touching the
 * database, then maps the returned status to a reply. Replies that carry a token or key material
 * are marked secret, so that the sender wipes them. No state is kept here; anything lasting lives
 * in the database passed in.
 */
#include "registry/token_api.h"

#include "common/format.h"

namespace qor99::registry {
namespace {

constexpr const char* kDetailsError = "ERROR";
constexpr const char* kDetailsInfo = "INFO";

// The result contains the token in plain text, so the Outcome that carries it has to be marked
// secret.
json::Value tokenReply(std::string_view token, const Timestamp& expiry,
                       std::string_view server_id) {
  json::Value body = json::Value::object();
  body["bootstrap_token"] = std::string(token);
  body["expires_at"] = expiry.Rfc3339();
  body["server_id"] = std::string(server_id);
  return body;
}

// The client receives only the short `error`; `message`, which names the server and the exact
// reason, goes to the audit record alone.
Outcome bootstrapError(int status, const char* error, std::string message) {
  return ErrorOutcome(status, error,
                      AuditRecord{"BOOTSTRAP_ERROR", std::move(message), kDetailsError});
}

}  // namespace

// Copies private keys, mnemonic and pepper out of the record into ordinary JSON values, so the
// caller has to mark the reply secret.
json::Value BootstrapResponseJSON(const ServerRegistration& record) {
  json::Value body = json::Value::object();
  body["success"] = true;
  body["fingerprint"] = record.fingerprint;
  // An empty name leaves the key out, so readers must not expect it to be present.
  json::SetIfNotEmpty(body, "device_name", record.device_name);
  body["dilithium_public"] = json::FromBytes(record.dilithium_public);
  body["dilithium_private"] = json::FromBytes(record.dilithium_private);
  body["ed25519_public"] = json::FromBytes(record.ed25519_public);
  body["ed25519_private"] = json::FromBytes(record.ed25519_private);
  body["master_mnemonic"] = std::string(record.master_mnemonic.View());
  body["pepper"] = json::FromBytes(record.pepper);
  // These three are placeholders that are always empty objects, whatever the record holds.
  body["users"] = json::Value::object();
  body["word_counts"] = json::Value::object();
  body["user_knock_words"] = json::Value::object();
  body["created_at"] = record.registered_at.UnixSeconds();
  body["expires_at"] = record.expires_at.UnixSeconds();
  return body;
}

Outcome StoreBootstrapTokenOutcome(TokenDatabase& database, std::string_view body) {
  std::string server_id;
  std::string token;
  {
    json::Reader reader(body);
    server_id = reader.String("server_id");
    token = reader.String("bootstrap_token");
    // Tested once after both reads, and before either value is used. The decoder's message goes to
    // the audit record, not to the client.
    if (!reader.Ok()) {
      return ErrorOutcome(
          400, "Invalid request",
          AuditRecord{"TOKEN_STORE_ERROR", "Invalid request", reader.Failure()->Message()});
    }
  }
  // Well-formed JSON with an empty value ends here, without an audit record, unlike the malformed
  // body above.
  if (server_id.empty() || token.empty()) return ErrorOutcome(400, "Server ID and token required");
  // The expiry is chosen by the database, not by the request; it is needed here only for the audit
  // message.
  Timestamp expiry = database.StoreBootstrapToken(server_id, token);
  json::Value reply = json::Value::object();
  reply["success"] = true;
  return Outcome{
      200, std::move(reply),
      AuditRecord{"TOKEN_STORED",
                  "Bootstrap token stored server=" + server_id + ", expires=" + expiry.Long(),
                  kDetailsInfo},
      false};
}

Outcome GetBootstrapTokenOutcome(TokenDatabase& database, std::string_view server_id,
                                 std::string_view client_address) {
  if (server_id.empty()) return ErrorOutcome(400, "server_id required");
  // Built before the fetch because both the delivered and the already delivered audit records use
  // it.
  const std::string details =
      "server=" + std::string(server_id) + ", client=" + std::string(client_address);
  // This call hands the token out, so it must be made once per request; a second call would find
  // the token already delivered.
  TokenDatabase::FetchedToken fetched = database.FetchBootstrapToken(server_id);
  switch (fetched.status) {
    case TokenDatabase::FetchStatus::kNoServer:
      return ErrorOutcome(404, "Server not found");
    case TokenDatabase::FetchStatus::kNoToken:
      return ErrorOutcome(404, "No bootstrap token found for this server");
    case TokenDatabase::FetchStatus::kAlreadyDelivered:
      return ErrorOutcome(404, "Token already delivered",
                          AuditRecord{"SERVER_TOKEN_ERROR", "Token already delivered", details});
    // The only case that goes on to the reply; the others have returned, so `fetched` holds a
    // token and expiry below.
    case TokenDatabase::FetchStatus::kDelivered:
      break;
  }
  return Outcome{200, tokenReply(fetched.token, fetched.expires_at, server_id),
                 AuditRecord{"SERVER_TOKEN_DELIVERED", "Bootstrap token delivered", details}, true};
}

Outcome ServerBootstrapOutcome(TokenDatabase& database, std::string_view body) {
  std::string server_id;
  // Held in a SecureString and read with Secret, because this token is a credential the client
  // presents; the database call takes it in that form.
  SecureString token;
  {
    json::Reader reader(body);
    server_id = reader.String("server_id");
    token = reader.Secret("bootstrap_token");
    if (!reader.Ok()) {
      return ErrorOutcome(
          400, "Invalid request",
          AuditRecord{"BOOTSTRAP_ERROR", "Invalid request", reader.Failure()->Message()});
    }
  }
  if (server_id.empty() || token.empty()) return ErrorOutcome(400, "Server ID and token required");

  TokenDatabase::BootstrapResult result = database.Bootstrap(server_id, token);
  // A missing token and a wrong one give the client the same 401 "Invalid token", so the reply
  // does not reveal whether the server has a token. The audit message tells them apart.
  switch (result.check) {
    case TokenDatabase::BootstrapCheck::kNoToken:
      return bootstrapError(401, "Invalid token", "No token found for server=" + server_id);
    case TokenDatabase::BootstrapCheck::kMismatch:
      return bootstrapError(401, "Invalid token", "Token mismatch for server=" + server_id);
    case TokenDatabase::BootstrapCheck::kExpired:
      return bootstrapError(401, "Token expired", "Token expired for server=" + server_id);
    case TokenDatabase::BootstrapCheck::kNoServer:
      return bootstrapError(404, "Server not found", "Server not found server=" + server_id);
    case TokenDatabase::BootstrapCheck::kOk:
      break;
  }
  // `record` is dereferenced only after kOk; every other listed result has returned by now.
  return Outcome{200, BootstrapResponseJSON(*result.record),
                 AuditRecord{"BOOTSTRAP_SUCCESS", "Server bootstrap completed server=" + server_id,
                             kDetailsInfo},
                 true};
}

Outcome ServerHeartbeatOutcome(TokenDatabase& database, std::string_view body) {
  std::string server_id;
  {
    json::Reader reader(body);
    server_id = reader.String("server_id");
    if (!reader.Ok()) return ErrorOutcome(400, "Invalid request");
  }
  std::optional<Timestamp> expiry = database.Heartbeat(server_id);
  // An empty result means that no server was renewed, and it must be tested before the expiry is
  // read.
  if (!expiry) return ErrorOutcome(404, "Server not found");
  json::Value reply = json::Value::object();
  reply["expires_at"] = expiry->Rfc3339();
  reply["status"] = "ok";
  return Outcome{200, std::move(reply), std::nullopt, false};
}

Outcome ServerListOutcome(const TokenDatabase& database) {
  std::vector<std::pair<std::string, ServerRegistration>> servers = database.Store().Servers();
  // With no servers the body is the JSON null literal, not an empty array, so clients have to
  // accept both forms.
  if (servers.empty()) return Outcome{200, nullptr, std::nullopt, false};
  json::Value list = json::Value::array();
  for (const auto& [id, record] : servers) {
    // Conversion can fail for a single record, so the result is tested before it is moved into the
    // list.
    Result<json::Value> value = ToJSON(record);
    // A record whose times RFC 3339 cannot write (never one this program
    // made) is left out rather than failing the whole list.
    if (!value) continue;
    list.push_back(std::move(*value));
  }
  // Marked secret because the records are listed in full; the null reply above carries nothing to
  // wipe.
  return Outcome{200, std::move(list), std::nullopt, true};
}

}  // namespace qor99::registry
