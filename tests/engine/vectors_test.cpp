// Fixed inputs and the outputs the engine derived for them when the fixed
// derivation texts were chosen. Every word ever shown to a user rests on these
// derivations, so a change that moves any output fails here.
//
// To write the file afresh (only ever for a deliberate, new derivation):
//   QOR99_WRITE_VECTORS=1 build/release/tests/engine/qor99_engine_test --gtest_filter='Vectors.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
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

constexpr std::string_view kSecret = "correct horse battery staple";
constexpr std::string_view kPassphrase = "pass phrase";
constexpr std::string_view kUnicodeSecret =
    "p\xC3\xA4ssw\xC3\xB6rd \xE2\x84\x96 \xEF\xAC\x81ve";  // pässwörd № ﬁve

std::string VectorsPath() { return std::string(QOR99_SOURCE_DIR) + "/tests/vectors/engine.json"; }

template <class T>
std::string Value(const Result<T>& result) {
  if (!result) return "error: " + result.error().Message();
  return std::string(std::string_view(*result));
}

std::string Hex(const Result<SecureBytes>& bytes) {
  return bytes ? HexEncode(*bytes) : "error: " + bytes.error().Message();
}

std::string Sha256Hex(ByteView bytes) {
  auto digest = crypto::Sha256({bytes});
  return HexEncode(digest);
}

// A record's JSON without its clock-dependent member.
template <class Record>
std::string Stable(const Result<Record>& record) {
  if (!record) return "error: " + record.error().Message();
  json::Value v = ToJSON(*record);
  v.erase("created_at");
  return json::Marshal(v);
}

SecureBytes ProofBytes(std::string_view purpose) {
  return SecureHexDecode(deriveProofCLI(kSecret, kPassphrase, purpose).value()).value();
}

struct Case {
  std::string name;
  std::string inputs;
  std::function<std::string()> derive;
};

