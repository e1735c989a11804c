/*
 * Stores the identity registry in two tables, one keyed by fingerprint hash and one by server ID,
 * and copies the whole identity JSON into both so that a lookup by either key reads a single row.
 * The two lookups share lookUp, which runs the statement and passes the text to decode. Outside
 * EnterServersOnce, errors go to report and the caller gets an empty answer. EnterServersOnce
 * fills both tables from the server records under the lock of the registry_state row, and returns
 * its database errors to the caller.
 */
#include "database/registry_store.h"

#include "engine/identity_json.h"

namespace qor99::database {
namespace {

constexpr Statement kByHash{"registry_by_hash",
                            "SELECT identity FROM registry_identities WHERE hash = $1"};
constexpr Statement kByServerID{"registry_by_server_id",
                                "SELECT identity FROM registry_server_ids WHERE server_id = $1"};
// Both indexes in one statement; $2 is NULL for an identity that is not a
// server's.
constexpr Statement kPut{
    "registry_put",
    "WITH by_hash AS (INSERT INTO registry_identities (hash, server_id, identity)"
    " VALUES ($1::text, $2::text, $3::text) ON CONFLICT (hash) DO UPDATE"
    " SET server_id = EXCLUDED.server_id, identity = EXCLUDED.identity)"
    " INSERT INTO registry_server_ids (server_id, hash, identity)"
    " SELECT $2::text, $1::text, $3::text WHERE $2::text IS NOT NULL"
    " ON CONFLICT (server_id) DO UPDATE SET hash = EXCLUDED.hash, identity = EXCLUDED.identity"};
// The same, leaving entries that are there already.
constexpr Statement kPutIfAbsent{
    "registry_put_if_absent",
    "WITH by_hash AS (INSERT INTO registry_identities (hash, server_id, identity)"
    " VALUES ($1::text, $2::text, $3::text) ON CONFLICT (hash) DO NOTHING)"
    " INSERT INTO registry_server_ids (server_id, hash, identity)"
    " SELECT $2::text, $1::text, $3::text WHERE $2::text IS NOT NULL"
    " ON CONFLICT (server_id) DO NOTHING"};
// The fingerprint entry, when it is a server's with server ID $2 ('' any
// entry), and the server-ID entry only while it is still this identity's.
constexpr Statement kRemove{"registry_remove",
                            "WITH removed AS (DELETE FROM registry_identities WHERE hash = $1"
                            " AND ($2 = '' OR server_id = $2) RETURNING hash, server_id, identity),"
                            " by_id AS (DELETE FROM registry_server_ids AS s USING removed AS r"
                            " WHERE s.server_id = r.server_id AND s.hash = r.hash)"
                            " SELECT identity FROM removed"};
// A NULL server_id is what Put writes for an identity that is not a server's, so this test relies
// on Put keeping to that.
constexpr Statement kNonServers{"registry_non_servers",
                                "SELECT hash, identity FROM registry_identities"
                                " WHERE server_id IS NULL ORDER BY hash"};
// FOR UPDATE takes the lock on the row as it reads it. With a plain SELECT, two instances starting
// together could both read false and both do the fill.
constexpr Statement kEnteredLocked{"registry_entered",
                                   "SELECT servers_entered FROM registry_state FOR UPDATE"};
// The public part of each server record (token_store.h).
constexpr Statement kServerRecords{"registry_server_records",
                                   "SELECT server_id, record FROM servers ORDER BY server_id"};
constexpr Statement kMarkEntered{"registry_mark_entered",
                                 "UPDATE registry_state SET servers_entered = true"};

// A server record from its public part (the identity takes nothing else).
Result<registry::ServerRegistration> publicRecord(std::string_view text) {
  // Only the record column reaches this function, never the sealed secrets column, so the result
  // serves to derive an identity and must not be saved back as a full server record.
  Result<json::SecretValue> value = json::ParseSecretStrict(text);
  if (!value) return std::unexpected(value.error());
  return registry::ServerRegistrationFromJSON(std::move(*value));
}

}  // namespace

DatabaseRegistryStore::DatabaseRegistryStore(Pool& pool, Console console)
    : pool_(pool), console_(std::move(console)) {}

// The console is optional, and calling an empty std::function throws, hence the test.
void DatabaseRegistryStore::report(const Error& error) const {
  if (console_) console_("Database error: " + error.Message());
}

// A row whose JSON does not parse is reported and then answers like a missing row, so callers need
// no separate case for it.
std::optional<engine::Identity> DatabaseRegistryStore::decode(std::string_view json) const {
  Result<engine::Identity> identity = engine::IdentityFromJSON(json);
  if (!identity) {
    report(Wrap("registry entry", identity.error()).error());
    return std::nullopt;
  }
  return std::move(*identity);
}

std::optional<engine::Identity> DatabaseRegistryStore::lookUp(const Statement& statement,
                                                              std::string_view key) const {
  Result<Rows> rows = pool_.Run(statement, {Param(key)});
  // A failed query and an absent key both answer nullopt, but only the failure is reported. The
  // error test must also stay first in the next condition, because rows may be read only when the
  // query succeeded.
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return std::nullopt;
  return decode(rows->Text(0, 0));
}

std::optional<engine::Identity> DatabaseRegistryStore::ByFingerprintHash(
    std::string_view hash) const {
  return lookUp(kByHash, hash);
}

std::optional<engine::Identity> DatabaseRegistryStore::ByServerID(
    std::string_view server_id) const {
  return lookUp(kByServerID, server_id);
}

void DatabaseRegistryStore::Put(const std::string& hash, const engine::Identity& identity) {
  const std::string json = json::Marshal(engine::ToJSON(identity));
  // The NULL decides whether the second table is written. A server S with hash H gives the rows
  // (H, S, json) and (S, H, json); any other identity gives (H, NULL, json) alone.
  const Param server_id =
      identity.type == engine::kIdentityServer ? Param(identity.server_id) : Param::Null();
  Result<Rows> rows = pool_.Run(kPut, {Param(hash), server_id, Param(json)});
  if (!rows) report(rows.error());
}

// The hash comparison in kRemove matters once a server has a new fingerprint. If S was put under
// H1 and later under H2, the server-ID row points to H2, so removing H1 deletes the H1 row and
// leaves S reachable by ID. When a server ID is given, an entry with a NULL server_id does not
// match and stays.
std::optional<engine::Identity> DatabaseRegistryStore::Remove(std::string_view hash,
                                                              std::string_view only_server_id) {
  Result<Rows> rows = pool_.Run(kRemove, {Param(hash), Param(only_server_id)});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return std::nullopt;
  return decode(rows->Text(0, 0));
}

std::vector<std::pair<std::string, engine::Identity>> DatabaseRegistryStore::NonServerEntries()
    const {
  std::vector<std::pair<std::string, engine::Identity>> entries;
  Result<Rows> rows = pool_.Run(kNonServers, {});
  if (!rows) {
    // After a failed query the list is empty, just as when there are no such entries; the console
    // message is the only difference.
    report(rows.error());
    return entries;
  }
  for (size_t i = 0; i < rows->Size(); ++i) {
    // An unreadable row is skipped, after decode has reported it, so one bad entry does not hide
    // the others.
    if (std::optional<engine::Identity> identity = decode(rows->Text(i, 1)))
      entries.emplace_back(std::string(rows->Text(i, 0)), std::move(*identity));
  }
  return entries;
}

Result<size_t> DatabaseRegistryStore::EnterServersOnce() {
  size_t entered = 0;
  Result<> done = pool_.Transaction([&](Connection& connection) -> Result<> {
    // Held to the end: another instance starting now waits, then finds it done.
    Result<Rows> state = connection.Run(kEnteredLocked, {});
    if (!state) return std::unexpected(state.error());
    // Without a row there is nothing to lock and the closing UPDATE would change nothing, so the
    // fill would run again at every start. It is therefore an error.
    if (state->Size() == 0) return Fail("registry_state has no row");
    if (state->Boolean(0, 0)) return {};
    Result<Rows> servers = connection.Run(kServerRecords, {});
    if (!servers) return std::unexpected(servers.error());
    for (size_t i = 0; i < servers->Size(); ++i) {
      Result<registry::ServerRegistration> record = publicRecord(servers->Text(i, 1));
      if (!record) {
        report(Wrap("server " + std::string(servers->Text(i, 0)), record.error()).error());
        // One unreadable record does not stop the rest. The flag is still set at the end, so later
        // starts do not try this record again.
        continue;
      }
      // The hash key is computed from the fingerprint, so records without one would all fall on
      // the same key.
      if (record->revoked || record->fingerprint.empty()) continue;
      const engine::Identity identity = registry::ServerIdentity(*record);
      const std::string hash = engine::GetIdentityFingerprintHash(identity.fingerprint);
      const std::string json = json::Marshal(engine::ToJSON(identity));
      const Param params[] = {Param(hash), Param(identity.server_id), Param(json)};
      if (Result<Rows> put = connection.Run(kPutIfAbsent, params); !put)
        return std::unexpected(put.error());
      // Counts the records put through the insert, whether or not their rows were there already.
      // Of five records with one revoked and one unreadable, this gives 3.
      ++entered;
    }
    // Set even when there were no server records, so an empty token database also counts as
    // filled. The flag shares the transaction with the inserts, so it cannot be stored without
    // them.
    if (Result<Rows> marked = connection.Run(kMarkEntered, {}); !marked)
      return std::unexpected(marked.error());
    return {};
  });
  if (!done) return Wrap("cannot enter the servers into the registry", done.error());
  return entered;
}

}  // namespace qor99::database
