#include "engine/pepper.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "engine/constants.h"
#include "engine/test_util.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {
namespace {

using testing::Counting;

TEST(KnockWords, ChecksInOrder) {
  Bytes pepper = Counting(32);
  EXPECT_EQ(DeriveKnockWordsFromPepper({}, "alice", 12).error().Message(), "pepper is empty");
  EXPECT_EQ(DeriveKnockWordsFromPepper(Counting(31), "alice", 3).error().Message(),
            "pepper must be 32 bytes for HMAC-SHA256, got 31");
  for (int64_t count : {4, 5, 7, 25, 26, -6, 0}) {
    EXPECT_EQ(DeriveKnockWordsFromPepper(pepper, "alice", count).error().Message(),
              "word count must be even between 6 and 24")
        << count;
  }
  for (int64_t count : {6, 8, 24})
    EXPECT_EQ(DeriveKnockWordsFromPepper(pepper, "alice", count)->size(), size_t(count));
}

TEST(KnockWords, StreamRule) {
  Bytes pepper = Counting(32);
  auto six = *DeriveKnockWordsFromPepper(pepper, "alice", 6);
  auto twelve = *DeriveKnockWordsFromPepper(pepper, "alice", 12);
  EXPECT_TRUE(std::equal(six.begin(), six.end(), twelve.begin()));
  EXPECT_NE(*DeriveKnockWordsFromPepper(pepper, "bob", 6), six);
  EXPECT_EQ(*DeriveKnockWordsFromPepper(pepper, "alice", 6), six);
  // Word 0 = list[big-endian bytes 0..3 of HKDF-SHA256(pepper, "alice" + tag, "knock-derivation")
  // mod 2048].
  SecureBytes stream =
      *crypto::HkdfSha256(pepper, AsBytes(std::string("alice") + std::string(kKnockWordTag)),
                          AsBytes("knock-derivation"), 4);
  uint32_t n =
      uint32_t{stream[0]} << 24 | uint32_t{stream[1]} << 16 | uint32_t{stream[2]} << 8 | stream[3];
  EXPECT_EQ(six[0], wordlists::FingerprintWords()[n % 2048]);
}

TEST(Pepper, SecretRulesAndInputs) {
  EXPECT_EQ(DerivePepper("1234567", "").error().Message(),
            "invalid master secret: secret must be at least 8 characters");
  SecureBytes pepper = *DerivePepper("caf\xC3\xA9 secret", "na\xC3\xAFve");
  EXPECT_EQ(pepper.size(), 32u);
  EXPECT_EQ(*DerivePepper("cafe\xCC\x81 secret", "nai\xCC\x88ve"), pepper);  // NFKD-equivalent
  EXPECT_NE(*DerivePepper("caf\xC3\xA9 secret", "other"), pepper);
  // The salt depends on the secret alone.
  EXPECT_EQ(*derivePepperSalt("secret", "a"), *derivePepperSalt("secret", "b"));
  EXPECT_NE(*derivePepperSalt("secret", "a"), *derivePepperSalt("secrets", "a"));
  auto knock = DeriveKnockWords("caf\xC3\xA9 secret", "na\xC3\xAFve", "alice", 12);
  ASSERT_TRUE(knock);
  EXPECT_EQ(*knock, *DeriveKnockWordsFromPepper(pepper, "alice", 12));
  EXPECT_TRUE(
      DeriveKnockWords("12345678", "", "alice", 12)
          .error()
          .Message()
          .starts_with(
              "failed to derive pepper: invalid master secret: secret cannot be numbers only"));
}

}  // namespace
}  // namespace qor99::engine