std::vector<Case> Cases() {
  auto words = [](std::string_view mnemonic) { return testing::Words(mnemonic); };
  std::vector<Case> cases = {
      {"proof/base", "secret, passphrase, purpose base",
       [] { return std::string(deriveProofCLI(kSecret, kPassphrase, "base").value().View()); }},
      {"proof/wallet", "secret, passphrase, purpose wallet",
       [] { return std::string(deriveProofCLI(kSecret, kPassphrase, "wallet").value().View()); }},
      {"proof/wallet-unicode-no-passphrase",
       "unicode secret as given, empty passphrase, purpose wallet",
       [] { return std::string(deriveProofCLI(kUnicodeSecret, "", "wallet").value().View()); }},
      {"context/base", "secret, passphrase",
       [] { return Value(DeriveBaseIdentityMnemonic(kSecret, kPassphrase)); }},
      {"context/identity-7", "secret, passphrase, index 7",
       [] { return Value(DeriveIdentityMnemonic(kSecret, kPassphrase, 7)); }},
      {"context/wallet-27", "secret, passphrase, 27 words, stretch 0",
       [] { return Value(DeriveWalletMnemonic(kSecret, kPassphrase, 27, 0)); }},
      {"context/wallet-27-stretch-3", "unicode secret (NFKD), passphrase, 27 words, stretch 3",
       [] { return Value(DeriveWalletMnemonic(kUnicodeSecret, kPassphrase, 27, 3)); }},
      {"proof-path/base-9", "base proof",
       [] { return Value(getBaseMnemonicFromProof(HexEncode(ProofBytes("base")))); }},
      {"proof-path/wallet-27", "wallet proof, 27 words",
       [] { return Value(DeriveMnemonicFromEntropy(ProofBytes("wallet"), 27)); }},
      {"proof-path/wallet-99", "wallet proof, 99 words",
       [] { return Value(DeriveMnemonicFromEntropy(ProofBytes("wallet"), 99)); }},
      {"bip39/secret-24", "secret, passphrase, 24 words",
       [] { return Value(DeriveBIP39Mnemonic(kSecret, kPassphrase, 24)); }},
      {"bip39/secret-12", "unicode secret (NFKD), passphrase, 12 words",
       [] { return Value(DeriveBIP39Mnemonic(kUnicodeSecret, kPassphrase, 12)); }},
      {"bip39/proof-24", "wallet proof, 24 words",
       [] { return Value(DeriveBIP39MnemonicFromEntropy(ProofBytes("wallet"), 24)); }},
      {"bip39/proof-12", "wallet proof, 12 words",
       [] { return Value(DeriveBIP39MnemonicFromEntropy(ProofBytes("wallet"), 12)); }},
  };
  for (int64_t index : {1, 999, 1000, 9999999}) {
    cases.push_back({"mnemonic-identity/" + std::to_string(index),
                     "base mnemonic of the base proof, index " + std::to_string(index), [=] {
                       SecureString base = *getBaseMnemonicFromProof(HexEncode(ProofBytes("base")));
                       return Stable(
                           DeriveIdentityFromMnemonic(words(base.View()), index, "qor99"));
                     }});
  }
  std::vector<Case> more = {
      {"direct/user-7", "secret, passphrase, user 7, version 1",
       [] { return Stable(DeriveUserIdentity(kSecret, kPassphrase, 7, 1)); }},
      {"direct/device-5000", "secret, passphrase, device 5000, version 1",
       [] { return Stable(DeriveDeviceIdentity(kSecret, kPassphrase, 5000, 1)); }},
      {"direct/server-5000", "secret, passphrase, server srv-1, device 5000, version 2",
       [] { return Stable(DeriveServerIdentity(kSecret, kPassphrase, "srv-1", 5000, 2)); }},
      {"direct/kavo-3", "secret, passphrase, user 3",
       [] { return Stable(DeriveKAVOIdentity(kSecret, kPassphrase, 3, "qor99")); }},
      {"proof-names/user-7", "base proof, user 7",
       [] {
         auto [first, last] = DeriveUserNameFromProof(ProofBytes("base"), 7);
         return first + " " + last + " " + DeriveUserFingerprintFromProof(ProofBytes("base"), 7);
       }},
      {"proof-names/device-1000", "base proof, device 1000",
       [] {
         return DeriveDeviceNameFromProof(ProofBytes("base"), 1000) + " " +
                DeriveDeviceFingerprintFromProof(ProofBytes("base"), 1000);
       }},
      {"pepper", "unicode secret (NFKD), passphrase",
       [] { return Hex(DerivePepper(kUnicodeSecret, kPassphrase)); }},
      {"knock-words/alice-12", "pepper of secret and passphrase, context alice, 12 words",
       [] {
         auto knock = DeriveKnockWords(kSecret, kPassphrase, "alice", 12);
         std::string text;
         for (std::string_view word : *knock) text += (text.empty() ? "" : " ") + std::string(word);
         return text;
       }},
      {"server/id-1000", "base proof, device 1000",
       [] { return deriveServerIDFromProof(ProofBytes("base"), 1000); }},
      {"server/keys-1000", "base proof, device 1000 (private parts as SHA-256)",
       [] {
         ServerSetupResult r = *deriveServerKeysFromProof(ProofBytes("base"), "srv", 1000);
         return r.fingerprint + " " + r.device_name +
                " dilithium_public=" + Sha256Hex(r.dilithium_public) +
                " dilithium_private=" + Sha256Hex(r.dilithium_private) +
                " ed25519_public=" + HexEncode(r.ed25519_public) +
                " ed25519_private=" + Sha256Hex(r.ed25519_private) +
                " pepper=" + HexEncode(r.pepper) +
                " master=" + std::string(r.master_mnemonic.View());
       }},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

TEST(Vectors, EveryDerivationIsUnchanged) {
  std::vector<Case> cases = Cases();
  if (std::getenv("QOR99_WRITE_VECTORS") != nullptr) {
    json::Value file = json::Value::object();
    file["about"] = "Fixed inputs and outputs of every derivation. secret = \"" +
                    std::string(kSecret) + "\", passphrase = \"" + std::string(kPassphrase) +
                    "\", unicode secret = \"" + std::string(kUnicodeSecret) +
                    "\". Identity records leave out created_at.";
    json::Value list = json::Value::array();
    for (const Case& c : cases)
      list.push_back({{"name", c.name}, {"inputs", c.inputs}, {"output", c.derive()}});
    file["cases"] = list;
    std::ofstream(VectorsPath()) << json::MarshalIndent(file) << "\n";
    GTEST_SKIP() << "wrote " << VectorsPath();
  }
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

}  // namespace
}  // namespace qor99::engine
