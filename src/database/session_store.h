// Base-mnemonic sessions (`store::BaseMnemonicSessions`) in the shared
// database: the table `mnemonic_sessions`, one row per session key, seen by
// every instance, so a mnemonic stored through one instance gives identities
// through any other.
//
// The session key (the access token the request carried, or the empty text)
// is itself a secret, so a row is kept under its digest (`DataKey::RowKey`)
// and the mnemonic is sealed under the data key with that row key as
// associated data (sealing.h): a dump reveals neither.
//
// Each row carries its expiry, a wall-clock time: `lifetime` after the store
// that made it. Storing again replaces the mnemonic and keeps the expiry
// while the row lives (as in memory, where the first store's timer removes
// the entry), so a session cannot be kept alive by storing again. Readers
// treat a row whose expiry has passed as gone; `SweepExpired` deletes such
// rows (the service calls it periodically). Each operation is one statement.
//
// The interface cannot fail, so a call the database does not answer is
// reported through `console` ("Database error: <cause>") and answers as if
// there were no session; the service answers 503 for such a request
// (web/shared_database.h).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "database/pool.h"
#include "database/sealing.h"
#include "store/base_mnemonic_sessions.h"

namespace qor99::database {

class DatabaseBaseMnemonicSessions final : public store::BaseMnemonicSessions {
 public:
  using Console = std::function<void(std::string_view)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `pool` and `key` must outlive the store. `now` is the wall clock of the
  // expiries (tests move their own).
  DatabaseBaseMnemonicSessions(
      Pool& pool, const DataKey& key, Console console = {},
      std::chrono::seconds lifetime = kLifetime,
      WallClock now = [] { return std::chrono::system_clock::now(); });

  void Store(std::string key, SecureString mnemonic) override;
  std::optional<SecureString> Lookup(std::string_view key) const override;
  // The sessions whose expiry has not passed.
  size_t Size() const override;

  // Deletes the sessions whose expiry has passed; how many.
  size_t SweepExpired();

 private:
  void report(const Error& error) const;
  int64_t nowMicros() const;

  Pool& pool_;
  const DataKey& key_;
  Console console_;
  const std::chrono::seconds lifetime_;
  WallClock now_;
};

}  // namespace qor99::database
