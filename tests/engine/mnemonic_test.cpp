#include "engine/mnemonic.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "engine/constants.h"
#include "engine/test_util.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {
namespace {

using testing::Counting;
using testing::Words;

TEST(Secret, Rules) {
  struct Case {
    std::string_view secret;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"1234567", "secret must be at least 8 characters"},
      {"12345678", "secret cannot be numbers only - please include letters or symbols"},
      {"12345678 ", nullptr},
      {"1234567a", nullptr},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", nullptr},  // four two-byte characters: 8 bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "secret must be at least 8 characters"},  // 6 bytes
      {"1234567\xD9\xA1", nullptr},  // another script's digit
      {"1234567\xFF", nullptr},      // an invalid byte
      {"", "secret must be at least 8 characters"},
  };
  for (const Case& c : cases) {
    Result<> result = ValidateSecret(c.secret);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.secret;
    } else {
      ASSERT_FALSE(result) << c.secret;
      EXPECT_EQ(result.error().Message(), c.error);
    }
  }
}

TEST(Ranges, IndexesAndDeviceIDs) {
  EXPECT_FALSE(IsValidIdentityIndex(0));
  EXPECT_TRUE(IsValidIdentityIndex(1));
  EXPECT_TRUE(IsValidIdentityIndex(999));
  EXPECT_FALSE(IsValidIdentityIndex(1000));
  EXPECT_FALSE(IsValidDeviceID(999));
  EXPECT_TRUE(IsValidDeviceID(1000));
  EXPECT_TRUE(IsValidDeviceID(9999999));
  EXPECT_FALSE(IsValidDeviceID(10000000));
}

TEST(ModeTable, DetectsModeFromWordCount) {
  EXPECT_EQ(DetectModeFromWordCount(9), "qor99");
  EXPECT_EQ(DetectModeFromWordCount(99), "qor99");
  EXPECT_EQ(DetectModeFromWordCount(12), "bip39");
  EXPECT_EQ(DetectModeFromWordCount(24), "bip39");
  for (int count : {0, 10, 15, 100, -9}) EXPECT_FALSE(DetectModeFromWordCount(count)) << count;
  EXPECT_EQ(AllowedWordCounts("qor99").size(), 11u);
  EXPECT_EQ(AllowedWordCounts("bip39"), (std::vector<int>{12, 24}));
}

// What a wallet may have is what `verify` recognises: one rule.
TEST(ModeTable, WalletWordCountsAreTheTablesRows) {
  for (const char* mode : {"qor99", "bip39"}) {
    for (int64_t count = -1; count <= 100; ++count) {
      const bool allowed = DetectModeFromWordCount(count) == std::optional<std::string_view>(mode);
      EXPECT_EQ(CheckWalletWordCount(mode, count).has_value(), allowed) << mode << " " << count;
    }
  }
  EXPECT_EQ(CheckWalletWordCount("qor99", 10).error().Message(),
            "invalid QOR-99 word count: 10 (must be 9 to 99 in steps of 9)");
  EXPECT_EQ(CheckWalletWordCount("bip39", 18).error().Message(),
            "invalid BIP39 word count: 18 (must be 12 or 24)");
}

TEST(WordSelection, FollowsTheMixingRule) {
  Bytes entropy = Counting(12);
  Result<std::vector<std::string_view>> words = generateWordsFromEntropy(entropy, 3);
  ASSERT_TRUE(words);
  const wordlists::Words& list = wordlists::FingerprintWords();
  // word i = list[(big-endian value of bytes 4i..4i+3 XOR i * 0x9E3779B1) mod 2048]
  uint32_t values[3] = {0x00010203, 0x04050607, 0x08090A0B};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*words)[i], list[(values[i] ^ (i * 0x9E3779B1u)) % 2048]) << i;
  }
  // Bytes beyond 4n are ignored.
  Bytes longer = Counting(13);
  EXPECT_EQ(*generateWordsFromEntropy(longer, 3), *words);
}

