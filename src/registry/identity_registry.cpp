/*
 * Keeps registered identities in a store keyed by fingerprint hash and answers the endpoint
 * requests that look them up, match them or revoke them. Changes go to the store first; when a
 * mirror file is in use and the entry is not a server's, a numbered copy of the non-server entries
 * is then written out. At start, the file supplies the users and devices and the token database's
 * records supply the servers. The endpoint functions parse the body, reject missing fields,
 * consult the registry and build the reply with its audit record.
 */
#include "registry/identity_registry.h"

#include <mutex>

#include "common/format.h"
#include "common/log.h"
#include "engine/identity_json.h"

namespace qor99::registry {
namespace {

// Base64 of the key, or null when there is none.
json::Value keyOrNull(const Bytes& key) {
  if (key.empty()) return nullptr;
  return json::FromBytes(key);
}

}  // namespace

// --- IdentityRegistry -------------------------------------------------------

IdentityRegistry::IdentityRegistry(std::unique_ptr<RegistryStore> store)
    : store_(std::move(store)) {}

IdentityRegistry::~IdentityRegistry() = default;

void IdentityRegistry::UseFile(const std::string& directory,
                               std::function<void(std::string_view)> console) {
  // The mirror gets its own copy of console here, before the original is moved into console_
  // below; the other order would hand the mirror a moved-from sink.
  file_ = std::make_unique<MirrorFile>(MirrorFile::Names{.directory = directory,
                                                         .file = std::string(kRegistryFileName),
                                                         .what = "registry",
                                                         .noun = "registry"},
                                       kMaxRegistryFileSize, console);
  console_ = std::move(console);
}

// Works in two passes: the first decodes the entries into a vector, the second puts them in the
// store. Each fault found on the way calls Damaged, which makes the mirror move the file aside
// before its next write instead of replacing it.
void IdentityRegistry::LoadFile() {
  if (!file_) return;
  std::optional<SecureString> text = file_->Read();
  // A missing file and one that could not be read both end here; the mirror has already printed a
  // warning for the second.
  if (!text) return;
  Result<json::Value> document = json::Parse(*text);
  if (!document) return file_->Damaged(document.error().Message());
  // A file holding just null counts as an empty registry, not as damage.
  if (document->is_null()) *document = json::Value::object();
  if (!document->is_object()) {
    return file_->Damaged(Sprintf("cannot read %s as the registry", document->type_name()));
  }
  // Read whole before anything enters the registry: a damaged file adds nothing.
  std::vector<engine::Identity> identities;
  json::Reader reader(json::Reader::kParsed, *document);
  json::Value entries = reader.Member("identities");
  if (!reader.Ok()) return file_->Damaged(reader.Failure()->Message());
  if (!entries.is_null() && !entries.is_object()) {
    return file_->Damaged(
        Sprintf("cannot read %s into member \"identities\"", entries.type_name()));
  }
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it.value().is_object()) {
      return file_->Damaged("identity " + it.key() + ": not an object");
    }
    // The entry is turned back into text because the decoder takes JSON text rather than a parsed
    // value.
    Result<engine::Identity> identity = engine::IdentityFromJSON(json::Marshal(it.value()));
    if (!identity)
      return file_->Damaged("identity " + it.key() + ": " + identity.error().Message());
    if (identity->type == engine::kIdentityServer) continue;
    identities.push_back(std::move(*identity));
  }
  for (const engine::Identity& identity : identities) {
    // The hash is computed afresh from the fingerprint; the key in the file serves only to name an
    // entry in error messages.
    store_->Put(engine::GetIdentityFingerprintHash(identity.fingerprint), identity);
  }
  const std::string line =
      Sprintf("✅ Loaded %zu identities from the registry file", identities.size());
  if (console_) {
    console_(line);
  } else {
    log::Print(line);
  }
}

