/*
 * Stores, finds and expires sealed mnemonics, each kept under a digest of its session key. `Store`
 * and `Lookup` derive the same digest and use it both as the row's key and in the associated data.
 * Every expiry is compared with the time `now_` gives, passed as a parameter, and not with the
 * database's clock.
 */
#include "database/session_store.h"

namespace qor99::database {
namespace {

constexpr const char* kTable = "mnemonic_sessions";
// Part of the associated data, as `kTable` is part of the digest: changing either text makes the
// rows already stored unreadable.
constexpr const char* kMnemonicColumn = "mnemonic_sessions.mnemonic";

// A live row keeps its expiry; an expired one (not swept yet) starts anew.
constexpr Statement kStore{
    "sessions_store",
    "INSERT INTO mnemonic_sessions AS s (session_key, mnemonic, expires_at)"
    " VALUES ($1, $2, to_timestamp($3::bigint / 1000000.0))"
    " ON CONFLICT (session_key) DO UPDATE SET mnemonic = EXCLUDED.mnemonic,"
    " expires_at = CASE WHEN s.expires_at > to_timestamp($4::bigint / 1000000.0)"
    " THEN s.expires_at ELSE EXCLUDED.expires_at END"};
constexpr Statement kLookup{"sessions_lookup",
                            "SELECT mnemonic FROM mnemonic_sessions WHERE session_key = $1"
                            " AND expires_at > to_timestamp($2::bigint / 1000000.0)"};
constexpr Statement kSize{"sessions_size",
                          "SELECT count(*) FROM mnemonic_sessions"
                          " WHERE expires_at > to_timestamp($1::bigint / 1000000.0)"};
// The exact opposite of the test in `kLookup`: a row expiring at this very microsecond is already
// gone for readers and is deleted here.
constexpr Statement kSweep{"sessions_sweep",
                           "DELETE FROM mnemonic_sessions"
                           " WHERE expires_at <= to_timestamp($1::bigint / 1000000.0)"};

}  // namespace

DatabaseBaseMnemonicSessions::DatabaseBaseMnemonicSessions(Pool& pool, const DataKey& key,
                                                           Console console,
                                                           std::chrono::seconds lifetime,
                                                           WallClock now)
    : pool_(pool),
      key_(key),
      console_(std::move(console)),
      lifetime_(lifetime),
      now_(std::move(now)) {}

void DatabaseBaseMnemonicSessions::report(const Error& error) const {
  if (console_) console_("Database error: " + error.Message());
}

int64_t DatabaseBaseMnemonicSessions::nowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(now_().time_since_epoch()).count();
}

// The order matters: the digest is taken before the key is wiped, and the mnemonic is sealed
// before it is wiped. Both are cleared before the database is called, so no failure there leaves
// them behind in these parameters.
void DatabaseBaseMnemonicSessions::Store(std::string key, SecureString mnemonic) {
  const std::string row = key_.RowKey(kTable, key);
  SecureWipe(key.data(), key.size());
  Result<Bytes> sealed = key_.Seal(AsBytes(mnemonic), kMnemonicColumn, row);
  mnemonic.Wipe();
  if (!sealed) return report(sealed.error());
  // One clock reading serves both the new expiry and the test of the old one. With a lifetime of
  // 60 s, a store at second 0 expires at 60; another at 30 still expires at 60; one at 70 finds
  // the row expired and sets 130.
  const int64_t now = nowMicros();
  const int64_t expires =
      now + std::chrono::duration_cast<std::chrono::microseconds>(lifetime_).count();
  Result<Rows> rows = pool_.Run(
      kStore, {Param(row), Param::Binary(*sealed), Param::Integer(expires), Param::Integer(now)});
  if (!rows) report(rows.error());
}

std::optional<SecureString> DatabaseBaseMnemonicSessions::Lookup(std::string_view key) const {
  const std::string row = key_.RowKey(kTable, key);
  Result<Rows> rows = pool_.Run(kLookup, {Param(row), Param::Integer(nowMicros())});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return std::nullopt;
  Result<SecureBytes> opened = key_.Open(rows->Binary(0, 0), kMnemonicColumn, row);
  // A row sealed under another data key lands here: it is reported, stays in the table and reads
  // as no session.
  if (!opened) {
    report(Wrap("session", opened.error()).error());
    return std::nullopt;
  }
  return SecureString(AsText(*opened));
}

// Counts live rows only, so the number can be lower than the rows in the table until a sweep. 0
// also stands for a failed call.
size_t DatabaseBaseMnemonicSessions::Size() const {
  Result<Rows> rows = pool_.Run(kSize, {Param::Integer(nowMicros())});
  if (!rows) {
    report(rows.error());
    return 0;
  }
  return static_cast<size_t>(rows->Integer(0, 0));
}

size_t DatabaseBaseMnemonicSessions::SweepExpired() {
  Result<Rows> rows = pool_.Run(kSweep, {Param::Integer(nowMicros())});
  if (!rows) {
    report(rows.error());
    return 0;
  }
  return rows->Affected();
}

}  // namespace qor99::database