TEST(WordSelection, Errors) {
  Bytes entropy = Counting(11);
  EXPECT_EQ(generateWordsFromEntropy(entropy, 3).error().Message(),
            "insufficient entropy: need 12 bytes, have 11");
  EXPECT_FALSE(generateWordsFromEntropy(entropy, -1));
  EXPECT_TRUE(generateWordsFromEntropy(entropy, 0)->empty());
}

TEST(Stretch, ZeroAndNegativeLeaveTheValueAndOneDoesNot) {
  Bytes value = Counting(64);
  for (int64_t factor : {0, -1, -1000}) {
    SecureBytes same = stretchEntropy(value, factor);
    EXPECT_TRUE(std::equal(same.begin(), same.end(), value.begin(), value.end())) << factor;
  }
  // One iteration: SHA-256 of the value followed by the counter 0 as four bytes.
  uint8_t zero[4] = {0, 0, 0, 0};
  auto expected = crypto::Sha256({value, zero});
  SecureBytes once = stretchEntropy(value, 1);
  ASSERT_EQ(once.size(), 32u);
  EXPECT_TRUE(std::equal(once.begin(), once.end(), expected.begin()));
  uint8_t one[4] = {0, 0, 0, 1};
  auto expected_twice = crypto::Sha256({expected, one});
  SecureBytes twice = stretchEntropy(value, 2);
  EXPECT_TRUE(std::equal(twice.begin(), twice.end(), expected_twice.begin()));
  // A value shorter than a digest keeps its length.
  EXPECT_EQ(stretchEntropy(Counting(16), 3).size(), 16u);
}

// Each input enters the derivation string, so each changes the salt (and with
// it every word); the salt is cheap to compute, unlike the whole path.
TEST(ContextPath, EveryInputChangesTheSalt) {
  auto salt = [](std::string_view secret, std::string_view passphrase, int64_t n, int64_t stretch,
                 std::string_view label) {
    return *deriveDerivationSalt(secret, passphrase, n, stretch, label);
  };
  SecureBytes base = salt("correct horse", "", 27, 0, "QOR99-WALLET-001");
  EXPECT_EQ(base.size(), 32u);
  EXPECT_NE(salt("correct horsf", "", 27, 0, "QOR99-WALLET-001"), base);
  EXPECT_NE(salt("correct horse", "x", 27, 0, "QOR99-WALLET-001"), base);
  EXPECT_NE(salt("correct horse", "", 9, 0, "QOR99-WALLET-001"), base);
  EXPECT_NE(salt("correct horse", "", 27, 1, "QOR99-WALLET-001"), base);
  EXPECT_NE(salt("correct horse", "", 27, -1, "QOR99-WALLET-001"), base);
  EXPECT_NE(salt("correct horse", "", 27, 0, "QOR99-IDENTITY-001"), base);
  // The salt is HKDF-SHA256 of the derivation string without HKDF salt.
  std::string text = std::string(kVersionLabel) + "|correct horse|27|QOR99-WALLET-001||0";
  SecureBytes expected = *crypto::HkdfSha256(AsBytes(text), {}, AsBytes(kSaltDerivationInfo), 32);
  EXPECT_EQ(base, expected);
}

TEST(ContextPath, NormalisesSecretAndPassphrase) {
  // "é" precomposed versus "e" + combining acute accent, in both inputs.
  SecureBytes composed =
      *deriveDerivationSalt("caf\xC3\xA9 secret", "na\xC3\xAFve", 9, 0, kBaseIdentityContext);
  SecureBytes decomposed =
      *deriveDerivationSalt("cafe\xCC\x81 secret", "nai\xCC\x88ve", 9, 0, kBaseIdentityContext);
  EXPECT_EQ(composed, decomposed);
  // The whole path agrees too (this runs the 256 MiB key stretching twice).
  Result<SecureString> first = DeriveBaseIdentityMnemonic("caf\xC3\xA9 secret", "na\xC3\xAFve");
  Result<SecureString> second = DeriveBaseIdentityMnemonic("cafe\xCC\x81 secret", "nai\xCC\x88ve");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->View(), second->View());
  EXPECT_EQ(Words(first->View()).size(), 9u);
}

