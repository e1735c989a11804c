#include "engine/identity.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/json.h"
#include "crypto/crypto.h"
#include "engine/identity_json.h"
#include "engine/test_util.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {
namespace {

using testing::Words;

constexpr std::string_view kBase = "abandon ability able about above absent absorb abstract absurd";

size_t CountParts(std::string_view text, char separator) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), separator)) + 1;
}

TEST(MnemonicIdentity, NeedsExactlyNineWords) {
  for (std::string_view mnemonic :
       {"abandon ability able about above absent absorb abstract",
        "abandon ability able about above absent absorb abstract absurd abuse"}) {
    EXPECT_EQ(DeriveIdentityFromMnemonic(Words(mnemonic), 1, "qor99").error().Message(),
              "identity mnemonic must be exactly 9 words");
  }
}

TEST(MnemonicIdentity, UserShape) {
  KAVOIdentity user = *DeriveIdentityFromMnemonic(Words(kBase), 999, "qor99");
  EXPECT_EQ(user.identity_index, 999);
  EXPECT_TRUE(std::regex_match(user.first_name, std::regex("[A-Z][a-z]{4,6}"))) << user.first_name;
  EXPECT_TRUE(std::regex_match(user.last_name, std::regex("[A-Z][a-z]{5,8}"))) << user.last_name;
  EXPECT_EQ(user.full_name, user.first_name + "." + user.last_name);
  // The identity text is all lower case; the names keep their capitals.
  std::string lower_first = unicode::ToLower(user.first_name);
  std::string lower_last = unicode::ToLower(user.last_name);
  EXPECT_EQ(user.user_identity, lower_first + "." + lower_last + ":" + user.fingerprint + ".kavo");
  EXPECT_EQ(CountParts(user.fingerprint, '-'), 2u);
  EXPECT_EQ(CountParts(user.full_fp, '-'), 5u);
  EXPECT_TRUE(user.full_fp.starts_with(user.fingerprint + "-"));
  EXPECT_EQ(user.mode, "qor99");
  EXPECT_GT(user.created_at, 1700000000);
}

TEST(MnemonicIdentity, DeviceShape) {
  KAVOIdentity device = *DeriveIdentityFromMnemonic(Words(kBase), 1000, "qor99");
  EXPECT_EQ(CountParts(device.first_name, '-'), 2u);
  EXPECT_EQ(CountParts(device.last_name, '-'), 2u);
  EXPECT_EQ(device.user_identity, device.first_name + "." + device.last_name + ".kavo");
  EXPECT_EQ(device.full_name, device.first_name + "." + device.last_name);
  EXPECT_EQ(CountParts(device.fingerprint, '-'), 4u);
  EXPECT_EQ(CountParts(device.full_fp, '-'), 6u);
  std::string spaced = std::regex_replace(device.full_fp, std::regex("-"), " ");
  for (std::string_view word : unicode::Fields(spaced)) {
    EXPECT_TRUE(wordlists::IsValidWord(word)) << word;
  }
}

TEST(MnemonicIdentity, FollowsTheDigestRule) {
  // u0 = the first two bytes of SHA3-512("<words>|7"), big-endian.
  std::string message = std::string(kBase) + "|7";
  auto digest = crypto::Sha3_512({AsBytes(message)});
  uint32_t u0 = uint32_t{digest[0]} << 8 | digest[1];
  uint32_t u1 = uint32_t{digest[2]} << 8 | digest[3];
  KAVOIdentity user = *DeriveIdentityFromMnemonic(Words(kBase), 7, "qor99");
  EXPECT_EQ(user.first_name, wordlists::FirstNames()[u0 % 9000]);
  EXPECT_EQ(user.last_name, wordlists::LastNames()[u1 % 9000]);
}

TEST(MnemonicIdentity, EveryInputChangesEverything) {
  KAVOIdentity one = *DeriveIdentityFromMnemonic(Words(kBase), 1, "qor99");
  KAVOIdentity two = *DeriveIdentityFromMnemonic(Words(kBase), 2, "qor99");
  KAVOIdentity changed = *DeriveIdentityFromMnemonic(
      Words("abandon ability able about above absent absorb abstract absurE"), 1, "qor99");
  for (const KAVOIdentity* other : {&two, &changed}) {
    EXPECT_NE(other->full_fp, one.full_fp);
    EXPECT_NE(other->full_name, one.full_name);
  }
  // Words are taken as given: no case folding.
  KAVOIdentity upper = *DeriveIdentityFromMnemonic(
      Words("ABANDON ability able about above absent absorb abstract absurd"), 1, "qor99");
  EXPECT_NE(upper.full_fp, one.full_fp);
  EXPECT_EQ(DeriveIdentityFromMnemonic(Words(kBase), 1, "qor99")->full_fp, one.full_fp);
}

TEST(DirectIdentity, RangeChecksComeFirst) {
  EXPECT_EQ(DeriveUserIdentity("long enough", "", 0, 1).error().Message(),
            "invalid user index: 0 (must be 1-999)");
  EXPECT_EQ(DeriveUserIdentity("short", "", 0, 1).error().Message(),
            "invalid user index: 0 (must be 1-999)");
  EXPECT_EQ(DeriveUserIdentity("short", "", 1, 1).error().Message(),
            "secret must be at least 8 characters");
  EXPECT_EQ(DeriveDeviceIdentity("long enough", "", 10000000, 1).error().Message(),
            "invalid device ID: 10000000 (must be 1000-9999999)");
  EXPECT_EQ(DeriveServerIdentity("long enough", "", "", 5, 1).error().Message(),
            "invalid device ID: 5 (must be 1000-9999999)");
  EXPECT_EQ(DeriveServerIdentity("12345678", "", "", 1000, 1).error().Message(),
            "secret cannot be numbers only - please include letters or symbols");
  EXPECT_EQ(DeriveServerIdentity("long enough", "", "", 1000, 1).error().Message(),
            "server ID cannot be empty");
}

