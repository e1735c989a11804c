// The web service's shared database (--database): opening it at start, the
// database commands (--migrate, --import-tokens), and what the service asks
// of it while serving.
//
// Without --database nothing here runs: the service keeps its state in
// memory and tokens.json as it always has.
//
// At start `OpenSharedDatabase` connects (a database that cannot be reached
// ends the start: "❌ cannot connect to the database: <cause> (<URI without
// password>)", status 1), runs a database command and exits (status 0 when it
// succeeded), or checks the schema (a database behind or ahead of this
// program ends the start with the reason, status 1) and reads the data key
// (--data-key-file, required: "❌ --database needs --data-key-file FILE").
// At the first start on a database (after the migration that made the
// registry's tables) it fills the registry's server entries from the token
// database (database/registry_store.h).
//
// --import-tokens FILE copies the servers and bootstrap tokens of FILE (a
// tokens.json), with the registry entries of the servers, and the users and
// devices of the registry.json beside it when there is one.
//
// While serving, the requests that need the database are answered 503
// {"error":"Service unavailable, try again later"} when the pool knows it is
// unreachable (and a quick look finds it still so), and /health answers 503
// {"status":"degraded","database":"unreachable"}, so that a balancer takes
// the instance out until the database is back.
//
// Thread safety: after start, any number of threads may use it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "database/listener.h"
#include "database/pool.h"
#include "database/registration_store.h"
#include "database/registry_store.h"
#include "database/sealing.h"
#include "database/session_store.h"
#include "database/signin_store.h"
#include "web/options.h"

namespace qor99::web {

inline constexpr const char* kDatabaseUnavailable = "Service unavailable, try again later";

struct SharedDatabase {
  std::unique_ptr<database::Pool> pool;
  std::unique_ptr<database::DataKey> key;
  std::shared_ptr<database::DatabasePendingAuthStore> sign_ins;
  std::shared_ptr<database::DatabasePendingRegistrationStore> registrations;
  std::shared_ptr<database::DatabaseBaseMnemonicSessions> sessions;
  // The identity registry's entries, for the process's registry to take
  // (registry::Initialize); its server entries filled once already.
  std::unique_ptr<database::DatabaseRegistryStore> registry;
  // Hears the registrations completed or removed by other instances; ends
  // before the stores it calls.
  std::unique_ptr<database::Listener> listener;

  // True when the database answers now: the pool's last word, or, on a
  // worker thread, a quick look when that was a failure (an I/O thread never
  // waits for the database).
  bool Available() const;
};

// Opens the database of `options` as described above; ends the process on a
// failure or after a database command. Nothing when --database is not given.
std::optional<SharedDatabase> OpenSharedDatabase(const Options& options);

// Whether a request for `path` needs the database.
bool NeedsDatabase(std::string_view path);
// Whether the handler of a `method` request for `path` moves itself to the
// worker pool (the approvals, which answer after their callback).
bool OnWorkersAlready(std::string_view method, std::string_view path);

}  // namespace qor99::web
