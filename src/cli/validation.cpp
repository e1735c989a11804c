#include "cli/validation.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "common/format.h"
#include "common/unicode.h"

namespace qor99::cli {
namespace {

constexpr int kMaxIterations = 100000;
constexpr double kEpsilon = 1e-15;
// Keeps the continued fraction's denominators away from zero.
constexpr double kTiny = 1e-300;

// P(a, x) by its series, for x < a + 1.
double lowerSeries(double a, double x) {
  double term = 1.0 / a;
  double sum = term;
  for (int n = 1; n < kMaxIterations; ++n) {
    term *= x / (a + n);
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * kEpsilon) break;
  }
  return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

// Q(a, x) by its continued fraction (modified Lentz), for x >= a + 1.
double upperFraction(double a, double x) {
  double b = x + 1.0 - a;
  double c = 1.0 / kTiny;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i < kMaxIterations; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < kEpsilon) break;
  }
  return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

}  // namespace

double ChiSquareUpperTail(double statistic, double degrees_of_freedom) {
  const double a = degrees_of_freedom / 2.0;
  const double x = statistic / 2.0;
  if (x <= 0) return 1.0;
  if (x < a + 1.0) return 1.0 - lowerSeries(a, x);
  return upperFraction(a, x);
}

ChiSquare ChiSquareUniform(std::span<const uint64_t> counts) {
  double total = 0;
  for (uint64_t count : counts) total += static_cast<double>(count);
  const double expected = total / static_cast<double>(counts.size());
  ChiSquare result;
  for (uint64_t count : counts) {
    const double difference = static_cast<double>(count) - expected;
    result.statistic += difference * difference / expected;
  }
  result.degrees_of_freedom = static_cast<int64_t>(counts.size()) - 1;
  result.p_value =
      ChiSquareUpperTail(result.statistic, static_cast<double>(result.degrees_of_freedom));
  return result;
}

Result<DistributionReport> TestWordDistribution(const std::function<Result<SecureString>()>& next,
                                                size_t samples, size_t words,
                                                std::span<const std::string> list, double level) {
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) index.emplace(list[i], i);

  // counts[position * list size + word index]
  std::vector<uint64_t> counts(words * list.size(), 0);
  for (size_t sample = 0; sample < samples; ++sample) {
    Result<SecureString> mnemonic = next();
    if (!mnemonic) return std::unexpected(mnemonic.error());
    std::vector<std::string_view> drawn = unicode::Fields(*mnemonic);
    if (drawn.size() != words) {
      return Fail(Sprintf("mnemonic %zu has %zu words, not %zu", sample + 1, drawn.size(), words));
    }
    for (size_t position = 0; position < words; ++position) {
      auto found = index.find(drawn[position]);
      if (found == index.end()) {
        return Fail("word not in the list: " + std::string(drawn[position]));
      }
      ++counts[position * list.size() + found->second];
    }
  }

  DistributionReport report;
  report.samples = samples;
  report.position_level = level / static_cast<double>(words);
  for (size_t position = 0; position < words; ++position) {
    report.positions.push_back(ChiSquareUniform(
        std::span<const uint64_t>(counts).subspan(position * list.size(), list.size())));
    if (!report.failed_position && report.positions.back().p_value < report.position_level) {
      report.failed_position = position;
    }
  }
  return report;
}

}  // namespace qor99::cli
