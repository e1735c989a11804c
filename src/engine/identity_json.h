// The JSON forms of the engine's records, with their member order and
// omission rules.
#pragma once

#include "common/error.h"
#include "common/json.h"
#include "engine/identity.h"
#include "engine/server_keys.h"

namespace qor99::engine {

json::Value ToJSON(const Identity& identity);
json::Value ToJSON(const KAVOIdentity& identity);
json::Value ToJSON(const ServerSetupResult& result);

// Reads an `Identity` (members matched without regard to case, wrong types refused).
Result<Identity> IdentityFromJSON(std::string_view text);

}  // namespace qor99::engine
