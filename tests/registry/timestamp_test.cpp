/*
 * Pins the text forms of a point in time and the arithmetic on it. One table goes from seconds and
 * nanoseconds to three written forms under a chosen time zone; another goes from RFC 3339 text to
 * the same numbers and back to the same text. Tests whose output depends on the local zone hold a
 * ZoneGuard while they format. The remaining tests list refused spellings and check how a sum
 * carries or borrows between the two number fields.
 */
#include "registry/timestamp.h"

#include <gtest/gtest.h>

#include "registry/support.h"

namespace qor99::registry {
namespace {

using testing::ZoneGuard;

// A POSIX zone rule, in which the sign is reversed: CET-1 is one hour east of UTC. Summer time
// runs from the last Sunday of March to the last Sunday of October.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(Timestamp, WritesTheThreeForms) {
  struct Case {
    const char* zone;
    Timestamp time;
    const char* nano;
    const char* seconds;
    const char* long_form;
  };
  // The zero time keeps its UTC form even under a local zone. A fraction loses its trailing zeros:
  // 100 ns is written as .0000001, and a zero fraction leaves no point behind.
  const Case cases[] = {
      {"UTC", Timestamp(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z",
       "0001-01-01 00:00:00 +0000 UTC"},
      {kCentralEurope, Timestamp(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z",
       "0001-01-01 00:00:00 +0000 UTC"},
      {"UTC", Timestamp::FromUnix(1772356502, 500000000), "2026-03-01T09:15:02.5Z",
       "2026-03-01T09:15:02Z", "2026-03-01 09:15:02.5 +0000 UTC"},
      {"UTC", Timestamp::FromUnix(1772356502, 123456789), "2026-03-01T09:15:02.123456789Z",
       "2026-03-01T09:15:02Z", "2026-03-01 09:15:02.123456789 +0000 UTC"},
      {"UTC", Timestamp::FromUnix(1772356502, 100), "2026-03-01T09:15:02.0000001Z",
       "2026-03-01T09:15:02Z", "2026-03-01 09:15:02.0000001 +0000 UTC"},
      {"UTC", Timestamp::FromUnix(1772356502, 0), "2026-03-01T09:15:02Z", "2026-03-01T09:15:02Z",
       "2026-03-01 09:15:02 +0000 UTC"},
      {kCentralEurope, Timestamp::FromUnix(1772356502, 500000000), "2026-03-01T10:15:02.5+01:00",
       "2026-03-01T10:15:02+01:00", "2026-03-01 10:15:02.5 +0100 CET"},
      // Summer time: the offset of the instant itself.
      {kCentralEurope, Timestamp::FromUnix(1783000000, 0), "2026-07-02T15:46:40+02:00",
       "2026-07-02T15:46:40+02:00", "2026-07-02 15:46:40 +0200 CEST"},
      {"NST3:30", Timestamp::FromUnix(1772356502, 0), "2026-03-01T05:45:02-03:30",
       "2026-03-01T05:45:02-03:30", "2026-03-01 05:45:02 -0330 NST"},
      // Before 1970.
      {"UTC", Timestamp::FromUnix(-1, 999999999), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59Z", "1969-12-31 23:59:59.999999999 +0000 UTC"},
  };
  for (const Case& c : cases) {
    // The table's times exist before this guard does, so the zone has to take effect when the text
    // is made, not when the time is built.
    ZoneGuard zone(c.zone);
    EXPECT_EQ(c.time.Rfc3339Nano(), c.nano) << c.zone;
    EXPECT_EQ(c.time.Rfc3339(), c.seconds) << c.zone;
    EXPECT_EQ(c.time.Long(), c.long_form) << c.zone;
    EXPECT_TRUE(c.time.Writable());
  }
}

TEST(Timestamp, ReadsRfc3339AndWritesItBackUnchanged) {
  ZoneGuard zone("UTC");
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Timestamp::kZeroUnixSeconds, 0},
      {"2026-03-01T09:15:02.5Z", 1772356502, 500000000},
      {"2026-03-01T10:15:02.5+01:00", 1772356502, 500000000},
      {"2026-03-01T05:45:02.123456789-03:30", 1772356502, 123456789},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const Case& c : cases) {
    Result<Timestamp> parsed = Timestamp::ParseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->UnixSeconds(), c.seconds) << c.text;
    EXPECT_EQ(parsed->Nanos(), c.nanos) << c.text;
    // The zone is UTC, yet +01:00 comes back as +01:00: a parsed time keeps the offset it was read
    // with. 10:15:02.5+01:00 and 09:15:02.5Z still give the same second, 1772356502.
    EXPECT_EQ(parsed->Rfc3339Nano(), c.text);
  }
  EXPECT_TRUE(Timestamp::ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Timestamp, ATimeReadInTheLocalOffsetIsShownAsLocal) {
  ZoneGuard zone(kCentralEurope);
  Result<Timestamp> parsed = Timestamp::ParseRfc3339("2026-03-01T10:15:02+01:00");
  ASSERT_TRUE(parsed);
  // The text held just an offset; the name CET appears because the local zone has that offset at
  // this instant.
  EXPECT_EQ(parsed->Long(), "2026-03-01 10:15:02 +0100 CET");
}

TEST(Timestamp, RefusesWhatIsNotRfc3339) {
  // Among these, 2026 has no 29 February, a fraction takes one to nine digits, and the last row is
  // written with full-width digits.
  for (const char* text : {
           "",
           "2026-03-01",
           "2026-03-01T09:15:02",
           "2026-03-01 09:15:02Z",
           "2026-03-01t09:15:02Z",
           "2026-02-29T00:00:00Z",
           "2026-13-01T00:00:00Z",
           "2026-03-00T00:00:00Z",
           "2026-03-01T24:00:00Z",
           "2026-03-01T09:60:00Z",
           "2026-03-01T09:15:60Z",
           "2026-03-01T09:15:02.Z",
           "2026-03-01T09:15:02.1234567890Z",
           "2026-03-01T09:15:02+0100",
           "2026-03-01T09:15:02+24:00",
           "2026-03-01T09:15:02Zjunk",
           "+2026-03-01T09:15:02Z",
           "２０２６-03-01T09:15:02Z",
       }) {
    EXPECT_FALSE(Timestamp::ParseRfc3339(text)) << text;
  }
}

TEST(Timestamp, AddsAndCompares) {
  Timestamp t = Timestamp::FromUnix(100, 900000000);
  Timestamp later = t.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(later.UnixSeconds(), 101);
  // 100.9 s plus 0.2 s carries over to 101 s and 100000000 ns.
  EXPECT_EQ(later.Nanos(), 100000000);
  EXPECT_TRUE(later.After(t));
  EXPECT_FALSE(t.After(later));
  // After is strict: a time is not after itself.
  EXPECT_FALSE(t.After(t));
  EXPECT_TRUE(t.After(Timestamp()));
  EXPECT_EQ(t.Add(std::chrono::hours(24)).UnixSeconds(), 100 + 86400);
  // Going back borrows a second: 100.9 s less 0.95 s is 99 s and 950000000 ns, so the nanoseconds
  // stay non-negative.
  EXPECT_EQ(t.Add(-std::chrono::milliseconds(950)).Nanos(), 950000000);
  EXPECT_EQ(t.Add(-std::chrono::milliseconds(950)).UnixSeconds(), 99);
}

}  // namespace
}  // namespace qor99::registry
