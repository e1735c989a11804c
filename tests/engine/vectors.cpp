#include "engine/vectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "crypto/crypto.h"
#include "engine/bip39.h"
#include "engine/identity.h"
#include "engine/identity_json.h"
#include "engine/mnemonic.h"
#include "engine/pepper.h"
#include "engine/proof_identity.h"
#include "engine/server_keys.h"
#include "engine/test_util.h"

namespace qor99::engine {
namespace {

constexpr std::string_view kSecret = kVectorSecret;
constexpr std::string_view kPassphrase = kVectorPassphrase;
constexpr std::string_view kUnicodeSecret = kVectorUnicodeSecret;

template <class T>
std::string textOf(const Result<T>& result) {
  if (!result) return "error: " + result.error().Message();
  return std::string(std::string_view(*result));
}

std::string hexOf(const Result<SecureBytes>& bytes) {
  return bytes ? HexEncode(*bytes) : "error: " + bytes.error().Message();
}

std::string sha256Hex(ByteView bytes) {
  auto digest = crypto::Sha256({bytes});
  return HexEncode(digest);
}

// A record's JSON without its clock-dependent member.
template <class Record>
std::string stableJSON(const Result<Record>& record) {
  if (!record) return "error: " + record.error().Message();
  json::Value v = ToJSON(*record);
  v.erase("created_at");
  return json::Marshal(v);
}

SecureBytes proofBytes(std::string_view purpose) {
  return SecureHexDecode(deriveProofCLI(kSecret, kPassphrase, purpose).value()).value();
}

}  // namespace

std::vector<VectorCase> VectorCases() {
  auto words = [](std::string_view mnemonic) { return testing::Words(mnemonic); };
  std::vector<VectorCase> cases = {
      {"proof/base", "secret, passphrase, purpose base",
       [] { return std::string(deriveProofCLI(kSecret, kPassphrase, "base").value().View()); }},
      {"proof/wallet", "secret, passphrase, purpose wallet",
       [] { return std::string(deriveProofCLI(kSecret, kPassphrase, "wallet").value().View()); }},
      {"proof/wallet-unicode-no-passphrase",
       "unicode secret as given, empty passphrase, purpose wallet",
       [] { return std::string(deriveProofCLI(kUnicodeSecret, "", "wallet").value().View()); }},
      {"context/base", "secret, passphrase",
       [] { return textOf(DeriveBaseIdentityMnemonic(kSecret, kPassphrase)); }},
      {"context/identity-7", "secret, passphrase, index 7",
       [] { return textOf(DeriveIdentityMnemonic(kSecret, kPassphrase, 7)); }},
      {"context/wallet-27", "secret, passphrase, 27 words, stretch 0",
       [] { return textOf(DeriveWalletMnemonic(kSecret, kPassphrase, 27, 0)); }},
      {"context/wallet-27-stretch-3", "unicode secret (NFKD), passphrase, 27 words, stretch 3",
       [] { return textOf(DeriveWalletMnemonic(kUnicodeSecret, kPassphrase, 27, 3)); }},
      {"proof-path/base-9", "base proof",
       [] { return textOf(getBaseMnemonicFromProof(HexEncode(proofBytes("base")))); }},
      {"proof-path/wallet-27", "wallet proof, 27 words",
       [] { return textOf(DeriveMnemonicFromEntropy(proofBytes("wallet"), 27)); }},
      {"proof-path/wallet-99", "wallet proof, 99 words",
       [] { return textOf(DeriveMnemonicFromEntropy(proofBytes("wallet"), 99)); }},
      {"bip39/secret-24", "secret, passphrase, 24 words",
       [] { return textOf(DeriveBIP39Mnemonic(kSecret, kPassphrase, 24)); }},
      {"bip39/secret-12", "unicode secret (NFKD), passphrase, 12 words",
       [] { return textOf(DeriveBIP39Mnemonic(kUnicodeSecret, kPassphrase, 12)); }},
      {"bip39/proof-24", "wallet proof, 24 words",
       [] { return textOf(DeriveBIP39MnemonicFromEntropy(proofBytes("wallet"), 24)); }},
      {"bip39/proof-12", "wallet proof, 12 words",
       [] { return textOf(DeriveBIP39MnemonicFromEntropy(proofBytes("wallet"), 12)); }},
  };
  for (int64_t index : {1, 999, 1000, 9999999}) {
    cases.push_back({"mnemonic-identity/" + std::to_string(index),
                     "base mnemonic of the base proof, index " + std::to_string(index), [=] {
                       SecureString base = *getBaseMnemonicFromProof(HexEncode(proofBytes("base")));
                       return stableJSON(
                           DeriveIdentityFromMnemonic(words(base.View()), index, "qor99"));
                     }});
  }
  std::vector<VectorCase> more = {
      {"direct/user-7", "secret, passphrase, user 7, version 1",
       [] { return stableJSON(DeriveUserIdentity(kSecret, kPassphrase, 7, 1)); }},
      {"direct/device-5000", "secret, passphrase, device 5000, version 1",
       [] { return stableJSON(DeriveDeviceIdentity(kSecret, kPassphrase, 5000, 1)); }},
      {"direct/server-5000", "secret, passphrase, server srv-1, device 5000, version 2",
       [] { return stableJSON(DeriveServerIdentity(kSecret, kPassphrase, "srv-1", 5000, 2)); }},
      {"direct/kavo-3", "secret, passphrase, user 3",
       [] { return stableJSON(DeriveKAVOIdentity(kSecret, kPassphrase, 3, "qor99")); }},
      {"proof-names/user-7", "base proof, user 7",
       [] {
         auto [first, last] = DeriveUserNameFromProof(proofBytes("base"), 7);
         return first + " " + last + " " + DeriveUserFingerprintFromProof(proofBytes("base"), 7);
       }},
      {"proof-names/device-1000", "base proof, device 1000",
       [] {
         return DeriveDeviceNameFromProof(proofBytes("base"), 1000) + " " +
                DeriveDeviceFingerprintFromProof(proofBytes("base"), 1000);
       }},
      {"pepper", "unicode secret (NFKD), passphrase",
       [] { return hexOf(DerivePepper(kUnicodeSecret, kPassphrase)); }},
      {"knock-words/alice-12", "pepper of secret and passphrase, context alice, 12 words",
       [] {
         auto knock = DeriveKnockWords(kSecret, kPassphrase, "alice", 12);
         std::string text;
         for (std::string_view word : *knock) text += (text.empty() ? "" : " ") + std::string(word);
         return text;
       }},
      {"server/id-1000", "base proof, device 1000",
       [] { return deriveServerIDFromProof(proofBytes("base"), 1000); }},
      {"server/keys-1000", "base proof, device 1000 (private parts as SHA-256)",
       [] {
         ServerSetupResult r = *deriveServerKeysFromProof(proofBytes("base"), "srv", 1000);
         return r.fingerprint + " " + r.device_name +
                " dilithium_public=" + sha256Hex(r.dilithium_public) +
                " dilithium_private=" + sha256Hex(r.dilithium_private) +
                " ed25519_public=" + HexEncode(r.ed25519_public) +
                " ed25519_private=" + sha256Hex(r.ed25519_private) +
                " pepper=" + HexEncode(r.pepper) +
                " master=" + std::string(r.master_mnemonic.View());
       }},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

std::string VectorsPath() { return std::string(QOR99_SOURCE_DIR) + "/tests/vectors/engine.json"; }

void ExpectEveryVectorUnchanged() {
  std::vector<VectorCase> cases = VectorCases();
  std::ifstream in(VectorsPath());
  ASSERT_TRUE(in) << VectorsPath();
  nlohmann::json file = nlohmann::json::parse(in);
  ASSERT_EQ(file["cases"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const nlohmann::json& expected = file["cases"][i];
    ASSERT_EQ(expected["name"], cases[i].name);
    std::string output = cases[i].derive();
    EXPECT_EQ(output, expected["output"].get<std::string>()) << cases[i].name;
    EXPECT_EQ(output.rfind("error", 0), std::string::npos) << cases[i].name << ": " << output;
  }
}

}  // namespace qor99::engine
