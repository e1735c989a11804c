/*
 * Keeps server records and bootstrap tokens in two tables, with the secrets sealed and bound to
 * the server's id. Writing a record turns it into JSON and splits off the secret members; reading
 * opens them, merges them back and parses the whole. Most calls are a single statement, while
 * `UpdateServer` reads, changes and writes a record in one transaction under a row lock. Rows that
 * cannot be decoded are reported and treated as absent by the reading methods.
 */
#include "database/token_store.h"

#include "common/json.h"

namespace qor99::database {
namespace {

using registry::BootstrapTokenInfo;
using registry::ServerRegistration;

// These two names go into the associated data of every value sealed here; after a change to one,
// the values stored before no longer open.
constexpr const char* kSecretsColumn = "servers.secrets";
constexpr const char* kTokenColumn = "bootstrap_tokens.token";
// The members of a record's JSON form that are sealed.
constexpr const char* kSecretMembers[] = {"dilithium_private", "ed25519_private", "pepper",
                                          "master_mnemonic", "bootstrap_token"};

constexpr Statement kServer{"servers_get",
                            "SELECT record, secrets FROM servers WHERE server_id = $1"};
// The lock lasts until the transaction ends, so a second update of the same server waits and then
// reads what the first one wrote. With a plain SELECT both could start from the same record and
// one change would be lost.
constexpr Statement kServerLocked{
    "servers_get_locked", "SELECT record, secrets FROM servers WHERE server_id = $1 FOR UPDATE"};
constexpr Statement kHasServer{"servers_has", "SELECT 1 FROM servers WHERE server_id = $1"};
constexpr Statement kServerCount{"servers_count", "SELECT count(*) FROM servers"};
// Replaces both columns together, so the public text and the secrets in a row come from the same
// write.
constexpr Statement kPutServer{
    "servers_put",
    "INSERT INTO servers (server_id, record, secrets) VALUES ($1, $2, $3)"
    " ON CONFLICT (server_id) DO UPDATE SET record = EXCLUDED.record, secrets = EXCLUDED.secrets"};
constexpr Statement kDeleteServer{"servers_delete", "DELETE FROM servers WHERE server_id = $1"};
// The id comes first here, so the record and the secrets are columns 1 and 2, not 0 and 1 as in
// `kServer`.
constexpr Statement kAllServers{
    "servers_all", "SELECT server_id, record, secrets FROM servers ORDER BY server_id"};
constexpr Statement kToken{"tokens_get",
                           "SELECT token, expires_at, delivered FROM bootstrap_tokens"
                           " WHERE server_id = $1"};
constexpr Statement kPutToken{
    "tokens_put",
    "INSERT INTO bootstrap_tokens (server_id, token, expires_at, delivered)"
    " VALUES ($1, $2, $3, $4) ON CONFLICT (server_id) DO UPDATE SET token = EXCLUDED.token,"
    " expires_at = EXCLUDED.expires_at, delivered = EXCLUDED.delivered"};
constexpr Statement kDeleteToken{"tokens_delete",
                                 "DELETE FROM bootstrap_tokens WHERE server_id = $1"};
// Testing and setting the flag in one statement lets only one caller have the token: a second call
// finds `delivered` true, updates nothing and gets no row.
constexpr Statement kDeliverToken{"tokens_deliver",
                                  "UPDATE bootstrap_tokens SET delivered = true"
                                  " WHERE server_id = $1 AND NOT delivered"
                                  " RETURNING token, expires_at"};
constexpr Statement kAllTokens{"tokens_all",
                               "SELECT server_id, token, expires_at, delivered"
                               " FROM bootstrap_tokens ORDER BY server_id"};

// A record's two columns: the public JSON text and the sealed secrets.
struct EncodedServer {
  // Readable to anyone who can read the table: it holds whatever `kSecretMembers` does not name.
  std::string record;
  Bytes secrets;
};

// Splits a record by `kSecretMembers`. A secret member added to the record's JSON form must be
// added to that list too, or it is stored in the plain column.
Result<EncodedServer> encodeServer(const DataKey& key, const std::string& server_id,
                                   const ServerRegistration& record) {
  Result<json::Value> value = ToJSON(record);
  if (!value) return std::unexpected(value.error());
  // Declared right after the value it refers to, so it is destroyed before that value on every
  // return; the same holds for `wipe_secrets`.
  json::TextsWiper wipe_value(*value);
  json::Value secrets = json::Value::object();
  json::TextsWiper wipe_secrets(secrets);
  for (const char* member : kSecretMembers) {
    auto found = value->find(member);
    // A record without this member is no error: the name is then missing from both parts and is
    // missing again after decoding.
    if (found == value->end()) continue;
    secrets[member] = std::move(*found);
    // Moving the content out is not enough, as the name would stay in the public text. The erase
    // comes last because it invalidates `found`.
    value->erase(member);
  }
  // Sealed even when no secret was found: the text is then that of an empty object, which
  // `decodeServer` accepts.
  const SecureString secret_text = json::MarshalSecret(secrets);
  Result<Bytes> sealed = key.Seal(AsBytes(secret_text), kSecretsColumn, server_id);
  if (!sealed) return std::unexpected(sealed.error());
  return EncodedServer{json::Marshal(*value), std::move(*sealed)};
}

}  // namespace

DatabaseTokenStore::DatabaseTokenStore(Pool& pool, const DataKey& key, Console console)
    : pool_(pool), key_(key), console_(std::move(console)) {}

void DatabaseTokenStore::report(const Error& error) const {
  if (console_) console_("Database error: " + error.Message());
}

// The reverse of `encodeServer`. The secrets are opened before anything is parsed, so a wrong data
// key shows up as an error naming the server and not as a parse error.
Result<ServerRegistration> DatabaseTokenStore::decodeServer(std::string_view server_id,
                                                            std::string_view record,
                                                            ByteView secrets) const {
  Result<SecureBytes> opened = key_.Open(secrets, kSecretsColumn, server_id);
  if (!opened) return Wrap("server " + std::string(server_id), opened.error());
  Result<json::SecretValue> value = json::ParseSecretStrict(record);
  if (!value) return std::unexpected(value.error());
  Result<json::SecretValue> secret = json::ParseSecretStrict(AsText(*opened));
  if (!secret) return std::unexpected(secret.error());
  // The merge below works by member name, so both parts must be objects; valid JSON such as an
  // array or a number is refused here.
  if (!value->is_object() || !secret->is_object()) return Fail("server record is not an object");
  // A name found in both parts takes the sealed value, so text placed in the plain column cannot
  // override a secret.
  for (auto& [name, member] : secret->items()) (*value)[name] = std::move(member);
  return registry::ServerRegistrationFromJSON(std::move(*value));
}

// Rebuilds the token's JSON form so that the registry's own parser reads the expiry. The flag
// comes from the caller, because `DeliverToken` has no such column in its result.
Result<BootstrapTokenInfo> DatabaseTokenStore::decodeToken(std::string_view server_id,
                                                           ByteView token,
                                                           std::string_view expires_at,
                                                           bool delivered) const {
  Result<SecureBytes> opened = key_.Open(token, kTokenColumn, server_id);
  if (!opened) return Wrap("bootstrap token " + std::string(server_id), opened.error());
  json::SecretValue value = json::SecretValue::object();
  value["Token"] = SecureString::Base(AsText(*opened));
  value["ExpiresAt"] = SecureString::Base(expires_at);
  value["Delivered"] = delivered;
  return registry::BootstrapTokenInfoFromJSON(std::move(value));
}

// An empty answer means no row, a failed call or a record that does not decode; only the last two
// are reported.
std::optional<ServerRegistration> DatabaseTokenStore::Server(std::string_view server_id) const {
  Result<Rows> rows = pool_.Run(kServer, {Param(server_id)});
  if (!rows) {
    report(rows.error());
    return std::nullopt;
  }
  if (rows->Size() == 0) return std::nullopt;
  Result<ServerRegistration> record = decodeServer(server_id, rows->Text(0, 0), rows->Binary(0, 1));
  if (!record) {
    report(record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

// Looks only for the row and opens nothing, so it can be true for a server whose record `Server`
// cannot decode.
bool DatabaseTokenStore::HasServer(std::string_view server_id) const {
  Result<Rows> rows = pool_.Run(kHasServer, {Param(server_id)});
  if (!rows) report(rows.error());
  return rows && rows->Size() > 0;
}

size_t DatabaseTokenStore::ServerCount() const {
  Result<Rows> rows = pool_.Run(kServerCount, {});
  if (!rows) {
    report(rows.error());
    return 0;
  }
  return static_cast<size_t>(rows->Integer(0, 0));
}

// If encoding fails, nothing is sent and the stored row stays as it was. The caller gets no sign
// of a failure; it goes only to the console.
void DatabaseTokenStore::PutServer(const std::string& server_id, ServerRegistration record) {
  Result<EncodedServer> encoded = encodeServer(key_, server_id, record);
  if (!encoded) return report(encoded.error());
  Result<Rows> rows = pool_.Run(
      kPutServer, {Param(server_id), Param(encoded->record), Param::Binary(encoded->secrets)});
  if (!rows) report(rows.error());
}

void DatabaseTokenStore::DeleteServer(std::string_view server_id) {
  Result<Rows> rows = pool_.Run(kDeleteServer, {Param(server_id)});
  if (!rows) report(rows.error());
}

// Returns true only when the row existed, the change was encoded and written, and the transaction
// succeeded.
bool DatabaseTokenStore::UpdateServer(std::string_view server_id,
                                      const std::function<void(ServerRegistration&)>& change) {
  bool found = false;
  Result<> done = pool_.Transaction([&](Connection& connection) -> Result<> {
    const Param id(server_id);
    Result<Rows> rows = connection.Run(kServerLocked, std::span(&id, 1));
    if (!rows) return std::unexpected(rows.error());
    // No such server: the transaction ends without an error, `change` is not called and `found`
    // stays false.
    if (rows->Size() == 0) return {};
    Result<ServerRegistration> record =
        decodeServer(server_id, rows->Text(0, 0), rows->Binary(0, 1));
    if (!record) return std::unexpected(record.error());
    // Runs while the row is locked, so it should be short. Writing the same server through this
    // store from inside it would use another connection and wait for the lock this transaction
    // holds.
    change(*record);
    const std::string key(server_id);
    Result<EncodedServer> encoded = encodeServer(key_, key, *record);
    if (!encoded) return std::unexpected(encoded.error());
    const Param params[] = {id, Param(encoded->record), Param::Binary(encoded->secrets)};
    Result<Rows> written = connection.Run(kPutServer, params);
    if (!written) return std::unexpected(written.error());
    found = true;
    return {};
  });
  // Tested before `found`, which may already be true when the commit itself fails.
  if (!done) {
    report(done.error());
    return false;
  }
  return found;
}

// Loads and decodes every server for each search, because `match` needs whole records, secrets
// included. Records that do not decode are never offered to it.
std::vector<std::string> DatabaseTokenStore::FindServers(
    const std::function<bool(const ServerRegistration&)>& match) const {
  std::vector<std::string> found;
  for (const auto& [id, record] : Servers()) {
    if (match(record)) found.push_back(id);
  }
  return found;
}

// Reading does not mark the token as delivered, and the expiry is not tested: an expired token is
// returned with its time for the caller to judge.
std::optional<BootstrapTokenInfo> DatabaseTokenStore::Token(std::string_view server_id) const {
  Result<Rows> rows = pool_.Run(kToken, {Param(server_id)});
  if (!rows) {
    report(rows.error());
    return std::nullopt;
  }
  if (rows->Size() == 0) return std::nullopt;
  Result<BootstrapTokenInfo> info =
      decodeToken(server_id, rows->Binary(0, 0), rows->Text(0, 1), rows->Boolean(0, 2));
  if (!info) {
    report(info.error());
    return std::nullopt;
  }
  return std::move(*info);
}

// Replaces any earlier token of the server together with its flag, so storing one with `delivered`
// false makes it deliverable again.
void DatabaseTokenStore::PutToken(const std::string& server_id, BootstrapTokenInfo info) {
  Result<json::Value> value = ToJSON(info);
  if (!value) return report(value.error());
  json::TextsWiper wipe(*value);
  Result<Bytes> sealed = key_.Seal(AsBytes(info.token), kTokenColumn, server_id);
  // Only after sealing, which still needs the text; it is done before the error test so that a
  // failed sealing clears it too.
  SecureWipe(info.token.data(), info.token.size());
  if (!sealed) return report(sealed.error());
  // Taken from the JSON form, so the column holds the same text that `decodeToken` later hands to
  // the parser under this name.
  const std::string expires_at = (*value)["ExpiresAt"].get<std::string>();
  Result<Rows> rows = pool_.Run(kPutToken, {Param(server_id), Param::Binary(*sealed),
                                            Param(expires_at), Param::Boolean(info.delivered)});
  if (!rows) report(rows.error());
}

void DatabaseTokenStore::DeleteToken(std::string_view server_id) {
  Result<Rows> rows = pool_.Run(kDeleteToken, {Param(server_id)});
  if (!rows) report(rows.error());
}

std::optional<BootstrapTokenInfo> DatabaseTokenStore::DeliverToken(std::string_view server_id) {
  Result<Rows> rows = pool_.Run(kDeliverToken, {Param(server_id)});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return std::nullopt;
  Result<BootstrapTokenInfo> info =
      decodeToken(server_id, rows->Binary(0, 0), rows->Text(0, 1), false);
  if (!info) {
    report(info.error());
    return std::nullopt;
  }
  return std::move(*info);
}

// One bad record is reported and skipped, so it does not hide the others. The list can therefore
// be shorter than `ServerCount`, and an empty one can also mean a failed call.
std::vector<std::pair<std::string, ServerRegistration>> DatabaseTokenStore::Servers() const {
  std::vector<std::pair<std::string, ServerRegistration>> servers;
  Result<Rows> rows = pool_.Run(kAllServers, {});
  if (!rows) {
    report(rows.error());
    return servers;
  }
  servers.reserve(rows->Size());
  for (size_t i = 0; i < rows->Size(); ++i) {
    // Copied because it goes into the result, which outlives `rows`.
    const std::string id(rows->Text(i, 0));
    Result<ServerRegistration> record = decodeServer(id, rows->Text(i, 1), rows->Binary(i, 2));
    if (!record) {
      report(record.error());
      continue;
    }
    servers.emplace_back(id, std::move(*record));
  }
  return servers;
}

// Follows the same rule as `Servers`: a token that does not open is reported and left out.
// Delivered and expired tokens are included.
std::vector<std::pair<std::string, BootstrapTokenInfo>> DatabaseTokenStore::Tokens() const {
  std::vector<std::pair<std::string, BootstrapTokenInfo>> tokens;
  Result<Rows> rows = pool_.Run(kAllTokens, {});
  if (!rows) {
    report(rows.error());
    return tokens;
  }
  for (size_t i = 0; i < rows->Size(); ++i) {
    const std::string id(rows->Text(i, 0));
    Result<BootstrapTokenInfo> info =
        decodeToken(id, rows->Binary(i, 1), rows->Text(i, 2), rows->Boolean(i, 3));
    if (!info) {
      report(info.error());
      continue;
    }
    tokens.emplace_back(id, std::move(*info));
  }
  return tokens;
}

}  // namespace qor99::database
