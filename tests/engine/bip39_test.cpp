#include "engine/bip39.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "engine/mnemonic.h"
#include "engine/test_util.h"

namespace qor99::engine {
namespace {

using testing::Counting;
using testing::Words;

struct ReferenceVector {
  Bytes entropy;
  std::string mnemonic;
  Bytes seed;
};

struct References {
  std::string passphrase;
  std::vector<ReferenceVector> vectors;
};

const References& LoadReferences() {
  static const References references = [] {
    std::ifstream in(std::string(QOR99_SOURCE_DIR) +
                     "/tests/engine/data/bip39-reference-vectors.json");
    nlohmann::json document = nlohmann::json::parse(in);
    References r;
    r.passphrase = document["passphrase"].get<std::string>();
    for (const auto& entry : document["english"]) {
      r.vectors.push_back({*HexDecode(entry[0].get<std::string>()), entry[1].get<std::string>(),
                           *HexDecode(entry[2].get<std::string>())});
    }
    return r;
  }();
  return references;
}

TEST(Bip39, PublishedVectorsFromEntropy) {
  const References& references = LoadReferences();
  ASSERT_GE(references.vectors.size(), 8u);
  for (const ReferenceVector& v : references.vectors) {
    int64_t count = v.entropy.size() == 16 ? 12 : 24;
    Result<SecureString> mnemonic = DeriveBIP39MnemonicFromEntropy(v.entropy, count);
    ASSERT_TRUE(mnemonic) << v.mnemonic;
    EXPECT_EQ(mnemonic->View(), v.mnemonic);
    EXPECT_TRUE(VerifyBIP39Checksum(Words(v.mnemonic))) << v.mnemonic;
  }
}

TEST(Bip39, SeedFunctionReproducesPublishedSeeds) {
  const References& references = LoadReferences();
  for (const ReferenceVector& v : references.vectors) {
    Result<SecureBytes> seed = BIP39Seed(v.mnemonic, references.passphrase, 64);
    ASSERT_TRUE(seed);
    EXPECT_EQ(HexEncode(*seed), HexEncode(v.seed)) << v.mnemonic;
  }
  // The secret-based derivation takes its entropy from that seed.
  const ReferenceVector& v = references.vectors.front();
  SecureString from_secret = *DeriveBIP39Mnemonic(v.mnemonic, references.passphrase, 24);
  SecureString from_seed = *DeriveBIP39MnemonicFromEntropy(ByteView(v.seed).first(32), 24);
  EXPECT_EQ(from_secret.View(), from_seed.View());
}

TEST(Bip39, OnlyTwelveAndTwentyFourWords) {
  Bytes proof = Counting(32);
  for (int64_t count : {11, 15, 18, 25, 0, -12}) {
    std::string expected =
        "invalid BIP39 word count: " + std::to_string(count) + " (must be 12 or 24)";
    EXPECT_EQ(DeriveBIP39MnemonicFromEntropy(proof, count).error().Message(), expected);
    EXPECT_EQ(DeriveBIP39Mnemonic("long enough", "", count).error().Message(), expected);
  }
}

TEST(Bip39, EntropyIsCutOrExpanded) {
  Bytes proof = Counting(32);
  SecureString twelve = *DeriveBIP39MnemonicFromEntropy(proof, 12);
  SecureString twenty_four = *DeriveBIP39MnemonicFromEntropy(proof, 24);
  auto twelve_words = Words(twelve.View());
  auto twenty_four_words = Words(twenty_four.View());
  // The first 11 words carry the same 121 bits of entropy; the 12th holds the checksum.
  EXPECT_TRUE(
      std::equal(twelve_words.begin(), twelve_words.begin() + 11, twenty_four_words.begin()));
  // 40 bytes are cut to their first 16 or 32.
  Bytes forty = Counting(40);
  EXPECT_EQ(DeriveBIP39MnemonicFromEntropy(forty, 24)->View(), twenty_four.View());
  // 8 bytes are expanded with SHAKE256.
  Bytes eight = Counting(8);
  SecureBytes expanded = crypto::Shake256({eight}, 16);
  EXPECT_EQ(DeriveBIP39MnemonicFromEntropy(eight, 12)->View(),
            DeriveBIP39MnemonicFromEntropy(expanded, 12)->View());
  for (const SecureString* m : {&twelve, &twenty_four})
    EXPECT_TRUE(VerifyBIP39Checksum(Words(m->View())));
}

TEST(Bip39, ChecksumTest) {
  std::string valid = LoadReferences().vectors[1].mnemonic;  // legal winner thank year ...
  EXPECT_TRUE(VerifyBIP39Checksum(Words(valid)));
  std::string upper = valid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyBIP39Checksum(Words(upper)));
  auto swapped = Words(valid);
  std::swap(swapped[0], swapped[1]);  // "legal winner" -> "winner legal"
  EXPECT_FALSE(VerifyBIP39Checksum(swapped));
  auto outside = Words(valid);
  outside[3] = "yearz";
  EXPECT_FALSE(VerifyBIP39Checksum(outside));
  auto short_list = Words(valid);
  short_list.pop_back();
  EXPECT_FALSE(VerifyBIP39Checksum(short_list));
}

TEST(Bip39, DiagnosticLinesGoToTheSinkAndShowNoWordsOrValues) {
  std::vector<std::string> lines;
  DebugSink sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  Result<SecureString> quiet = DeriveBIP39Mnemonic("long enough", "p", 12);
  Result<SecureString> told = DeriveBIP39Mnemonic("long enough", "p", 12, sink);
  ASSERT_TRUE(quiet && told);
  EXPECT_EQ(told->View(), quiet->View());
  const std::string comparison =
      "[DEBUG] Checksum verification: expected=[redacted], actual=[redacted]";
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "", "=== BIP39 DERIVATION DEBUG ===", "Word count: 12", "Entropy bytes: 16",
                "Checksum bits: 4", "First entropy byte: [redacted]", "Hash first byte: [redacted]",
                "Checksum value: [redacted]", "Final checksum byte: [redacted]", comparison}));

  std::string valid = LoadReferences().vectors[1].mnemonic;
  auto outside = Words(valid);
  outside[3] = "yearz";
  auto short_list = Words(valid);
  short_list.pop_back();
  struct Case {
    std::vector<std::string_view> words;
    bool valid;
    std::string line;
  } cases[] = {
      {Words(valid), true, comparison},
      {outside, false, "[DEBUG] Word not in wordlist at position 4: [redacted]"},
      {short_list, false, "[DEBUG] Invalid word count for BIP39 checksum: 11"},
  };
  for (const Case& c : cases) {
    lines.clear();
    EXPECT_EQ(VerifyBIP39Checksum(c.words, sink), c.valid) << c.line;
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

TEST(Bip39, SecretDerivationIsStableAndNormalised) {
  SecureString first = *DeriveBIP39Mnemonic("caf\xC3\xA9 secret", "pass", 24);
  SecureString again = *DeriveBIP39Mnemonic("caf\xC3\xA9 secret", "pass", 24);
  SecureString decomposed = *DeriveBIP39Mnemonic("cafe\xCC\x81 secret", "pass", 24);
  EXPECT_EQ(first.View(), again.View());
  EXPECT_EQ(first.View(), decomposed.View());
  EXPECT_NE(DeriveBIP39Mnemonic("caf\xC3\xA9 secret", "other", 24)->View(), first.View());
  EXPECT_TRUE(VerifyBIP39Checksum(Words(first.View())));
}

}  // namespace
}  // namespace qor99::engine
