/*
 * Turns a mnemonic, or a secret with a passphrase, into readable names and fingerprints by hashing
 * the input and using digest bytes as indexes into the word lists. On the mnemonic path one digest
 * supplies both the name and the fingerprint words. On the direct-secret path the user, device and
 * server functions validate first, then derive their items from separately salted key derivations
 * and fill a record. The server record builds on the device record, and the KAVO record on the
 * user record. The word lists must be loaded beforehand: the code here checks for that but does
 * not load them.
 */
#include "engine/identity.h"

#include <ctime>

#include "common/format.h"
#include "common/unicode.h"
#include "crypto/crypto.h"
#include "engine/constants.h"
#include "engine/mnemonic.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {
namespace {

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Guards the modulo look-ups below: with an empty list, reducing an index by the list size would
// divide by zero.
bool listsLoaded() {
  return !wordlists::FirstNames().empty() && !wordlists::LastNames().empty() &&
         !wordlists::FingerprintWords().empty();
}

Error listsNotLoaded() { return Error("wordlist not loaded - integrity check required"); }

// Index 7 with the user format "%03lld" becomes "007", and device 1000 with "%07lld" becomes
// "0001000"; the separator and the version follow. The text feeds the key derivation, so changing
// the padding, the separator or the order changes the names and fingerprints derived from it.
std::string itemSalt(std::string_view prefix, const char* index_format, int64_t index,
                     int64_t version) {
  std::string salt(prefix);
  salt += Sprintf(index_format, (long long)index);
  salt.append(kItemSaltSeparator);
  salt += std::to_string(version);
  return salt;
}

// The labelled digest of the direct-secret path: SHA3-512 of
// Argon2id(secret || passphrase, item salt) || passphrase || digest label.
Result<std::array<uint8_t, crypto::kSha3_512Size>> labelledDigest(std::string_view secret,
                                                                  std::string_view passphrase,
                                                                  std::string_view item_salt,
                                                                  std::string_view label) {
  // Plain concatenation gives secret "ab" with passphrase "c" the same Argon2id input as secret
  // "abc" with no passphrase. The passphrase is hashed once more after the key below, which makes
  // the two digests differ.
  SecureString password(secret);
  password.append(passphrase);
  Result<SecureBytes> key = crypto::Argon2id(
      AsBytes(password), AsBytes(item_salt),
      {kItemArgon2TimeCost, kItemArgon2MemoryKiB, kItemArgon2Lanes, kItemArgon2Length});
  if (!key) return Wrap("argon2id failed", key.error());
  return crypto::Sha3_512({*key, AsBytes(passphrase), AsBytes(label)});
}

// Reduces one digest byte, 0 to 255, by the list size: in a list of 150 words, byte 200 picks
// entry 50. The list must not be empty, which callers check beforehand.
std::string pick(const wordlists::Words& list, uint8_t value) { return list[value % list.size()]; }

// The separator goes in only once there is text before it, so "a" and "b" with "-" give "a-b", and
// an empty first part leaves no leading dash.
std::string join(std::initializer_list<std::string_view> parts, std::string_view separator) {
  std::string text;
  for (std::string_view part : parts) {
    if (!text.empty()) text.append(separator);
    text.append(part);
  }
  return text;
}

}  // namespace

std::string UserNamesSalt(int64_t user_index, int64_t version) {
  return itemSalt(kUserNamesSaltPrefix, "%03lld", user_index, version);
}
std::string UserFingerprintSalt(int64_t user_index, int64_t version) {
  return itemSalt(kUserFingerprintSaltPrefix, "%03lld", user_index, version);
}
std::string DeviceNameSalt(int64_t device_id, int64_t version) {
  return itemSalt(kDeviceNameSaltPrefix, "%07lld", device_id, version);
}
std::string DeviceFingerprintSalt(int64_t device_id, int64_t version) {
  return itemSalt(kDeviceFingerprintSaltPrefix, "%07lld", device_id, version);
}

// --- Mnemonic path -------------------------------------------------------------

