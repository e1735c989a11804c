#include "engine/server_keys.h"

#include <gtest/gtest.h>

#include <regex>

#include "crypto/crypto.h"
#include "crypto/dilithium5.h"
#include "engine/identity_json.h"
#include "engine/proof_identity.h"
#include "engine/test_util.h"

namespace qor99::engine {
namespace {

using testing::Counting;

TEST(ServerID, HashesTheDecimalDeviceID) {
  Bytes proof = Counting(32);
  auto digest = crypto::Sha3_256({proof, AsBytes("server-id-derivation"), AsBytes("1000")});
  EXPECT_EQ(deriveServerIDFromProof(proof, 1000), HexEncode(ByteView(digest.data(), 16)));
  EXPECT_NE(deriveServerIDFromProof(proof, 1001), deriveServerIDFromProof(proof, 1000));
}

TEST(ServerKeys, ProofMustBe32Bytes) {
  for (size_t length : {0u, 31u, 33u}) {
    EXPECT_EQ(deriveServerKeysFromProof(Counting(length), "s", 1000).error().Message(),
              "proof must be 32 bytes");
  }
}

TEST(ServerKeys, MaterialIsCompleteAndReproducible) {
  Bytes proof = Counting(32);
  ServerSetupResult a = *deriveServerKeysFromProof(proof, "server-a", 1000);
  ServerSetupResult b = *deriveServerKeysFromProof(proof, "server-a", 1000);
  ServerSetupResult other = *deriveServerKeysFromProof(proof, "server-a", 1001);
  EXPECT_EQ(a.server_id, "server-a");
  EXPECT_EQ(a.fingerprint, DeriveDeviceFingerprintFromProof(proof, 1000));
  EXPECT_EQ(a.device_name, DeriveDeviceNameFromProof(proof, 1000));
  EXPECT_EQ(json::Marshal(ToJSON(a)), json::Marshal(ToJSON(b)));
  EXPECT_NE(other.dilithium_public, a.dilithium_public);
  EXPECT_NE(other.pepper, a.pepper);

  ASSERT_EQ(a.dilithium_public.size(), 2592u);
  ASSERT_EQ(a.dilithium_private.size(), 4864u);
  EXPECT_TRUE(std::equal(a.dilithium_public.begin(), a.dilithium_public.begin() + 32,
                         a.dilithium_private.begin()));
  // The private key is a real key pair: its public key is the one returned, and it is already
  // complete.
  EXPECT_EQ(*crypto::dilithium5::PublicKeyFromPrivateKey(a.dilithium_private), a.dilithium_public);
  EXPECT_EQ(crypto::dilithium5::CompleteKeyPair(a.dilithium_private)->private_key,
            a.dilithium_private);
  // It signs, and the signature verifies under the public key only for its message.
  Bytes dilithium_signature = *crypto::dilithium5::Sign(a.dilithium_private, AsBytes("hello"));
  EXPECT_TRUE(
      crypto::dilithium5::Verify(a.dilithium_public, AsBytes("hello"), dilithium_signature));
  EXPECT_FALSE(
      crypto::dilithium5::Verify(a.dilithium_public, AsBytes("hellO"), dilithium_signature));
  EXPECT_FALSE(
      crypto::dilithium5::Verify(other.dilithium_public, AsBytes("hello"), dilithium_signature));

  ASSERT_EQ(a.ed25519_public.size(), 32u);
  ASSERT_EQ(a.ed25519_private.size(), 64u);
  EXPECT_TRUE(
      std::equal(a.ed25519_public.begin(), a.ed25519_public.end(), a.ed25519_private.begin() + 32));
  Bytes signature = *crypto::Ed25519Sign(a.ed25519_private, AsBytes("hello"));
  EXPECT_TRUE(crypto::Ed25519Verify(a.ed25519_public, AsBytes("hello"), signature));
  EXPECT_FALSE(crypto::Ed25519Verify(a.ed25519_public, AsBytes("hellO"), signature));

  EXPECT_EQ(a.pepper.size(), 32u);
  EXPECT_TRUE(std::regex_match(std::string(a.master_mnemonic.View()), std::regex("[0-9a-f]{64}")));
}

TEST(ServerKeys, ItemsUseTheSevenDigitInfo) {
  Bytes proof = Counting(32);
  ServerSetupResult result = *deriveServerKeysFromProof(proof, "s", 1000);
  SecureBytes seed =
      *crypto::HkdfSha3_256(proof, AsBytes("qor99:ed25519-seed"), AsBytes("0001000"), 32);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), result.ed25519_private.begin()));
  SecureBytes pepper =
      *crypto::HkdfSha3_256(proof, AsBytes("qor99:pepper-seed"), AsBytes("0001000"), 32);
  EXPECT_EQ(pepper, result.pepper);
  SecureBytes master =
      *crypto::HkdfSha3_256(proof, AsBytes("qor99:mnemonic-seed"), AsBytes("0001000"), 32);
  EXPECT_EQ(HexEncode(master), result.master_mnemonic.View());
  SecureBytes dilithium =
      *crypto::HkdfSha3_256(proof, AsBytes("qor99:dilithium5-key"), AsBytes("0001000"), 4864);
  // rho, K, s1 and s2 are the derived bytes; tr (32 bytes after rho and K) and t0 are recomputed.
  EXPECT_TRUE(
      std::equal(dilithium.begin(), dilithium.begin() + 64, result.dilithium_private.begin()));
  EXPECT_TRUE(std::equal(dilithium.begin() + 96, dilithium.begin() + 96 + 672 + 768,
                         result.dilithium_private.begin() + 96));
}

TEST(ServerKeys, JSONShape) {
  ServerSetupResult result = *deriveServerKeysFromProof(Counting(32), "s", 1000);
  json::Value v = ToJSON(result);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"success", "server_id", "fingerprint", "device_name",
                                      "dilithium_public", "ed25519_public", "dilithium_private",
                                      "ed25519_private", "pepper", "master_mnemonic"}));
  // A record holding only public parts (a poll's reply) still says success.
  ServerSetupResult empty;
  EXPECT_EQ(
      json::Marshal(ToJSON(empty)),
      R"({"success":true,"server_id":"","fingerprint":"","dilithium_public":null,"ed25519_public":null,)"
      R"("dilithium_private":null,"ed25519_private":null,"pepper":null,"master_mnemonic":""})");
}

}  // namespace
}  // namespace qor99::engine
