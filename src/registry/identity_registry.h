// The identity registry: the identities registered with this service (users,
// devices and servers), held in memory and kept across restarts.
//
// What survives a restart: server entries are rebuilt at start from the
// token database (`RestoreServers`: every server record not marked revoked),
// which already keeps each enrolled server; every other entry (users and
// devices) is kept in a file of its own, <directory>/registry.json (by
// default data/qor99/registry.json), read at start (`LoadFile`) and written
// after every registration or revocation that changes it. The file is
// written, protected and read back exactly as tokens.json is (mirror_file.h:
// atomic replacement, mode 0600 in a 0700 directory, an unreadable or damaged
// file moved aside before the first write, never read through a link or from
// anything but a regular file); its console lines name it "registry".
// Format (two-space indent, entries sorted by fingerprint hash):
//   {"identities": {"<fingerprint hash>": <Identity>, ...}}
// A save that fails is reported on the console only; memory keeps the entry
// and the next save retries.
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
//                          The revocation lasts: a user's or device's entry
//                          leaves the file, a server's record is marked
//                          revoked in the token database.
//
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/identity.h"
#include "registry/mirror_file.h"
#include "registry/outcome.h"
#include "registry/token_database.h"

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

// The registry file's name inside its directory, and the largest file read.
inline constexpr std::string_view kRegistryFileName = "registry.json";
inline constexpr size_t kMaxRegistryFileSize = size_t{64} << 20;

class IdentityRegistry {
 public:
  explicit IdentityRegistry(
      std::unique_ptr<RegistryStore> store = std::make_unique<MemoryRegistryStore>());
  ~IdentityRegistry();
  IdentityRegistry(const IdentityRegistry&) = delete;
  IdentityRegistry& operator=(const IdentityRegistry&) = delete;

  // Keeps the entries that are not servers' in <directory>/registry.json from
  // now on (console lines through `console`, the process log when empty).
  // Call once, before `LoadFile` and the first registration.
  void UseFile(const std::string& directory, std::function<void(std::string_view)> console = {});
  // Reads the file into the registry ("✅ Loaded <n> identities from the
  // registry file"; nothing when there is none). Server entries in it are
  // ignored: those come from the token database.
  void LoadFile();
  // Enters an identity for every server record that is not revoked, without
  // touching the file.
  void RestoreServers(const std::vector<std::pair<std::string, ServerRegistration>>& servers);

  // Registration (called by identity registration): enters the identity
  // under the hash of its fingerprint, and a server identity also under its
  // server ID, replacing earlier entries, under the registry lock; an entry
  // that is not a server's is saved to the file. False when that save failed.
  bool Register(const engine::Identity& identity);

  // The identity under the hash of `fingerprint`.
  std::optional<engine::Identity> ByFingerprint(std::string_view fingerprint) const;
  std::optional<engine::Identity> ByServerID(std::string_view server_id) const;
  // Revokes the identity with `fingerprint` (and saves the file when it was
  // not a server's); the removed identity, or nothing.
  std::optional<engine::Identity> Revoke(std::string_view fingerprint);
  // Removes the entry of the server `server_id` with `fingerprint`, if it is
  // still that server's (a server whose registration was abandoned).
  void ForgetServer(std::string_view server_id, std::string_view fingerprint);

 private:
  // Writes the entries that are not servers', unless a newer copy has been.
  bool saveFile();

  std::unique_ptr<RegistryStore> store_;
  std::unique_ptr<MirrorFile> file_;
  std::function<void(std::string_view)> console_;
  // Orders changes with their copies for the file.
  std::mutex file_order_;
  uint64_t next_sequence_ = 0;
};

Outcome GetIdentityOutcome(const IdentityRegistry& registry, std::string_view body);
Outcome ServerAuthOutcome(const IdentityRegistry& registry, std::string_view body);
Outcome UserAuthOutcome(const IdentityRegistry& registry, std::string_view body);
// Revokes; a server's record in `database` is marked revoked too (so that the
// next start does not bring the entry back).
Outcome RevokeIdentityOutcome(IdentityRegistry& registry, TokenDatabase& database,
                              std::string_view body);

}  // namespace qor99::registry