TEST(DirectIdentity, UserDeviceAndServer) {
  Identity user = *DeriveUserIdentity("correct horse", "battery", 7, 1);
  EXPECT_EQ(user.type, "user");
  EXPECT_EQ(user.index, 7);
  EXPECT_EQ(user.version, 1);
  EXPECT_EQ(CountParts(user.fingerprint, '-'), 2u);
  // The direct path keeps the capitals in the identity text.
  EXPECT_EQ(user.user_identity,
            user.first_name + "." + user.last_name + ":" + user.fingerprint + ".kavo");
  // Single-byte picks: only the first 256 entries of a list can occur.
  const auto& first = wordlists::FirstNames();
  EXPECT_LT(std::find(first.begin(), first.end(), user.first_name) - first.begin(), 256);
  EXPECT_EQ(DeriveUserIdentity("correct horse", "battery", 7, 1)->user_identity,
            user.user_identity);

  Identity device = *DeriveDeviceIdentity("correct horse", "battery", 5000, 1);
  EXPECT_EQ(device.type, "device");
  EXPECT_EQ(device.index, 5000);
  EXPECT_EQ(device.device_id, 5000);
  EXPECT_TRUE(
      std::regex_match(device.device_name, std::regex("[a-z]+-[a-z]+\\.[a-z]+-[a-z]+\\.kavo")));
  EXPECT_EQ(CountParts(device.fingerprint, '-'), 4u);

  Identity server = *DeriveServerIdentity("correct horse", "battery", "srv-1", 5000, 1);
  EXPECT_EQ(server.type, "server");
  EXPECT_EQ(server.server_id, "srv-1");
  EXPECT_EQ(server.device_name, device.device_name);
  EXPECT_EQ(server.fingerprint, device.fingerprint);

  KAVOIdentity kavo = *DeriveKAVOIdentity("correct horse", "battery", 7, "qor99");
  EXPECT_EQ(kavo.fingerprint, user.fingerprint);
  EXPECT_EQ(kavo.full_fp, user.fingerprint);
  EXPECT_EQ(kavo.full_name, user.first_name + "." + user.last_name);
  EXPECT_EQ(kavo.user_identity, user.user_identity);
  EXPECT_EQ(DeriveKAVOIdentity("correct horse", "battery", 1000, "qor99").error().Message(),
            "invalid user index: 1000 (must be 1-999)");
}

TEST(IdentityJSON, OmitsEmptyMembers) {
  Identity user;
  user.type = "user";
  user.index = 7;
  user.fingerprint = "a-b";
  user.version = 1;
  user.first_name = "Abafrin";
  user.last_name = "Abaiblo";
  user.user_identity = "Abafrin.Abaiblo:a-b.kavo";
  user.created_at = 1700000000;
  EXPECT_EQ(
      json::Marshal(ToJSON(user)),
      R"({"type":"user","index":7,"fingerprint":"a-b","version":1,"first_name":"Abafrin",)"
      R"("last_name":"Abaiblo","user_identity":"Abafrin.Abaiblo:a-b.kavo","created_at":1700000000})");
  Identity server;
  server.type = "server";
  server.index = 1000;
  server.device_id = 1000;
  server.device_name = "a-b.c-d.kavo";
  server.fingerprint = "a-b-c-d";
  server.version = 1;
  server.server_id = "s1";
  server.dilithium_public_key = {1, 2, 3};
  server.created_at = 5;
  EXPECT_EQ(
      json::Marshal(ToJSON(server)),
      R"({"type":"server","index":1000,"device_id":1000,"device_name":"a-b.c-d.kavo","fingerprint":"a-b-c-d",)"
      R"("version":1,"server_id":"s1","dilithium_public":"AQID","created_at":5})");
  EXPECT_EQ(*IdentityFromJSON(json::Marshal(ToJSON(server))), server);
  EXPECT_EQ(*IdentityFromJSON(json::MarshalIndent(ToJSON(user))), user);
  EXPECT_FALSE(IdentityFromJSON(R"({"index":"seven"})"));
}

TEST(FingerprintHash, Is32HexCharacters) {
  for (std::string_view text : {"", "a-b", "abandon-ability-able-about"}) {
    std::string hash = GetIdentityFingerprintHash(text);
    EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{32}"))) << text;
  }
  EXPECT_EQ(GetIdentityFingerprintHash(""),
            "a7ffc6f8bf1ed76651c14756a061d662");  // SHA3-256("") prefix
}

TEST(Identity, TheGivenModeTagsTheRecordAndChangesNothingElse) {
  for (const char* mode : {"qor99", "bip39"}) {
    KAVOIdentity tagged = *DeriveIdentityFromMnemonic(Words(kBase), 7, mode);
    KAVOIdentity plain = *DeriveIdentityFromMnemonic(Words(kBase), 7, "qor99");
    EXPECT_EQ(tagged.mode, mode);
    tagged.mode = plain.mode;
    tagged.created_at = plain.created_at;
    EXPECT_EQ(tagged, plain) << mode;
  }
  EXPECT_EQ(DeriveKAVOIdentity("correct horse", "battery", 7, "bip39")->mode, "bip39");
}

}  // namespace
}  // namespace qor99::engine
