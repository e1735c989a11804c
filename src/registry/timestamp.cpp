/*
 * Converts between instants, calendar dates and text without relying on the C library for anything
 * but the local zone. Parsing checks the fields, turns the date into a day count and subtracts the
 * offset to reach UTC seconds. Writing goes the other way: show() adds the offset and splits the
 * result into date and time, which the text methods then format. Nanoseconds are kept within 0 to
 * 999999999 throughout, also before 1970, and comparison depends on that.
 */
#include "registry/timestamp.h"

#include <ctime>

#include "common/format.h"

namespace qor99::registry {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so a leap day falls at the end of its year and January and
  // February belong to the year before.
  year -= month <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. The adjustment for
  // negative years makes the division round down, so year_of_era stays within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: year 1969,
  // era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil, with the same March-based years and 400-year eras.
Civil civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year. On the last day of an era,
  // 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from 0 for March: day_of_year 306 gives 10, which becomes January below, and the
  // year then goes up by one.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

// `month` must be 1 to 12, as it indexes the table; ParseRfc3339 tests that first. 2000 is a leap
// year, 1900 is not.
unsigned daysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The local zone's offset and name at an instant.
struct LocalZone {
  int32_t offset = 0;
  std::string name = "UTC";
};

LocalZone localZoneAt(int64_t seconds) {
  LocalZone zone;
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  // If the conversion fails, the zone stays at offset 0 and "UTC".
  if (localtime_r(&time, &local) != nullptr) {
    zone.offset = static_cast<int32_t>(local.tm_gmtoff);
    if (local.tm_zone != nullptr) zone.name = local.tm_zone;
  }
  return zone;
}

// Floor division for the seconds-to-days step.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ".123" for 123000000 nanoseconds; empty for 0.
std::string fraction(int32_t nanos) {
  // Past this point some digit is nonzero, so the trimming below finds a place to stop. 5000000
  // becomes "005000000", then ".005".
  if (nanos == 0) return {};
  std::string digits = Sprintf("%09d", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

// Parses exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, size_t pos, size_t count, int64_t& value) {
  if (pos + count > text.size()) return false;
  // On a bad digit `value` is left partly filled, so callers use it only after a true result.
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

struct Timestamp::Shown {
  Civil date;
  int64_t hour, minute, second;
  int32_t offset;
  std::string zone_name;
};

Timestamp Timestamp::FromUnix(int64_t seconds, int32_t nanos) {
  Timestamp t;
  // `nanos` may be negative or exceed a second: 10 seconds and -1 nanoseconds become 9 seconds and
  // 999999999.
  t.seconds_ = seconds + floorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(nanos - floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.local_ = true;
  return t;
}

Timestamp Timestamp::FromSystem(std::chrono::system_clock::time_point time) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Floor keeps the remainder non-negative before 1970: half a second before it is -1 seconds plus
  // 500000000 nanoseconds.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return FromUnix(seconds.count(), static_cast<int32_t>((since - seconds).count()));
}

Result<Timestamp> Timestamp::ParseRfc3339(std::string_view text) {
  auto fail = [&] {
    return Fail("parsing time \"" + std::string(text.substr(0, 64)) + "\" as RFC 3339: bad syntax");
  };
  int64_t year, month, day, hour, minute, second;
  // The length test comes before the first single-character access, so the fixed positions up to
  // 18 exist when they are read.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second)) {
    return fail();
  }
  // The month is tested before daysInMonth uses it. A second of 60 is refused, so leap seconds do
  // not parse.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return Fail("parsing time \"" + std::string(text.substr(0, 64)) + "\": field out of range");
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t count = pos - start;
    if (count == 0 || count > 9) return fail();
    int64_t fraction = 0;
    digits(text, start, count, fraction);
    // Scales the digits to nanoseconds: ".12345" reads as 12345 and four more places make it
    // 123450000.
    for (size_t i = count; i < 9; ++i) fraction *= 10;
    nanos = static_cast<int32_t>(fraction);
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t offset_hours, offset_minutes;
    if (!digits(text, pos + 1, 2, offset_hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return fail();
    }
    offset = static_cast<int32_t>(offset_hours * 3600 + offset_minutes * 60);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return fail();
  }
  // Text after the zone makes the whole input invalid.
  if (pos != text.size()) return fail();

  Timestamp t;
  // The fields are wall time, so the offset is subtracted: 07:04:05+01:00 is stored as 06:04:05
  // UTC.
  t.seconds_ = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                   kSecondsPerDay +
               hour * 3600 + minute * 60 + second - offset;
  t.nanos_ = nanos;
  // Shown as the local zone when that is the offset it has there, so that
  // times written by this process read back as they were.
  if (!t.IsZero() && localZoneAt(t.seconds_).offset == offset) {
    t.local_ = true;
  } else {
    // The zero time also ends up here, so an unset time written with "Z" is shown in UTC again and
    // not in the local zone.
    t.offset_ = offset;
  }
  return t;
}

Timestamp Timestamp::Add(std::chrono::nanoseconds delta) const {
  Timestamp t = *this;
  // Rounding down keeps the nanosecond part non-negative for a negative `delta`, so the sum stays
  // below two seconds and needs at most one carry.
  auto seconds = std::chrono::floor<std::chrono::seconds>(delta);
  int64_t nanos = t.nanos_ + (delta - seconds).count();
  t.seconds_ += seconds.count() + nanos / kNanosPerSecond;
  t.nanos_ = static_cast<int32_t>(nanos % kNanosPerSecond);
  return t;
}

bool Timestamp::After(const Timestamp& other) const {
  return seconds_ > other.seconds_ || (seconds_ == other.seconds_ && nanos_ > other.nanos_);
}

Timestamp::Shown Timestamp::show() const {
  Shown shown{};
  if (local_) {
    LocalZone zone = localZoneAt(seconds_);
    shown.offset = zone.offset;
    shown.zone_name = zone.name;
  } else {
    shown.offset = offset_;
    if (offset_ == 0) {
      shown.zone_name = "UTC";
    } else {
      // The sign is written apart, because dividing a negative offset would put a minus on both
      // parts: -5400 gives "-0130".
      int32_t magnitude = offset_ < 0 ? -offset_ : offset_;
      shown.zone_name =
          Sprintf("%c%02d%02d", offset_ < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    }
  }
  // Shifting by the offset first lets the UTC calendar arithmetic yield the local date. A wall
  // value of -1 gives day -1 and second 86399, so 1969-12-31 23:59:59.
  int64_t wall = seconds_ + shown.offset;
  int64_t days = floorDiv(wall, kSecondsPerDay);
  int64_t of_day = wall - days * kSecondsPerDay;
  shown.date = civilFromDays(days);
  shown.hour = of_day / 3600;
  shown.minute = of_day / 60 % 60;
  shown.second = of_day % 60;
  return shown;
}

// Judges the shown year, not the UTC one: 9999-12-31T23:30:00Z shown at +01:00 falls in year 10000
// and is not writable.
bool Timestamp::Writable() const {
  Shown shown = show();
  return shown.date.year >= 0 && shown.date.year <= 9999;
}

namespace {

std::string dateAndTime(int64_t year, unsigned month, unsigned day, int64_t hour, int64_t minute,
                        int64_t second, char separator) {
  return Sprintf("%04lld-%02u-%02u%c%02lld:%02lld:%02lld", static_cast<long long>(year), month, day,
                 separator, static_cast<long long>(hour), static_cast<long long>(minute),
                 static_cast<long long>(second));
}

std::string offset(int32_t offset, bool colon) {
  int32_t magnitude = offset < 0 ? -offset : offset;
  return Sprintf(colon ? "%c%02d:%02d" : "%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 3600,
                 magnitude / 60 % 60);
}

}  // namespace

std::string Timestamp::Rfc3339Nano() const {
  // A single show() call supplies both the clock fields and the offset, so they come from the same
  // zone lookup.
  Shown s = show();
  return dateAndTime(s.date.year, s.date.month, s.date.day, s.hour, s.minute, s.second, 'T') +
         fraction(nanos_) + (s.offset == 0 ? std::string("Z") : offset(s.offset, true));
}

std::string Timestamp::Rfc3339() const {
  Shown s = show();
  return dateAndTime(s.date.year, s.date.month, s.date.day, s.hour, s.minute, s.second, 'T') +
         (s.offset == 0 ? std::string("Z") : offset(s.offset, true));
}

std::string Timestamp::Long() const {
  Shown s = show();
  // Offset 0 is written as "+0000" here, not as "Z".
  return dateAndTime(s.date.year, s.date.month, s.date.day, s.hour, s.minute, s.second, ' ') +
         fraction(nanos_) + " " + offset(s.offset, false) + " " + s.zone_name;
}

}  // namespace qor99::registry