void IdentityRegistry::RestoreServers(
    const std::vector<std::pair<std::string, ServerRegistration>>& servers) {
  for (const auto& [id, record] : servers) {
    // Without the second test, records that have no fingerprint would all share one key, the hash
    // of the empty string.
    if (record.revoked || record.fingerprint.empty()) continue;
    engine::Identity identity = ServerIdentity(record);
    store_->Put(engine::GetIdentityFingerprintHash(identity.fingerprint), identity);
  }
}

// Call only after the store has been changed, so that the copy taken here holds the change. The
// lock covers the numbering and the copying but not the disk write.
bool IdentityRegistry::saveFile() {
  uint64_t sequence = 0;
  std::vector<std::pair<std::string, engine::Identity>> entries;
  {
    std::lock_guard lock(file_order_);
    // Numbering and copying under one lock means a higher number never carries an older copy. If
    // copy 2 reaches the disk before copy 1, Write drops 1 and returns true, as 2 already holds
    // that change. Counting starts at 1 because the mirror's last written number starts at 0, and
    // a write numbered 0 would be dropped as old.
    sequence = ++next_sequence_;
    entries = store_->NonServerEntries();
  }
  // Write calls this function before it returns, if at all, so capturing entries by reference is
  // sound. A dropped copy is never turned into JSON.
  return file_->Write(sequence, [&]() -> std::optional<SecureString> {
    json::Value identities = json::Value::object();
    for (const auto& [hash, identity] : entries) identities[hash] = engine::ToJSON(identity);
    json::Value document = json::Value::object();
    document["identities"] = std::move(identities);
    return json::MarshalIndentSecret(document);
  });
}

// The entry stays in the store even when the result is false; only the file lags, until a later
// save succeeds.
bool IdentityRegistry::Register(const engine::Identity& identity) {
  store_->Put(engine::GetIdentityFingerprintHash(identity.fingerprint), identity);
  if (!file_ || identity.type == engine::kIdentityServer) return true;
  return saveFile();
}

std::optional<engine::Identity> IdentityRegistry::ByFingerprint(
    std::string_view fingerprint) const {
  return store_->ByFingerprintHash(engine::GetIdentityFingerprintHash(fingerprint));
}

std::optional<engine::Identity> IdentityRegistry::ByServerID(std::string_view server_id) const {
  return store_->ByServerID(server_id);
}

std::optional<engine::Identity> IdentityRegistry::Revoke(std::string_view fingerprint) {
  std::optional<engine::Identity> removed =
      store_->Remove(engine::GetIdentityFingerprintHash(fingerprint));
  // A failed save is on the console; memory has the revocation either way.
  if (removed && file_ && removed->type != engine::kIdentityServer) (void)saveFile();
  return removed;
}

void IdentityRegistry::ForgetServer(std::string_view server_id, std::string_view fingerprint) {
  if (server_id.empty()) return;
  (void)store_->Remove(engine::GetIdentityFingerprintHash(fingerprint), server_id);
}

// --- Endpoint operations ----------------------------------------------------

Outcome GetIdentityOutcome(const IdentityRegistry& registry, std::string_view body) {
  std::string fingerprint;
  std::string server_id;
  {
    json::Reader reader(body);
    fingerprint = reader.String("fingerprint");
    server_id = reader.String("server_id");
    if (!reader.Ok()) return ErrorOutcome(400, "Invalid request");
  }
  std::optional<engine::Identity> found;
  // With both fields empty neither look-up runs, and the request ends in the 404 below.
  if (!server_id.empty()) {
    found = registry.ByServerID(server_id);
  } else if (!fingerprint.empty()) {
    found = registry.ByFingerprint(fingerprint);
  }
  if (!found) return ErrorOutcome(404, "Identity not found");
  return Outcome{200, engine::ToJSON(*found), std::nullopt, false};
}