TEST(ContextPath, RefusalsComeBeforeAnyWork) {
  EXPECT_EQ(DeriveBaseIdentityMnemonic("short", "").error().Message(),
            "secret must be at least 8 characters");
  EXPECT_EQ(DeriveIdentityMnemonic("long enough", "", 0).error().Message(),
            "invalid identity index: 0 (must be 1-999)");
  EXPECT_EQ(DeriveIdentityMnemonic("long enough", "", 1000).error().Message(),
            "invalid identity index: 1000 (must be 1-999)");
  EXPECT_EQ(DeriveWalletMnemonic("12345678", "", 27, 0).error().Message(),
            "secret cannot be numbers only - please include letters or symbols");
  EXPECT_EQ(DeriveWalletMnemonic("long enough", "", -5, 0).error().Message(),
            "invalid word count: -5 (must not be negative)");
}

TEST(ProofPath, EntropyLengthRules) {
  EXPECT_EQ(DeriveMnemonicFromEntropy(Counting(31), 9).error().Message(),
            "entropy too short: need at least 32 bytes");
  Bytes entropy = Counting(33);
  SecureString words = *DeriveMnemonicFromEntropy(entropy, 9);
  entropy.back() ^= 1;  // all 33 bytes count
  EXPECT_NE(DeriveMnemonicFromEntropy(entropy, 9)->View(), words.View());
  EXPECT_EQ(Words(words.View()).size(), 9u);
}

TEST(ProofPath, WordCountRules) {
  Bytes proof = Counting(32);
  EXPECT_EQ(DeriveMnemonicFromEntropy(proof, 0)->View(), "");
  EXPECT_EQ(DeriveMnemonicFromEntropy(proof, -1).error().Message(),
            "invalid word count: -1 (must not be negative)");
  EXPECT_EQ(DeriveMnemonicFromEntropy(proof, 2041).error().Message(),
            "word count too large: 2041 (maximum 2040)");
  // SHAKE256 is an extendable output: a longer mnemonic starts with the shorter one.
  SecureString nine = *DeriveMnemonicFromEntropy(proof, 9);
  SecureString twenty_seven = *DeriveMnemonicFromEntropy(proof, 27);
  EXPECT_TRUE(twenty_seven.View().starts_with(nine.View()));
  EXPECT_EQ(Words(DeriveMnemonicFromEntropy(proof, 2040)->View()).size(), 2040u);
}

TEST(ProofPath, ProofHexInEitherCase) {
  std::string lower = HexEncode(Counting(32));
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(getBaseMnemonicFromProof(lower)->View(), getBaseMnemonicFromProof(upper)->View());
  EXPECT_TRUE(getBaseMnemonicFromProof("zz").error().Message().starts_with("invalid proof hex: "));
  EXPECT_EQ(getBaseMnemonicFromProof("abcd").error().Message(),
            "failed to derive mnemonic: entropy too short: need at least 32 bytes");
}

TEST(Proof, IsPbkdf2OverSecretThenPassphraseWithThePurposeSalt) {
  SecureString proof = deriveProofCLI("correct horse", "battery", "wallet").value();
  ASSERT_EQ(proof.size(), 64u);
  SecureBytes expected = *crypto::Pbkdf2HmacSha256(AsBytes("correct horsebattery"),
                                                   AsBytes("QOR99/wallet/v1"), 600000, 32);
  EXPECT_EQ(proof.View(), HexEncode(expected));
  EXPECT_NE(deriveProofCLI("correct horse", "battery", "base").value().View(), proof.View());
}

}  // namespace
}  // namespace qor99::engine