Result<KAVOIdentity> DeriveIdentityFromMnemonic(std::span<const std::string_view> words,
                                                int64_t index, std::string_view mode) {
  if (words.size() != kBaseMnemonicWords) return Fail("identity mnemonic must be exactly 9 words");
  if (!listsLoaded()) return std::unexpected(listsNotLoaded());
  SecureString message;
  // Rebuilds the single-space form that JoinWords produces, so the hashed text is the mnemonic
  // itself, then "|" and the decimal index. One mnemonic thus yields a different digest for each
  // index.
  for (std::string_view word : words) {
    if (!message.empty()) message.push_back(' ');
    message.append(word);
  }
  message.append("|" + std::to_string(index));
  std::array<uint8_t, crypto::kSha3_512Size> digest = crypto::Sha3_512({AsBytes(message)});
  uint32_t u[10];
  // Reads ten big-endian 16-bit numbers from the first 20 of the 64 digest bytes: bytes 1 and 2
  // give 1 * 256 + 2 = 258. Two bytes per number reach up to 65536 list entries, against 256 with
  // the single bytes of the direct-secret path.
  for (int k = 0; k < 10; ++k) u[k] = uint32_t{digest[2 * k]} << 8 | digest[2 * k + 1];
  // The numbers are already extracted, so the digest can be cleared here; nothing below may read
  // it again.
  SecureWipe(digest.data(), digest.size());

  const wordlists::Words& first_names = wordlists::FirstNames();
  const wordlists::Words& last_names = wordlists::LastNames();
  const wordlists::Words& words_list = wordlists::FingerprintWords();
  auto word = [&](uint32_t value) -> const std::string& {
    return words_list[value % words_list.size()];
  };

  KAVOIdentity identity;
  // The index alone decides the shape of the record. Whatever lies below kMinDeviceID, negative
  // values included, takes the user form, since the index is not range-checked on this path.
  if (index < kMinDeviceID) {
    const std::string& first = first_names[u[0] % first_names.size()];
    const std::string& last = last_names[u[1] % last_names.size()];
    identity.first_name = first;
    identity.last_name = last;
    identity.user_identity =
        Sprintf("%s.%s:%s-%s.kavo", unicode::ToLower(first).c_str(), unicode::ToLower(last).c_str(),
                word(u[2]).c_str(), word(u[3]).c_str());
    // Numbers 2 and 3 serve the address, the short fingerprint and the start of the full one, so
    // the short fingerprint is a prefix of the full one. Numbers 7 to 9 stay unused for users.
    identity.fingerprint = join({word(u[2]), word(u[3])}, "-");
    identity.full_fp = join({word(u[2]), word(u[3]), word(u[4]), word(u[5]), word(u[6])}, "-");
  } else {
    // A device spends numbers 0 to 3 on its name and 4 to 9 on its fingerprints, so unlike a
    // user's, its address does not contain the fingerprint words.
    identity.user_identity = Sprintf("%s-%s.%s-%s.kavo", word(u[0]).c_str(), word(u[1]).c_str(),
                                     word(u[2]).c_str(), word(u[3]).c_str());
    identity.first_name = join({word(u[0]), word(u[1])}, "-");
    identity.last_name = join({word(u[2]), word(u[3])}, "-");
    identity.fingerprint = join({word(u[4]), word(u[5]), word(u[6]), word(u[7])}, "-");
    identity.full_fp =
        join({word(u[4]), word(u[5]), word(u[6]), word(u[7]), word(u[8]), word(u[9])}, "-");
  }
  // For a device both halves are already dashed pairs, which gives the form "a-b.c-d", the address
  // without its ending.
  identity.full_name = identity.first_name + "." + identity.last_name;
  identity.identity_index = index;
  identity.mode = mode;
  identity.created_at = now();
  return identity;
}

// --- Direct-secret path ------------------------------------------------------------

std::string DeriveIdentityFingerprint(std::string_view secret, std::string_view passphrase,
                                      int64_t user_index, int64_t version) {
  const wordlists::Words& list = wordlists::FingerprintWords();
  if (list.empty()) return {};
  // The label comes from its own template here, whereas names and device items pass their salt as
  // the label too. Making this uniform would change existing user fingerprints.
  auto digest =
      labelledDigest(secret, passphrase, UserFingerprintSalt(user_index, version),
                     Sprintf(kUserFingerprintLabelTemplate, (int)user_index, (int)version));
  if (!digest) return {};
  // The picked strings are temporaries that live until the end of this full expression; join has
  // copied them into its result by then.
  return join({pick(list, (*digest)[0]), pick(list, (*digest)[1])}, "-");
}

std::string DeriveDeviceName(std::string_view secret, std::string_view passphrase,
                             int64_t device_id, int64_t version) {
  const wordlists::Words& list = wordlists::FingerprintWords();
  if (list.empty()) return {};
  std::string salt = DeviceNameSalt(device_id, version);
  // The salt text serves twice, as the Argon2id salt and as the digest label. Its prefix differs
  // from that of the device fingerprint, so the two items come from separate digests for the same
  // device.
  auto digest = labelledDigest(secret, passphrase, salt, salt);
  if (!digest) return {};
  const auto& d = *digest;
  return Sprintf("%s-%s.%s-%s.kavo", pick(list, d[0]).c_str(), pick(list, d[1]).c_str(),
                 pick(list, d[2]).c_str(), pick(list, d[3]).c_str());
}

std::string DeriveDeviceFingerprint(std::string_view secret, std::string_view passphrase,
                                    int64_t device_id, int64_t version) {
  const wordlists::Words& list = wordlists::FingerprintWords();
  if (list.empty()) return {};
  std::string salt = DeviceFingerprintSalt(device_id, version);
  auto digest = labelledDigest(secret, passphrase, salt, salt);
  if (!digest) return {};
  const auto& d = *digest;
  return join({pick(list, d[0]), pick(list, d[1]), pick(list, d[2]), pick(list, d[3])}, "-");
}

