// Points in time as the token database keeps them.
//
// A `Timestamp` is an instant (seconds and nanoseconds since 1970-01-01 UTC)
// together with the zone it is shown in: the local zone (as the clock gives
// times) or a fixed offset (as a file wrote it). The default value is the
// zero time, midnight UTC of 1 January of the year 1, which the database uses
// for "unset".
//
// Texts:
//   Rfc3339Nano  "2026-12-15T07:04:05.12345+01:00" (fraction trimmed of
//                trailing zeros and left out when zero; "Z" for offset 0)
//   Rfc3339      "2026-12-15T07:04:05+01:00" (whole seconds)
//   Long         "2026-12-15 07:04:05.12345 +0100 CET" (date, time with the
//                trimmed fraction, numeric offset and zone name)
//
// Values are plain data; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qor99::registry {

class Timestamp {
 public:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z, negated.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The zero time.
  Timestamp() = default;

  // An instant shown in the local zone.
  static Timestamp FromUnix(int64_t seconds, int32_t nanos);
  static Timestamp FromSystem(std::chrono::system_clock::time_point time);

  // Reads RFC 3339 text: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9
  // digits, then "Z" or "+HH:MM"/"-HH:MM". The offset is kept for writing
  // (shown as the local zone when it is the local offset at that instant).
  static Result<Timestamp> ParseRfc3339(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }

  // The instant moved by `delta`, in the same zone.
  Timestamp Add(std::chrono::nanoseconds delta) const;

  // Instants compared (zones do not matter).
  bool After(const Timestamp& other) const;
  bool operator==(const Timestamp& other) const {
    return seconds_ == other.seconds_ && nanos_ == other.nanos_;
  }

  // True when the shown year lies within 0 to 9999, which RFC 3339 can write.
  bool Writable() const;

  std::string Rfc3339Nano() const;
  std::string Rfc3339() const;
  std::string Long() const;

 private:
  struct Shown;
  Shown show() const;

  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  bool local_ = false;  // shown in the local zone, else at `offset_`
  int32_t offset_ = 0;  // seconds east of UTC, when not local
};

}  // namespace qor99::registry
