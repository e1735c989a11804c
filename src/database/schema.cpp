/*
 * Brings a database's tables up to a wanted version, one step per transaction, and tells whether a
 * database fits this program. The version is the highest number in the table qor99_schema, which
 * gains a row for each step taken; a missing or empty table counts as version 0. Migrate repeats a
 * cycle of lock, read version, run the next step and record it until the target is reached.
 * SchemaVersion and CheckSchema only read, so they leave a database without a schema as it is.
 */
#include "database/schema.h"

#include <algorithm>
#include <array>
#include <span>

#include "common/format.h"

namespace qor99::database {
namespace {

// One key for the advisory lock that orders migrations.
constexpr Statement kLock{"qor99_schema_lock", "SELECT pg_advisory_xact_lock(72909901)"};
constexpr Statement kCreateVersionTable{
    "qor99_schema_create", "CREATE TABLE IF NOT EXISTS qor99_schema (version bigint NOT NULL)"};
// to_regclass answers NULL for an unknown table instead of raising an error. That matters inside
// Migrate's transaction, since PostgreSQL refuses further statements in a transaction after an
// error.
constexpr Statement kHasVersionTable{"qor99_schema_exists",
                                     "SELECT to_regclass('qor99_schema') IS NOT NULL"};
// max over no rows is NULL, and coalesce turns it into 0. This is the state just after the version
// table is made and before the first step has run.
constexpr Statement kReadVersion{"qor99_schema_read",
                                 "SELECT coalesce(max(version), 0) FROM qor99_schema"};
// Adds a row rather than updating one, so after three steps the table holds 1, 2 and 3 and the
// reader takes the highest.
constexpr Statement kWriteVersion{"qor99_schema_write", "INSERT INTO qor99_schema VALUES ($1)"};

// Step 1: sign-ins, server records and bootstrap tokens. Secrets are sealed
// (sealing.h): `servers.secrets`, `bootstrap_tokens.token`.
constexpr Statement kStep1[] = {
    {"qor99_v1_signin",
     "CREATE TABLE signin_pending ("
     " code text PRIMARY KEY,"
     " username text NOT NULL,"
     " server_addr text NOT NULL,"
     " server_id text NOT NULL,"
     " callback_url text NOT NULL,"
     " client_address text NOT NULL,"
     " created_at timestamptz NOT NULL,"
     " expires_at timestamptz NOT NULL,"
     " result_success boolean,"
     " result_username text,"
     " callback_in_flight boolean NOT NULL DEFAULT false,"
     " failed_approvals integer NOT NULL DEFAULT 0)"},
    {"qor99_v1_signin_client",
     "CREATE INDEX signin_pending_client ON signin_pending (client_address)"},
    {"qor99_v1_signin_expiry", "CREATE INDEX signin_pending_expiry ON signin_pending (expires_at)"},
    {"qor99_v1_servers",
     "CREATE TABLE servers ("
     " server_id text PRIMARY KEY,"
     " record text NOT NULL,"
     " secrets bytea NOT NULL)"},
    {"qor99_v1_tokens",
     "CREATE TABLE bootstrap_tokens ("
     " server_id text PRIMARY KEY,"
     " token bytea NOT NULL,"
     " expires_at text NOT NULL,"
     " delivered boolean NOT NULL)"},
};

// Step 2: pending server registrations. Secrets are sealed: `token` (the
// registration token), `result` (the result kept for the next poll).
constexpr Statement kStep2[] = {
    {"qor99_v2_registrations",
     "CREATE TABLE registration_pending ("
     " code text PRIMARY KEY,"
     " address text NOT NULL,"
     " client_address text NOT NULL,"
     " token bytea NOT NULL,"
     " created_at timestamptz NOT NULL,"
     " expires_at timestamptz NOT NULL,"
     " opened boolean NOT NULL DEFAULT false,"
     " token_claimed boolean NOT NULL DEFAULT false,"
     " poll text,"
     " result bytea)"},
    {"qor99_v2_registrations_client",
     "CREATE INDEX registration_pending_client ON registration_pending (client_address)"},
    {"qor99_v2_registrations_expiry",
     "CREATE INDEX registration_pending_expiry ON registration_pending (expires_at)"},
};

// Step 3: the identity registry and base-mnemonic sessions. The registry's
// two indexes (registry_store.h): `registry_identities` by fingerprint hash
// (`server_id` set for servers only), `registry_server_ids` by server ID; the
// identities are public JSON. `registry_state` records whether the server
// entries have been filled from the token database yet (once per database).
// A session is kept under a digest of its key (`DataKey::RowKey`), its
// mnemonic sealed.
constexpr Statement kStep3[] = {
    {"qor99_v3_registry",
     "CREATE TABLE registry_identities ("
     " hash text PRIMARY KEY,"
     " server_id text,"
     " identity text NOT NULL)"},
    {"qor99_v3_registry_servers",
     "CREATE TABLE registry_server_ids ("
     " server_id text PRIMARY KEY,"
     " hash text NOT NULL,"
     " identity text NOT NULL)"},
    {"qor99_v3_registry_state", "CREATE TABLE registry_state (servers_entered boolean NOT NULL)"},
    {"qor99_v3_registry_state_row", "INSERT INTO registry_state VALUES (false)"},
    {"qor99_v3_sessions",
     "CREATE TABLE mnemonic_sessions ("
     " session_key text PRIMARY KEY,"
     " mnemonic bytea NOT NULL,"
     " expires_at timestamptz NOT NULL)"},
    {"qor99_v3_sessions_expiry",
     "CREATE INDEX mnemonic_sessions_expiry ON mnemonic_sessions (expires_at)"},
};

// The entry at index i takes a database from version i to i + 1, so order matters and new steps go
// at the end, together with a higher kSchemaVersion. Raising the constant alone would leave an
// empty last entry, and that version would be recorded without any change made. Editing a step has
// no effect on databases already past it.
const std::array<std::span<const Statement>, kSchemaVersion> kSteps = {kStep1, kStep2, kStep3};

// Reads through the caller's connection, so the answer belongs to the transaction that holds the
// migration lock and includes the version table it may just have created.
Result<int64_t> versionOn(Connection& connection) {
  Result<Rows> exists = connection.Run(kHasVersionTable, {});
  if (!exists) return std::unexpected(exists.error());
  if (!exists->Boolean(0, 0)) return int64_t{0};
  Result<Rows> version = connection.Run(kReadVersion, {});
  if (!version) return std::unexpected(version.error());
  return version->Integer(0, 0);
}

// The casts fit the %lld format, as int64_t is plain long on some platforms.
std::string newer(int64_t version) {
  return Sprintf("database schema version %lld is newer than this program's %lld",
                 static_cast<long long>(version), static_cast<long long>(kSchemaVersion));
}

}  // namespace

Result<int64_t> SchemaVersion(Pool& pool) {
  Result<Rows> exists = pool.Run(kHasVersionTable, {});
  if (!exists) return std::unexpected(exists.error());
  // The version table must be known to exist before it is read, or a new database would give an
  // error instead of 0.
  if (!exists->Boolean(0, 0)) return int64_t{0};
  Result<Rows> version = pool.Run(kReadVersion, {});
  if (!version) return std::unexpected(version.error());
  return version->Integer(0, 0);
}

Result<int64_t> Migrate(Pool& pool, int64_t up_to) {
  // Keeps the target within the steps this program knows: a negative value becomes 0 and one that
  // is too high becomes kSchemaVersion. With 0 no step runs, though the version table is still
  // created.
  up_to = std::clamp<int64_t>(up_to, 0, kSchemaVersion);
  // Each pass takes at most one step. From version 1 with a target of 3, the first two passes
  // reach 2 and 3, and a third finds nothing left and ends the loop. Steps committed earlier stay
  // when a later one fails, so a new call goes on from there.
  for (;;) {
    int64_t reached = 0;
    bool done = false;
    Result<> step = pool.Transaction([&](Connection& connection) -> Result<> {
      // Comes first because concurrent CREATE TABLE IF NOT EXISTS statements can still collide in
      // PostgreSQL. The lock ends with the transaction, so another instance may take a step
      // between two passes; that is why the version is read anew in each.
      if (Result<Rows> locked = connection.Run(kLock, {}); !locked)
        return std::unexpected(locked.error());
      if (Result<Rows> made = connection.Run(kCreateVersionTable, {}); !made)
        return std::unexpected(made.error());
      Result<int64_t> version = versionOn(connection);
      if (!version) return std::unexpected(version.error());
      // Must precede the comparison with the target, which would otherwise accept a newer database
      // as finished.
      if (*version > kSchemaVersion) return Fail(newer(*version));
      reached = *version;
      // A database already above the target is left alone, as there are no downward steps: with a
      // target of 1 and version 2, the call returns 2.
      if (*version >= up_to) {
        done = true;
        return {};
      }
      const int64_t next = *version + 1;
      // The current version is also the index of the next step: at version 1 this runs kSteps[1],
      // which is kStep2, and next is 2. The checks above keep the index inside the array.
      for (const Statement& statement : kSteps[static_cast<size_t>(*version)]) {
        if (Result<Rows> ran = connection.Run(statement, {}); !ran) {
          return Wrap(Sprintf("migration to version %lld failed", static_cast<long long>(next)),
                      ran.error());
        }
      }
      const Param version_param = Param::Integer(next);
      // Written in the same transaction as the step's tables. PostgreSQL can roll back CREATE
      // statements, so a step is stored together with its number or not at all.
      if (Result<Rows> written = connection.Run(kWriteVersion, std::span(&version_param, 1));
          !written) {
        return std::unexpected(written.error());
      }
      reached = next;
      return {};
    });
    if (!step) return std::unexpected(step.error());
    if (done) return reached;
  }
}

Result<> CheckSchema(Pool& pool) {
  Result<int64_t> version = SchemaVersion(pool);
  if (!version) return std::unexpected(version.error());
  // Only an exact match passes. Older and newer databases are both refused, with different advice:
  // migrate the database, or upgrade the instance.
  if (*version == kSchemaVersion) return {};
  // Tested before the general "older" case so that a database never migrated gets its own message.
  if (*version == 0) return Fail("database has no schema: run qor99 --database URL --migrate");
  if (*version < kSchemaVersion) {
    return Fail(Sprintf(
        "database schema version %lld is older than this program's %lld: run qor99 --database "
        "URL --migrate",
        static_cast<long long>(*version), static_cast<long long>(kSchemaVersion)));
  }
  return Fail(newer(*version) + ": upgrade this instance");
}

}  // namespace qor99::database