// The cheap checks run first, in the order index, secret, word lists, because two Argon2id runs
// follow: one for the names and one for the fingerprint. The order also decides which error a
// caller sees when several inputs are wrong.
Result<Identity> DeriveUserIdentity(std::string_view secret, std::string_view passphrase,
                                    int64_t user_index, int64_t version) {
  if (!IsValidIdentityIndex(user_index)) {
    return Fail(Sprintf("invalid user index: %lld (must be %d-%d)", (long long)user_index,
                        kMinUserIndex, kMaxUserIndex));
  }
  if (Result<> valid = ValidateSecret(secret); !valid) return std::unexpected(valid.error());
  if (!listsLoaded()) return std::unexpected(listsNotLoaded());
  std::string salt = UserNamesSalt(user_index, version);
  auto digest = labelledDigest(secret, passphrase, salt, salt);
  if (!digest) return std::unexpected(digest.error());
  Identity identity;
  identity.type = kIdentityUser;
  identity.index = user_index;
  identity.version = version;
  identity.first_name = pick(wordlists::FirstNames(), (*digest)[0]);
  identity.last_name = pick(wordlists::LastNames(), (*digest)[1]);
  identity.fingerprint = DeriveIdentityFingerprint(secret, passphrase, user_index, version);
  // The names go in with the lists' own capitals, unlike on the mnemonic path, which lower-cases
  // them for the address.
  identity.user_identity = Sprintf("%s.%s:%s.kavo", identity.first_name.c_str(),
                                   identity.last_name.c_str(), identity.fingerprint.c_str());
  identity.created_at = now();
  return identity;
}

// The ID is stored in both index and device_id. First name, last name and user identity stay
// empty, so the JSON form leaves them out.
Result<Identity> DeriveDeviceIdentity(std::string_view secret, std::string_view passphrase,
                                      int64_t device_id, int64_t version) {
  if (!IsValidDeviceID(device_id)) {
    return Fail(Sprintf("invalid device ID: %lld (must be %d-%d)", (long long)device_id,
                        kMinDeviceID, kMaxDeviceID));
  }
  if (Result<> valid = ValidateSecret(secret); !valid) return std::unexpected(valid.error());
  if (!listsLoaded()) return std::unexpected(listsNotLoaded());
  Identity identity;
  identity.type = kIdentityDevice;
  identity.index = device_id;
  identity.device_id = device_id;
  identity.device_name = DeriveDeviceName(secret, passphrase, device_id, version);
  identity.fingerprint = DeriveDeviceFingerprint(secret, passphrase, device_id, version);
  identity.version = version;
  identity.created_at = now();
  return identity;
}

// The server ID is only recorded, not hashed: two servers with the same secret, passphrase, device
// ID and version share their device name and fingerprint. It is tested before the device
// derivation so that an empty ID is refused without the Argon2id runs.
Result<Identity> DeriveServerIdentity(std::string_view secret, std::string_view passphrase,
                                      std::string_view server_id, int64_t device_id,
                                      int64_t version) {
  if (!IsValidDeviceID(device_id)) {
    return Fail(Sprintf("invalid device ID: %lld (must be %d-%d)", (long long)device_id,
                        kMinDeviceID, kMaxDeviceID));
  }
  if (Result<> valid = ValidateSecret(secret); !valid) return std::unexpected(valid.error());
  if (server_id.empty()) return Fail("server ID cannot be empty");
  Result<Identity> device = DeriveDeviceIdentity(secret, passphrase, device_id, version);
  if (!device) return device;
  Identity identity;
  identity.type = kIdentityServer;
  identity.index = device_id;
  identity.device_id = device_id;
  identity.device_name = device->device_name;
  identity.fingerprint = device->fingerprint;
  identity.version = version;
  identity.server_id = server_id;
  identity.created_at = now();
  return identity;
}

// The version is fixed at 1, so this gives the same names as DeriveUserIdentity called with
// version 1.
Result<KAVOIdentity> DeriveKAVOIdentity(std::string_view secret, std::string_view passphrase,
                                        int64_t user_index, std::string_view mode) {
  Result<Identity> user = DeriveUserIdentity(secret, passphrase, user_index, 1);
  if (!user) return std::unexpected(user.error());
  KAVOIdentity identity;
  std::string_view full = user->fingerprint;
  size_t first_dash = full.find('-');
  // Cuts after the second word: "a-b-c" gives "a-b". With a single dash, as in "a-b", the second
  // search returns npos and substr keeps the whole text, so the short and the full fingerprint are
  // equal.
  size_t second_dash =
      first_dash == std::string_view::npos ? first_dash : full.find('-', first_dash + 1);
  identity.fingerprint = std::string(full.substr(0, second_dash));
  identity.full_fp = user->fingerprint;
  identity.identity_index = user->index;
  identity.first_name = user->first_name;
  identity.last_name = user->last_name;
  identity.full_name = user->first_name + "." + user->last_name;
  identity.user_identity = user->user_identity;
  identity.mode = mode;
  identity.created_at = user->created_at;
  return identity;
}

std::string GetIdentityFingerprintHash(std::string_view text) {
  std::array<uint8_t, crypto::kSha3_256Size> digest = crypto::Sha3_256({AsBytes(text)});
  return HexEncode(ByteView(digest.data(), 16));
}

}  // namespace qor99::engine
