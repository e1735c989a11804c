/*
 * Checks how numbers, durations and booleans given as text are turned into values, and how
 * durations are written back. Most tests walk a table: accepted texts are compared with exact
 * values, refused ones with the exact message, so a change of wording fails as well. The limits of
 * a signed 64-bit integer are tried from both sides, for integers and for durations counted in
 * nanoseconds. Formatting is tied to parsing by reading each formatted text back to the same
 * value.
 */
#include "cli/value_syntax.h"

#include <gtest/gtest.h>

#include <limits>

namespace qor99::cli {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The negative limit is one larger in size than the positive one, so 9223372036854775808 is valid
// only with a minus sign. Several cases below sit on this edge.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseInteger, SignsAndBases) {
  // The sign comes before the base prefix, and a bare leading 0 means octal: "027" is 2 * 8 + 7 =
  // 23.
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"027", 23},
      {"-027", -23},
      {"00", 0},
      {"0x7fffffffffffffff", kMax},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"-0b1", -1},
  };
  for (const Case& c : cases) {
    Result<int64_t> parsed = ParseInteger(c.text);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(ParseInteger, Rejections) {
  // Syntax and range have separate reasons. "08" fails because 8 is no octal digit, "0x" because
  // no digit follows the prefix. The last hexadecimal value is 2^64, which would wrap to 0 in 64
  // bits instead of being refused.
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "not an integer"},
      {"abc", "not an integer"},
      {"12abc", "not an integer"},
      {"08", "not an integer"},
      {"0x", "not an integer"},
      {"0b2", "not an integer"},
      {"1_000", "not an integer"},
      {" 1", "not an integer"},
      {"1.5", "not an integer"},
      {"--1", "not an integer"},
      {"+", "not an integer"},
      {"9223372036854775808", "out of range for a 64-bit integer"},
      {"-9223372036854775809", "out of range for a 64-bit integer"},
      {"0x10000000000000000", "out of range for a 64-bit integer"},
  };
  for (const Case& c : cases) {
    Result<int64_t> parsed = ParseInteger(c.text);
    ASSERT_FALSE(parsed) << c.text << " gave " << *parsed;
    EXPECT_EQ(parsed.error().Message(), c.reason) << c.text;
  }
}

TEST(ParseDecimal, NoBasePrefixes) {
  EXPECT_EQ(ParseDecimal("007").value(), 7);
  EXPECT_EQ(ParseDecimal("-3").value(), -3);
  EXPECT_EQ(ParseDecimal("+5").value(), 5);
  // ParseInteger reads the same text as 16; here the x is simply not a digit.
  EXPECT_FALSE(ParseDecimal("0x10"));
  EXPECT_FALSE(ParseDecimal("five"));
  EXPECT_FALSE(ParseDecimal(""));
}

TEST(ParseDuration, UnitsFractionsAndSequences) {
  // The parts are added up, so a unit may repeat: "1m1m" is two minutes. Digits may be absent on
  // one side of the point, and a fraction applies to its unit: 1.25m is 75 s. Zero alone needs no
  // unit. The last two texts are exactly the largest and smallest count of nanoseconds.
  struct Case {
    const char* text;
    nanoseconds value;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"30m", minutes(30)},
      {"1h30m", minutes(90)},
      {"1h0m0s", hours(1)},
      {"1.5h", minutes(90)},
      {"90s", seconds(90)},
      {"250ms", milliseconds(250)},
      {"10us", microseconds(10)},
      {"7ns", nanoseconds(7)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.25m", seconds(75)},
      {"0.000000001s", nanoseconds(1)},
      {"2h45m30.5s", hours(2) + minutes(45) + milliseconds(30500)},
      {"1m1m", minutes(2)},
      {"-1m", -minutes(1)},
      {"+2s", seconds(2)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->count(), c.value.count()) << c.text;
  }
}

TEST(ParseDuration, Rejections) {
  const std::string not_a_duration =
      "not a duration (numbers with units ns, us, ms, s, m, h, e.g. 90s or 1h30m)";
  const std::string missing_unit = "missing unit after a number (ns, us, ms, s, m or h)";
  // A unit runs up to the next digit or point, so a space or a repeated letter becomes part of it:
  // "1h 30m" is refused for the unit "h ". Units are lower case only. The upper limit is passed by
  // a single nanosecond in one case.
  struct Case {
    const char* text;
    std::string reason;
  } cases[] = {
      {"", not_a_duration},
      {"-", not_a_duration},
      {"h", not_a_duration},
      {".s", not_a_duration},
      {"5", missing_unit},
      {"1h30", missing_unit},
      {"1x", "unknown unit \"x\" (use ns, us, ms, s, m or h)"},
      {"1hh", "unknown unit \"hh\" (use ns, us, ms, s, m or h)"},
      {"1h 30m", "unknown unit \"h \" (use ns, us, ms, s, m or h)"},
      {"1H", "unknown unit \"H\" (use ns, us, ms, s, m or h)"},
      {"2562048h", "out of range"},
      {"2562047h47m16.854775808s", "out of range"},
      {"99999999999999999999ns", "out of range"},
      // Two parts of 2^63 each must not wrap round to zero.
      {"9223372036854775808ns9223372036854775808ns", "out of range"},
      {"-9223372036854775808ns9223372036854775808ns", "out of range"},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed) << c.text << " gave " << parsed->count();
    EXPECT_EQ(parsed.error().Message(), c.reason) << c.text;
  }
}

TEST(FormatDuration, ShortestFormThatReadsBack) {
  // Parts that are zero are left out: 90 minutes give "1h30m" without seconds, and an hour plus 1
  // ns skips the minutes. Below a second the unit shrinks instead (250ms), while 1500 ms stay in
  // seconds as 1.5s. The smallest value has no positive counterpart in 64 bits, so it cannot be
  // handled by just negating it.
  struct Case {
    nanoseconds value;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {hours(1), "1h"},
      {minutes(90), "1h30m"},
      {seconds(90), "1m30s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {microseconds(10), "10us"},
      {nanoseconds(1), "1ns"},
      {-minutes(1), "-1m"},
      {hours(1) + nanoseconds(1), "1h0.000000001s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.value), c.text);
    // The round trip catches a text that looks right but would be read as another duration.
    EXPECT_EQ(ParseDuration(c.text).value(), c.value) << c.text;
  }
}

TEST(ParseBool, AcceptedSpellings) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(ParseBool(yes).value()) << yes;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_FALSE(ParseBool(no).value()) << no;
  // Letter case is not simply ignored: "TRUE" and "True" are accepted above, "tRUE" is not. Of the
  // numbers, 2 is refused although it is not zero.
  for (const char* other : {"", "yes", "on", "tRUE", "2"}) {
    ASSERT_FALSE(ParseBool(other)) << other;
    EXPECT_EQ(ParseBool(other).error().Message(), "not a boolean (true or false)");
  }
}

}  // namespace
}  // namespace qor99::cli
