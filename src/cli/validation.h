// The statistics of the `validate` command: whether the words of mnemonics
// fall evenly on the 2048 words of the list, position by position.
//
// `TestWordDistribution` draws mnemonics from a source (the command's source
// derives each from a fresh random proof), counts at each word position how
// often each list word occurs, and tests the counts against the uniform
// distribution with Pearson's chi-square test (2047 degrees of freedom for
// the 2048 words). Many positions are tested at once, so each is held to the
// family-wise level divided by their number (Bonferroni): with the level
// 1e-6, a correct derivation fails about once in a million runs, while a
// derivation that favours words even slightly fails every time.
//
// Pure functions apart from the source; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/secure.h"

namespace qor99::cli {

// How many mnemonics `validate` draws, and the chance it may fail for a
// correct derivation.
inline constexpr size_t kValidationSamples = 10000;
inline constexpr double kValidationLevel = 1e-6;

struct ChiSquare {
  double statistic = 0;            // sum of (observed - expected)^2 / expected
  int64_t degrees_of_freedom = 0;  // categories - 1
  double p_value = 1;              // the chance of a statistic this large or larger
};

// The upper tail of the chi-square distribution with `degrees_of_freedom`
// (> 0) at `statistic` (>= 0): the regularised upper incomplete gamma
// function Q(df / 2, statistic / 2).
double ChiSquareUpperTail(double statistic, double degrees_of_freedom);

// Pearson's test of the counts against equal expected counts (their mean).
// Requires at least two categories and a count above zero.
ChiSquare ChiSquareUniform(std::span<const uint64_t> counts);

struct DistributionReport {
  size_t samples = 0;
  double position_level = 0;         // the level each position is held to
  std::vector<ChiSquare> positions;  // one per word position, in order
  // The first position whose p-value is below `position_level`, from 0.
  std::optional<size_t> failed_position;
};

// Draws `samples` mnemonics of `words` words each from `next` and tests each
// position against the uniform distribution over `list` at the family-wise
// `level`. Fails with the source's error, or with "mnemonic <n> has <k>
// words, not <words>" or "word not in the list: <word>" when a mnemonic does
// not fit.
Result<DistributionReport> TestWordDistribution(const std::function<Result<SecureString>()>& next,
                                                size_t samples, size_t words,
                                                std::span<const std::string> list,
                                                double level = kValidationLevel);

}  // namespace qor99::cli
