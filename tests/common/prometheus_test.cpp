#include "common/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace qor99::prometheus {
namespace {

using Label = std::pair<std::string_view, std::string_view>;

TEST(Prometheus, FamiliesAndSamplesInTheTextFormat) {
  TextWriter out;
  out.Family("jobs_total", "counter", "Jobs done.\nBy kind \\ outcome.");
  const Label labels[] = {{"kind", "a\"b\\c\nd"}, {"outcome", "ok"}};
  out.Sample("jobs_total", labels, uint64_t{18446744073709551615u});
  out.Family("queue", "gauge", "Waiting.");
  out.Sample("queue", {}, uint64_t{0});
  EXPECT_EQ(out.Text(),
            "# HELP jobs_total Jobs done.\\nBy kind \\\\ outcome.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{kind=\"a\\\"b\\\\c\\nd\",outcome=\"ok\"} 18446744073709551615\n"
            "# HELP queue Waiting.\n"
            "# TYPE queue gauge\n"
            "queue 0\n");
}

TEST(Prometheus, NumbersReadBackTheSame) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {1, "1"},
      {0.0001, "0.0001"},
      {2.5, "2.5"},
      {-3.25, "-3.25"},
      {1e-12, "1e-12"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) {
    TextWriter out;
    out.Sample("x", {}, value);
    EXPECT_EQ(out.Text(), "x " + text + "\n") << value;
  }
}

TEST(Prometheus, HistogramBucketsAreCumulativeWithTheirSumAndCount) {
  TextWriter out;
  const double bounds[] = {0.5, 1};
  const uint64_t counts[] = {2, 0, 3};
  const Label labels[] = {{"group", "api"}};
  out.Histogram("latency", labels, bounds, counts, 7.25);
  EXPECT_EQ(out.Text(),
            "latency_bucket{group=\"api\",le=\"0.5\"} 2\n"
            "latency_bucket{group=\"api\",le=\"1\"} 2\n"
            "latency_bucket{group=\"api\",le=\"+Inf\"} 5\n"
            "latency_sum{group=\"api\"} 7.25\n"
            "latency_count{group=\"api\"} 5\n");
  TextWriter bare;
  bare.Histogram("h", {}, bounds, counts, 0);
  EXPECT_EQ(bare.Text().substr(0, bare.Text().find('\n')), "h_bucket{le=\"0.5\"} 2");
}

}  // namespace
}  // namespace qor99::prometheus
