// The identity registry's entries (`registry::RegistryStore`) in the shared
// database: the tables `registry_identities` (the `byFingerprint` index,
// keyed by fingerprint hash) and `registry_server_ids` (the `byServerID`
// index), seen by every instance.
//
// Each row holds the identity's JSON form (engine/identity_json.h): public
// values only, nothing sealed. `Put` and `Remove` are one statement each over
// both tables, so no reader (on any instance) sees half of a registration or
// a revocation, and of two instances revoking one identity one removes it.
// Every lookup reads the database: a registration or revocation on one
// instance is seen by the next lookup on any other.
//
// The database is the lasting record of every entry, servers' included: no
// registry file is used, and the server entries are not rebuilt from the
// token database at each start. They are filled from it once per database
// (`EnterServersOnce`, at the first start after the migration that made
// these tables, before that instance serves); from then on registrations and
// revocations keep them, as they keep the token database's records.
//
// The interface cannot fail, so a call the database does not answer is
// reported through `console` ("Database error: <cause>") and answers as if
// nothing were stored (a write is lost); the service answers 503 for such a
// request (web/shared_database.h).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "database/pool.h"
#include "registry/registry_store.h"
#include "registry/token_database.h"

namespace qor99::database {

class DatabaseRegistryStore final : public registry::RegistryStore {
 public:
  using Console = std::function<void(std::string_view)>;
  // `pool` must outlive the store.
  explicit DatabaseRegistryStore(Pool& pool, Console console = {});

  std::optional<engine::Identity> ByFingerprintHash(std::string_view hash) const override;
  std::optional<engine::Identity> ByServerID(std::string_view server_id) const override;
  void Put(const std::string& hash, const engine::Identity& identity) override;
  std::optional<engine::Identity> Remove(std::string_view hash,
                                         std::string_view only_server_id = {}) override;
  std::vector<std::pair<std::string, engine::Identity>> NonServerEntries() const override;

  // Enters the identity (registry::ServerIdentity) of every server record of
  // the token database's table `servers` that is not revoked, where no entry
  // is under its keys yet, unless that has been done for this database
  // before; one transaction, which instances starting at once take in turn.
  // A record that cannot be read is reported and left out. The number of
  // servers entered (0 when it had been done). Error: "cannot enter the
  // servers into the registry: <cause>".
  Result<size_t> EnterServersOnce();

 private:
  void report(const Error& error) const;
  std::optional<engine::Identity> decode(std::string_view json) const;
  // The identity the first row of `statement` (one parameter, `key`) holds.
  std::optional<engine::Identity> lookUp(const Statement& statement, std::string_view key) const;

  Pool& pool_;
  Console console_;
};

}  // namespace qor99::database