Outcome ServerAuthOutcome(const IdentityRegistry& registry, std::string_view body) {
  std::string server_id;
  std::string fingerprint;
  {
    json::Reader reader(body);
    server_id = reader.String("server_id");
    fingerprint = reader.String("fingerprint");
    if (!reader.Ok()) return ErrorOutcome(400, "Invalid request");
  }
  if (server_id.empty()) return ErrorOutcome(400, "Server ID required");
  if (fingerprint.empty()) return ErrorOutcome(400, "Fingerprint required");
  std::optional<engine::Identity> found = registry.ByFingerprint(fingerprint);
  // An unknown fingerprint and one belonging to a user or device get the same reply, so the caller
  // cannot tell them apart.
  if (!found || found->type != engine::kIdentityServer) {
    return ErrorOutcome(404, "Invalid server identity",
                        AuditRecord{"SERVER_AUTH_ERROR", "Invalid server identity", server_id});
  }
  // The fingerprint finds the entry and the ID must then match it exactly; the audit record keeps
  // both values, while the reply names neither.
  if (found->server_id != server_id) {
    return ErrorOutcome(403, "Server ID mismatch",
                        AuditRecord{"SERVER_AUTH_ERROR", "Server ID mismatch",
                                    "expected=" + found->server_id + ", got=" + server_id});
  }
  json::Value reply = json::Value::object();
  reply["success"] = true;
  reply["dilithium_public"] = keyOrNull(found->dilithium_public_key);
  reply["ed25519_public"] = keyOrNull(found->ed25519_public_key);
  reply["fingerprint"] = found->fingerprint;
  return Outcome{200, std::move(reply), std::nullopt, false};
}

Outcome UserAuthOutcome(const IdentityRegistry& registry, std::string_view body) {
  std::string username;
  std::string fingerprint;
  {
    json::Reader reader(body);
    username = reader.String("username");
    fingerprint = reader.String("fingerprint");
    if (!reader.Ok()) return ErrorOutcome(400, "Invalid request");
  }
  if (username.empty()) return ErrorOutcome(400, "Username required");
  if (fingerprint.empty()) return ErrorOutcome(400, "Fingerprint required");
  std::optional<engine::Identity> found = registry.ByFingerprint(fingerprint);
  // The type is tested before the name, so a device's or server's fingerprint gets this 404
  // whatever username came with it.
  if (!found || found->type != engine::kIdentityUser) {
    return ErrorOutcome(404, "Invalid user identity",
                        AuditRecord{"USER_AUTH_ERROR", "Invalid user identity", username});
  }
  if (found->user_identity != username) {
    return ErrorOutcome(403, "Username mismatch",
                        AuditRecord{"USER_AUTH_ERROR", "Username mismatch",
                                    "expected=" + found->user_identity + ", got=" + username});
  }
  // User sign-in goes through the browser approval flow instead.
  return ErrorOutcome(501, "Not implemented - use session tokens");
}

Outcome RevokeIdentityOutcome(IdentityRegistry& registry, TokenDatabase& database,
                              std::string_view body) {
  std::string fingerprint;
  std::string reason;
  {
    json::Reader reader(body);
    fingerprint = reader.String("fingerprint");
    reason = reader.String("reason");
    if (!reader.Ok()) return ErrorOutcome(400, "Invalid request");
  }
  if (fingerprint.empty()) return ErrorOutcome(400, "Fingerprint required");
  // Looks up and removes in one step, so repeating a successful request gets the 404. The returned
  // copy is what the code below works from, as the registry no longer has the entry.
  std::optional<engine::Identity> removed = registry.Revoke(fingerprint);
  if (!removed) return ErrorOutcome(404, "Identity not found");
  // For users and devices, Revoke has already saved the file if one is in use; a server's
  // revocation is recorded here instead, and RestoreServers skips records so marked.
  if (removed->type == engine::kIdentityServer) {
    (void)database.MarkRevoked(removed->server_id,
                               removed->fingerprint);  // no record: nothing to keep
  }
  json::Value reply = json::Value::object();
  reply["success"] = true;
  return Outcome{200, std::move(reply),
                 AuditRecord{"IDENTITY_REVOKE", removed->type + " identity revoked",
                             "index=" + std::to_string(removed->index) +
                                 ", device=" + std::to_string(removed->device_id) +
                                 ", reason=" + reason + ", identity=" + removed->user_identity},
                 false};
}

}  // namespace qor99::registry
