// The identity registry: the identities registered with this service (users,
// devices and servers), kept across restarts.
//
// In one process (the default) the entries are held in memory, and this is
// what survives a restart: server entries are rebuilt at start from the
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
// The entries sit behind the `RegistryStore` interface (registry_store.h,
// which also says how a registration replaces entries and a revocation
// removes them): `MemoryRegistryStore` by default. With the shared database
// its store (database/registry_store.h) takes that place and is itself the
// lasting record of every entry, servers' included: the web start-up then
// neither uses the file nor rebuilds server entries at each start, and every
// lookup reads the database, so each instance of a deployment sees the
// registrations and revocations of every other at once.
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/identity.h"
#include "registry/mirror_file.h"
#include "registry/outcome.h"
#include "registry/registry_store.h"
#include "registry/token_database.h"

namespace qor99::registry {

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

  // Keeps the entries in `store` (the shared database) from now on instead
  // of in memory. Call once, before anything uses the registry. Such a store
  // is the lasting record: the start-up then calls neither `UseFile` nor
  // `RestoreServers`.
  void UseStore(std::unique_ptr<RegistryStore> store) { store_ = std::move(store); }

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
