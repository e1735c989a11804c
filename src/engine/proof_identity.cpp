#include "engine/proof_identity.h"

#include <optional>

#include "common/format.h"
#include "crypto/crypto.h"
#include "engine/constants.h"
#include "engine/identity.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {
namespace {

// The 32 item bytes: HKDF-SHA3-256 keyed by the proof, salted with the item
// salt, with the item's info text.
std::optional<SecureBytes> itemBytes(ByteView proof, const std::string& salt,
                                     std::string_view info) {
  Result<SecureBytes> bytes = crypto::HkdfSha3_256(proof, AsBytes(salt), AsBytes(info), 32);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

const std::string& pick(const wordlists::Words& list, uint8_t value) {
  return list[value % list.size()];
}

}  // namespace

std::pair<std::string, std::string> DeriveUserNameFromProof(ByteView proof, int64_t user_index) {
  std::optional<SecureBytes> b =
      itemBytes(proof, UserNamesSalt(user_index, kProofItemVersion), kProofUserNameInfo);
  const wordlists::Words& first = wordlists::FirstNames();
  const wordlists::Words& last = wordlists::LastNames();
  if (!b || first.empty() || last.empty()) return {"Error", "User"};
  return {pick(first, (*b)[0]), pick(last, (*b)[1])};
}

std::string DeriveUserFingerprintFromProof(ByteView proof, int64_t user_index) {
  std::optional<SecureBytes> b = itemBytes(
      proof, UserFingerprintSalt(user_index, kProofItemVersion), kProofUserFingerprintInfo);
  if (!b) return "error";
  const wordlists::Words& list = wordlists::FingerprintWords();
  if (list.empty()) return "wordlist-not-loaded";
  return pick(list, (*b)[0]) + "-" + pick(list, (*b)[1]);
}

std::string DeriveDeviceNameFromProof(ByteView proof, int64_t device_id) {
  std::optional<SecureBytes> b =
      itemBytes(proof, DeviceNameSalt(device_id, kProofItemVersion), kProofDeviceNameInfo);
  if (!b) return "error.kavo";
  const wordlists::Words& list = wordlists::FingerprintWords();
  if (list.empty()) return "wordlist-not-loaded.kavo";
  return Sprintf("%s-%s.%s-%s.kavo", pick(list, (*b)[0]).c_str(), pick(list, (*b)[1]).c_str(),
                 pick(list, (*b)[2]).c_str(), pick(list, (*b)[3]).c_str());
}

std::string DeriveDeviceFingerprintFromProof(ByteView proof, int64_t device_id) {
  std::optional<SecureBytes> b = itemBytes(
      proof, DeviceFingerprintSalt(device_id, kProofItemVersion), kProofDeviceFingerprintInfo);
  if (!b) return "error-deriving-fingerprint";
  const wordlists::Words& list = wordlists::FingerprintWords();
  if (list.empty()) return "wordlist-not-loaded";
  return pick(list, (*b)[0]) + "-" + pick(list, (*b)[1]) + "-" + pick(list, (*b)[2]) + "-" +
         pick(list, (*b)[3]);
}

}  // namespace qor99::engine
