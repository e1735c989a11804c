/*
 * Converts an identity file's record to and from JSON. Base64 texts stay encoded, and version, kdf
 * and iterations are not checked, so a successful read says nothing about whether their values are
 * usable.
 */
#include "store/encrypted_file.h"

namespace qor99::store {

json::Value ToJSON(const EncryptedFile& file) {
  json::Value out = json::Value::object();
  out["version"] = file.version;
  out["encrypted_data"] = file.encrypted_data;
  out["salt"] = file.salt;
  out["nonce"] = file.nonce;
  out["created_at"] = file.created_at;
  out["kdf"] = file.kdf;
  json::SetIfNotEmpty(out, "iterations", file.iterations);
  return out;
}

Result<EncryptedFile> EncryptedFileFromJSON(std::string_view text) {
  Result<json::SecretValue> value = json::ParseSecretValue(text);
  if (!value) return std::unexpected(value.error());
  json::Reader in(json::Reader::kParsed, std::move(*value));
  EncryptedFile file;
  file.version = in.Int("version");
  file.encrypted_data = in.String("encrypted_data");
  file.salt = in.String("salt");
  file.nonce = in.String("nonce");
  file.created_at = in.String("created_at");
  file.kdf = in.String("kdf");
  file.iterations = in.Int("iterations");
  // The reads above are not checked one by one; this single test keeps a record with a failed
  // member from being returned.
  if (!in.Ok()) return std::unexpected(*in.Failure());
  return file;
}

}  // namespace qor99::store
