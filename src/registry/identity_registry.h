// The identity registry: the identities registered with this service (users,
// devices and servers), held in memory for the life of the process.
//
// Two indexes sit behind the `RegistryStore` interface: `byFingerprint`, keyed
// by the identity's fingerprint hash (engine::GetIdentityFingerprintHash of
// its "fingerprint", 32 hex digits), and `byServerID`, keyed by the
// "server_id" of identities of type "server". `MemoryRegistryStore` keeps both
// maps under one reader/writer lock: lookups share it, a registration or a
// revocation holds it alone, so each is seen whole. A shared backend could
// take its place.
//
// A registration replaces earlier entries under the same keys. Revoking
// removes the `byFingerprint` entry and, for a server, the `byServerID` entry
// under its server ID only while that entry is still this same identity (a
// later registration may have pointed the server ID at another fingerprint,
// and that one stays).
//
// Endpoint operations (after the endpoint's method and token checks), each
// returning the `Outcome` to send:
//   GetIdentityOutcome     {"fingerprint", "server_id"}: 400 "Invalid request";
//                          a non-empty server_id is looked up alone, else the
//                          fingerprint; 200 the Identity, or 404 "Identity not
//                          found".
//   ServerAuthOutcome      {"server_id", "fingerprint"}: 400 "Invalid request",
//                          "Server ID required", "Fingerprint required"; 404
//                          "Invalid server identity" (audit SERVER_AUTH_ERROR,
//                          details the server ID); 403 "Server ID mismatch"
//                          (audit, details "expected=<registered>,
//                          got=<requested>"); 200 {"success", "dilithium_public",
//                          "ed25519_public", "fingerprint"} (empty keys null).
//   UserAuthOutcome        {"username", "fingerprint"}: 400 "Invalid request",
//                          "Username required", "Fingerprint required"; 404
//                          "Invalid user identity" (audit USER_AUTH_ERROR,
//                          details the user name); 403 "Username mismatch"
//                          (audit, "expected=..., got=..."); a match gets 501
//                          "Not implemented - use session tokens".
//   RevokeIdentityOutcome  {"fingerprint", "reason"}: 400 "Invalid request",
//                          "Fingerprint required"; 404 "Identity not found";
//                          200 {"success": true} with audit IDENTITY_REVOKE
//                          "<type> identity revoked", details "index=<n>,
//                          device=<n>, reason=<reason>, identity=<user identity>".
//
// Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/identity.h"
#include "registry/outcome.h"

namespace qor99::registry {

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  virtual std::optional<engine::Identity> ByFingerprintHash(std::string_view hash) const = 0;
  virtual std::optional<engine::Identity> ByServerID(std::string_view server_id) const = 0;
  // Enters `identity` under `hash` and, for a server, under its server ID,
  // replacing earlier entries; one atomic step.
  virtual void Put(const std::string& hash, const engine::Identity& identity) = 0;
  // Removes the entry under `hash` (and its server-ID entry as described
  // above) in one atomic step; the removed identity, or nothing.
  virtual std::optional<engine::Identity> Remove(std::string_view hash) = 0;
};

class MemoryRegistryStore final : public RegistryStore {
 public:
  std::optional<engine::Identity> ByFingerprintHash(std::string_view hash) const override;
  std::optional<engine::Identity> ByServerID(std::string_view server_id) const override;
  void Put(const std::string& hash, const engine::Identity& identity) override;
  std::optional<engine::Identity> Remove(std::string_view hash) override;

 private:
  mutable std::shared_mutex mutex_;  // the registry lock
  std::unordered_map<std::string, engine::Identity> by_fingerprint_;
  std::unordered_map<std::string, engine::Identity> by_server_id_;
};

class IdentityRegistry {
 public:
  explicit IdentityRegistry(
      std::unique_ptr<RegistryStore> store = std::make_unique<MemoryRegistryStore>())
      : store_(std::move(store)) {}

  // Registration (called by identity registration): enters the identity
  // under the hash of its fingerprint, and a server identity also under its
  // server ID, replacing earlier entries, under the registry lock.
  void Register(const engine::Identity& identity);

  // The identity under the hash of `fingerprint`.
  std::optional<engine::Identity> ByFingerprint(std::string_view fingerprint) const;
  std::optional<engine::Identity> ByServerID(std::string_view server_id) const;
  // Revokes the identity with `fingerprint`; the removed identity, or nothing.
  std::optional<engine::Identity> Revoke(std::string_view fingerprint);

 private:
  std::unique_ptr<RegistryStore> store_;
};

Outcome GetIdentityOutcome(const IdentityRegistry& registry, std::string_view body);
Outcome ServerAuthOutcome(const IdentityRegistry& registry, std::string_view body);
Outcome UserAuthOutcome(const IdentityRegistry& registry, std::string_view body);
Outcome RevokeIdentityOutcome(IdentityRegistry& registry, std::string_view body);

}  // namespace qor99::registry
