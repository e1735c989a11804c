// The statistics of `validate`, on fixed data with known answers, and the
// distribution test on a fair and on a biased source.
#include "cli/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.h"
#include "crypto/crypto.h"
#include "engine/mnemonic.h"
#include "wordlists/wordlists.h"

namespace qor99::cli {
namespace {

TEST(ChiSquare, UpperTailMatchesKnownValues) {
  // The values run from about 0.99 down to 1.7e-11, with few and with many degrees of freedom, so
  // both ends of the tail are covered near the 2047 that a list of 2048 words gives.
  struct Case {
    double statistic;
    double degrees_of_freedom;
    double p_value;  // computed to 30 digits elsewhere
  } cases[] = {
      {3.841458820694124, 1, 0.05},          {5.991464547107979, 2, 0.05},
      {18.307038053275146, 10, 0.05},        {124.34211340400407, 100, 0.05},
      {0.5, 3, 0.918891411654675859},        {2047, 2047, 0.495843313798292124},
      {1900, 2047, 0.990470449172800144},    {2200, 2047, 0.00952735593309110450},
      {2500, 2047, 1.72026363622942537e-11},
  };
  for (const Case& c : cases) {
    // The ratio is compared, not the difference: with an absolute tolerance of 1e-9, a result of 0
    // would pass for the smallest p-value.
    EXPECT_NEAR(ChiSquareUpperTail(c.statistic, c.degrees_of_freedom) / c.p_value, 1.0, 1e-9)
        << c.statistic << " with " << c.degrees_of_freedom;
  }
  EXPECT_EQ(ChiSquareUpperTail(0, 2047), 1.0);
}

TEST(ChiSquare, PearsonsStatisticOfFixedCounts) {
  // Every count equals the expected 5, so the statistic is exactly 0 and the whole tail lies above
  // it. Four cells leave three degrees of freedom.
  const std::vector<uint64_t> even = {5, 5, 5, 5};
  ChiSquare flat = ChiSquareUniform(even);
  EXPECT_EQ(flat.statistic, 0);
  EXPECT_EQ(flat.degrees_of_freedom, 3);
  EXPECT_EQ(flat.p_value, 1.0);

  // Expected 10 each: (16 + 4 + 0 + 4 + 16) / 10 = 4.
  const std::vector<uint64_t> uneven = {6, 8, 10, 12, 14};
  ChiSquare test = ChiSquareUniform(uneven);
  EXPECT_DOUBLE_EQ(test.statistic, 4.0);
  EXPECT_EQ(test.degrees_of_freedom, 4);
  // With 4 degrees of freedom the tail has a closed form, e^(-x/2) * (1 + x/2); for x = 4 that is
  // 3 * e^(-2), about 0.406.
  EXPECT_NEAR(test.p_value, 0.406005849709838, 1e-12);
}

class WordDistribution : public ::testing::Test {
 protected:
  // Runs once before the first test of this suite, so the list is ready by the time List() is
  // called.
  static void SetUpTestSuite() { wordlists::Initialize(); }
  static const wordlists::Words& List() { return wordlists::GetWordlist(); }
};

TEST_F(WordDistribution, TheProofPathSpreadsItsWordsEvenly) {
  // Takes the path from 32 random bytes to nine words, and hands on a failure of the random source
  // as its own error.
  auto fair = []() -> Result<SecureString> {
    Result<SecureBytes> proof = crypto::RandomBytes(32);
    if (!proof) return std::unexpected(proof.error());
    return engine::DeriveMnemonicFromEntropy(*proof, 9);
  };
  Result<DistributionReport> report = TestWordDistribution(fair, kValidationSamples, 9, List());
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_EQ(report->samples, kValidationSamples);
  // The level is shared among the nine positions, which keeps the chance that a fair source fails
  // somewhere at about kValidationLevel for the whole test.
  EXPECT_DOUBLE_EQ(report->position_level, kValidationLevel / 9);
  ASSERT_EQ(report->positions.size(), 9u);
  for (const ChiSquare& position : report->positions) EXPECT_EQ(position.degrees_of_freedom, 2047);
  EXPECT_FALSE(report->failed_position.has_value());
}

TEST_F(WordDistribution, ASourceThatFavoursWordsFails) {
  // The third word is drawn from the first half of the list only.
  uint32_t state = 1;
  // A fixed seed makes the run repeatable. The arithmetic wraps at 32 bits, and the low 8 bits are
  // dropped because they repeat with short periods in such a generator.
  auto biased = [&]() -> Result<SecureString> {
    SecureString mnemonic;
    for (int position = 0; position < 3; ++position) {
      state = state * 1664525u + 1013904223u;
      size_t index = (state >> 8) % List().size();
      // Folds the index into the first half: with 2048 words, 1500 becomes 476. The other half
      // gets no hits and this half twice its share, which puts the statistic near the number of
      // samples.
      if (position == 2) index %= List().size() / 2;
      if (position > 0) mnemonic.push_back(' ');
      mnemonic.append(List()[index]);
    }
    return mnemonic;
  };
  Result<DistributionReport> report = TestWordDistribution(biased, kValidationSamples, 3, List());
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  // Positions count from 0 here, so 2 is the third word. It also means that the first two, drawn
  // from the full list, were not reported.
  EXPECT_EQ(report->failed_position, 2u);
  EXPECT_LT(report->positions[2].p_value, 1e-100);
}

TEST_F(WordDistribution, MnemonicsThatDoNotFitAreErrors) {
  // Three ways to fail: a wrong number of words, a word outside the list, and an error from the
  // source itself, which comes through unchanged. The message counts mnemonics from 1, so the very
  // first one is already refused.
  auto short_one = []() -> Result<SecureString> { return SecureString("abandon ability"); };
  EXPECT_EQ(TestWordDistribution(short_one, 10, 3, List()).error().Message(),
            "mnemonic 1 has 2 words, not 3");
  auto foreign = []() -> Result<SecureString> { return SecureString("abandon qwerty"); };
  EXPECT_EQ(TestWordDistribution(foreign, 10, 2, List()).error().Message(),
            "word not in the list: qwerty");
  auto failing = []() -> Result<SecureString> { return Fail("no random bytes"); };
  EXPECT_EQ(TestWordDistribution(failing, 10, 2, List()).error().Message(), "no random bytes");
}

}  // namespace
}  // namespace qor99::cli
