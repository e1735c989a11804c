/*
 * Converts identity and server setup records to JSON, and identity text back to a record. The
 * writers follow two rules for absent data: identity records leave out empty optional members,
 * while setup results write absent byte fields as null. The reader uses the same member names as
 * the identity writer, so a name changed on one side must be changed on the other.
 */
#include "engine/identity_json.h"

namespace qor99::engine {
namespace {

// Keeps the key in the object even without data, so a consumer finds an explicit null instead of a
// missing member.
json::Value bytesOrNull(ByteView bytes) {
  return bytes.empty() ? json::Value(nullptr) : json::FromBytes(bytes);
}

}  // namespace

// Type, index, fingerprint, version and creation time are written even when empty or zero; the
// other members appear only when set. A user record therefore carries no device_id.
json::Value ToJSON(const Identity& identity) {
  json::Value v = json::Value::object();
  v["type"] = identity.type;
  v["index"] = identity.index;
  json::SetIfNotEmpty(v, "device_id", identity.device_id);
  json::SetIfNotEmpty(v, "device_name", identity.device_name);
  v["fingerprint"] = identity.fingerprint;
  v["version"] = identity.version;
  json::SetIfNotEmpty(v, "first_name", identity.first_name);
  json::SetIfNotEmpty(v, "last_name", identity.last_name);
  json::SetIfNotEmpty(v, "user_identity", identity.user_identity);
  json::SetIfNotEmpty(v, "server_id", identity.server_id);
  if (!identity.dilithium_public_key.empty())
    v["dilithium_public"] = json::FromBytes(identity.dilithium_public_key);
  if (!identity.ed25519_public_key.empty())
    v["ed25519_public"] = json::FromBytes(identity.ed25519_public_key);
  v["created_at"] = identity.created_at;
  return v;
}

// Nothing is omitted here: an empty name is still written as an empty string.
json::Value ToJSON(const KAVOIdentity& identity) {
  json::Value v = json::Value::object();
  v["identity_index"] = identity.identity_index;
  v["first_name"] = identity.first_name;
  v["last_name"] = identity.last_name;
  v["full_name"] = identity.full_name;
  v["user_identity"] = identity.user_identity;
  v["fingerprint"] = identity.fingerprint;
  v["full_fp"] = identity.full_fp;
  v["mode"] = identity.mode;
  v["created_at"] = identity.created_at;
  return v;
}

// The value holds the private keys, the pepper and the master mnemonic in readable form, so
// callers must handle it and its serialised text as secrets. The success flag is constant and does
// not depend on the result's contents.
json::Value ToJSON(const ServerSetupResult& result) {
  json::Value v = json::Value::object();
  v["success"] = true;
  v["server_id"] = result.server_id;
  v["fingerprint"] = result.fingerprint;
  json::SetIfNotEmpty(v, "device_name", result.device_name);
  v["dilithium_public"] = bytesOrNull(result.dilithium_public);
  v["ed25519_public"] = bytesOrNull(result.ed25519_public);
  v["dilithium_private"] = bytesOrNull(result.dilithium_private);
  v["ed25519_private"] = bytesOrNull(result.ed25519_private);
  v["pepper"] = bytesOrNull(result.pepper);
  v["master_mnemonic"] = std::string(result.master_mnemonic.View());
  return v;
}

Result<Identity> IdentityFromJSON(std::string_view text) {
  json::Reader in(text);
  Identity identity;
  identity.type = in.String("type");
  identity.index = in.Int("index");
  identity.device_id = in.Int("device_id");
  identity.device_name = in.String("device_name");
  identity.fingerprint = in.String("fingerprint");
  identity.version = in.Int("version");
  identity.first_name = in.String("first_name");
  identity.last_name = in.String("last_name");
  identity.user_identity = in.String("user_identity");
  identity.server_id = in.String("server_id");
  identity.dilithium_public_key = in.BytesMember("dilithium_public");
  identity.ed25519_public_key = in.BytesMember("ed25519_public");
  identity.created_at = in.Int("created_at");
  // The reads above are not checked one by one; the reader is asked once at the end, and on
  // failure the partly filled identity is dropped.
  if (!in.Ok()) return std::unexpected(*in.Failure());
  return identity;
}

}  // namespace qor99::engine
