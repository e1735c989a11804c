// The shared database's schema, versioned in the program.
//
// The schema is a list of steps; step N brings a database from version N-1
// to N, and `kSchemaVersion` is the number of steps. The table
// `qor99_schema` holds the version a database has reached. `Migrate` (the
// `--migrate` command) applies the missing steps, each in its own
// transaction under an advisory lock, so two instances migrating at once do
// each step once. A serving instance never migrates: `CheckSchema` refuses a
// database that is behind or ahead of the program.
//
// Thread safety: the functions may be called from any thread.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "database/pool.h"

namespace qor99::database {

inline constexpr int64_t kSchemaVersion = 3;

// The version the database has reached; 0 for a database without the schema.
Result<int64_t> SchemaVersion(Pool& pool);

// Applies the missing steps up to version `up_to` (tests make the database of
// an older release with it); the version reached. Error: "database schema
// version N is newer than this program's M" (nothing is changed then), or
// the database's error wrapped in "migration to version N failed".
Result<int64_t> Migrate(Pool& pool, int64_t up_to = kSchemaVersion);

// Succeeds when the database's schema is the program's. Errors: "database
// has no schema: run qor99 --database URL --migrate", "database schema
// version N is older than this program's M: run qor99 --database URL
// --migrate", "database schema version N is newer than this program's M:
// upgrade this instance".
Result<> CheckSchema(Pool& pool);

}  // namespace qor99::database
