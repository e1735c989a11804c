// The identity registry's entries: two indexes behind the `RegistryStore`
// interface. `byFingerprint` is keyed by the identity's fingerprint hash
// (engine::GetIdentityFingerprintHash of its "fingerprint", 32 hex digits),
// `byServerID` by the "server_id" of identities of type "server".
//
// A registration replaces earlier entries under the same keys. Removing an
// entry removes the `byFingerprint` entry and, for a server, the `byServerID`
// entry under its server ID only while that entry is still this same identity
// (a later registration may have pointed the server ID at another
// fingerprint, and that one stays). Each `Put` and `Remove` is one atomic
// step: a reader never sees half of one.
//
// `MemoryRegistryStore` keeps both maps under one reader/writer lock: lookups
// share it, a registration or a revocation holds it alone. The shared
// database keeps them in two tables (database/registry_store.h).
//
// Thread safety: implementations are safe for concurrent use.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/identity.h"

namespace qor99::registry {

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // The `byFingerprint` entry under `hash`, or nothing.
  virtual std::optional<engine::Identity> ByFingerprintHash(std::string_view hash) const = 0;
  // The `byServerID` entry under `server_id`, or nothing.
  virtual std::optional<engine::Identity> ByServerID(std::string_view server_id) const = 0;
  // Enters `identity` under `hash` and, for a server, under its server ID,
  // replacing earlier entries; one atomic step.
  virtual void Put(const std::string& hash, const engine::Identity& identity) = 0;
  // Removes the entry under `hash` (and its server-ID entry as described
  // above) in one atomic step; the removed identity, or nothing. With
  // `only_server_id`, only a server entry with that server ID is removed.
  virtual std::optional<engine::Identity> Remove(std::string_view hash,
                                                 std::string_view only_server_id = {}) = 0;
  // Every identity that is not a server's, sorted by fingerprint hash.
  virtual std::vector<std::pair<std::string, engine::Identity>> NonServerEntries() const = 0;
};

class MemoryRegistryStore final : public RegistryStore {
 public:
  std::optional<engine::Identity> ByFingerprintHash(std::string_view hash) const override;
  std::optional<engine::Identity> ByServerID(std::string_view server_id) const override;
  void Put(const std::string& hash, const engine::Identity& identity) override;
  std::optional<engine::Identity> Remove(std::string_view hash,
                                         std::string_view only_server_id = {}) override;
  std::vector<std::pair<std::string, engine::Identity>> NonServerEntries() const override;

 private:
  mutable std::shared_mutex mutex_;  // the registry lock
  std::unordered_map<std::string, engine::Identity> by_fingerprint_;
  std::unordered_map<std::string, engine::Identity> by_server_id_;
};

}  // namespace qor99::registry
