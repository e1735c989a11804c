#include "registry/identity_registry.h"

#include <mutex>

#include "engine/identity_json.h"

namespace qor99::registry {
namespace {

// Base64 of the key, or null when there is none.
json::Value keyOrNull(const Bytes& key) {
  if (key.empty()) return nullptr;
  return json::FromBytes(key);
}

}  // namespace

// --- MemoryRegistryStore ----------------------------------------------------

std::optional<engine::Identity> MemoryRegistryStore::ByFingerprintHash(
    std::string_view hash) const {
  std::shared_lock lock(mutex_);
  auto it = by_fingerprint_.find(std::string(hash));
  if (it == by_fingerprint_.end()) return std::nullopt;
  return it->second;
}

std::optional<engine::Identity> MemoryRegistryStore::ByServerID(std::string_view server_id) const {
  std::shared_lock lock(mutex_);
  auto it = by_server_id_.find(std::string(server_id));
  if (it == by_server_id_.end()) return std::nullopt;
  return it->second;
}

void MemoryRegistryStore::Put(const std::string& hash, const engine::Identity& identity) {
  std::unique_lock lock(mutex_);
  by_fingerprint_.insert_or_assign(hash, identity);
  if (identity.type == engine::kIdentityServer) {
    by_server_id_.insert_or_assign(identity.server_id, identity);
  }
}

std::optional<engine::Identity> MemoryRegistryStore::Remove(std::string_view hash) {
  std::unique_lock lock(mutex_);
  auto it = by_fingerprint_.find(std::string(hash));
  if (it == by_fingerprint_.end()) return std::nullopt;
  engine::Identity removed = std::move(it->second);
  by_fingerprint_.erase(it);
  if (removed.type == engine::kIdentityServer) {
    auto server = by_server_id_.find(removed.server_id);
    // Only this identity's own entry: the server ID may meanwhile belong to
    // another registration.
    if (server != by_server_id_.end() &&
        engine::GetIdentityFingerprintHash(server->second.fingerprint) == hash) {
      by_server_id_.erase(server);
    }
  }
  return removed;
}

// --- IdentityRegistry -------------------------------------------------------

void IdentityRegistry::Register(const engine::Identity& identity) {
  store_->Put(engine::GetIdentityFingerprintHash(identity.fingerprint), identity);
}

std::optional<engine::Identity> IdentityRegistry::ByFingerprint(
    std::string_view fingerprint) const {
  return store_->ByFingerprintHash(engine::GetIdentityFingerprintHash(fingerprint));
}

std::optional<engine::Identity> IdentityRegistry::ByServerID(std::string_view server_id) const {
  return store_->ByServerID(server_id);
}

std::optional<engine::Identity> IdentityRegistry::Revoke(std::string_view fingerprint) {
  return store_->Remove(engine::GetIdentityFingerprintHash(fingerprint));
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
  if (!found || found->type != engine::kIdentityServer) {
    return ErrorOutcome(404, "Invalid server identity",
                        AuditRecord{"SERVER_AUTH_ERROR", "Invalid server identity", server_id});
  }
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

Outcome RevokeIdentityOutcome(IdentityRegistry& registry, std::string_view body) {
  std::string fingerprint;
  std::string reason;
  {
    json::Reader reader(body);
    fingerprint = reader.String("fingerprint");
    reason = reader.String("reason");
    if (!reader.Ok()) return ErrorOutcome(400, "Invalid request");
  }
  if (fingerprint.empty()) return ErrorOutcome(400, "Fingerprint required");
  std::optional<engine::Identity> removed = registry.Revoke(fingerprint);
  if (!removed) return ErrorOutcome(404, "Identity not found");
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
