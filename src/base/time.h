// base::Time, Go's time.Time: an instant to the nanosecond (the zero value is
// 0001-01-01T00:00:00Z) with the UTC offset and zone name it is shown in; and
// Go's Duration texts. A Time is a plain value, safe to copy between threads;
// the free functions are thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pellora::base {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z: Go's "never set".
  Time() = default;

  // The current time in the local zone (TZ is honoured).
  static Time Now();
  // The instant `sec` seconds plus `nsec` nanoseconds after 1970-01-01 UTC,
  // in the local zone. `nsec` may be outside [0, 1e9).
  static Time Unix(std::int64_t sec, std::int64_t nsec);
  static Time UnixMilli(std::int64_t ms);
  // A system_clock instant, in the local zone.
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The instant on the system clock; clamped to its range (about 1678-2262),
  // so the zero time gives system_clock::time_point::min().
  std::chrono::system_clock::time_point ToSystem() const;
  std::int64_t Unix() const { return sec_; }
  // Nanoseconds since 1970; wraps as Go's does outside about 1678-2262.
  std::int64_t UnixNano() const;
  std::int64_t UnixMilli() const;

  Time Add(Duration d) const;
  // t - u, saturated at the Duration's minimum and maximum as Go's Sub is.
  Duration Sub(const Time& u) const;
  // Rounds down to a multiple of `d` since the zero time (Go's Truncate);
  // d <= 0 returns the time unchanged.
  Time Truncate(Duration d) const;

  // Comparisons look at the instant only, not at the offset.
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  bool Equal(const Time& u) const { return *this == u; }
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // The same instant shown in UTC, in the local zone, or at a fixed offset
  // east of UTC (a zone without a name).
  Time UTC() const;
  Time Local() const;
  Time In(int offset_seconds) const;

  // Calendar fields in the time's own offset.
  int Year() const;
  int Month() const;    // 1..12
  int Day() const;      // 1..31
  int Hour() const;     // 0..23
  int Minute() const;   // 0..59
  int Second() const;   // 0..59
  int Nanosecond() const { return nsec_; }
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366
  int OffsetSeconds() const { return offset_; }
  // The zone's abbreviation ("UTC", "CET"), empty for a fixed offset.
  std::string_view ZoneName() const { return std::string_view(zone_.data()); }

  // Go's Format with its layout tokens: 2006 06 01 1 Jan January 02 2 _2 002
  // 15 3 03 04 4 05 5 PM pm Mon Monday MST, the fractions .000 .999 (or with
  // ','), and the offsets Z07:00 -07:00 Z0700 -0700 Z07 -07 and their
  // seconds forms. Everything else is copied as it stands.
  std::string Format(std::string_view layout) const;
  // "2006-01-02T15:04:05.999999999Z07:00": trailing fractional zeros trimmed.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05Z07:00".
  std::string FormatRFC3339() const;
  // Go's default text, "2006-01-02 15:04:05.999999999 -0700 MST" (what %v
  // prints).
  std::string String() const;

 private:
  friend Result<Time> ParseRFC3339(std::string_view text);
  // Seconds from 1970 to 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnix = -62135596800;

  Time(std::int64_t sec, std::int32_t nsec, std::int32_t offset, std::string_view zone);
  void SetZone(std::string_view name);
  // Seconds since 1970 in the time's own offset (its wall clock).
  std::int64_t WallSeconds() const { return sec_ + offset_; }

  std::int64_t sec_ = kZeroUnix;  // seconds since 1970-01-01 UTC
  std::int32_t nsec_ = 0;         // 0..999999999
  std::int32_t offset_ = 0;       // seconds east of UTC
  std::array<char, 16> zone_{'U', 'T', 'C'};  // NUL-terminated abbreviation
};

// Parses Go's RFC 3339 forms (time.RFC3339 and RFC3339Nano):
// "2006-01-02T15:04:05Z", an optional fraction ".123456789" (digits past the
// ninth are dropped), and "Z" or "+hh:mm" / "-hh:mm". The offset is kept;
// when it is the local zone's offset at that instant, the local zone's name
// is taken as Go does. Errors read like Go's: parsing time "x" as
// "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006".
Result<Time> ParseRFC3339(std::string_view text);

// Go's Duration.String: "1.2s", "800ms", "1m0s", "2h0m0s", "1.5µs", "0s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: a signed sequence of decimal numbers with optional
// fraction and a unit each (ns us µs ms s m h): "1h30m", "1.5s", "-2m".
// Errors read `time: invalid duration "x"` and the like.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace pellora::base
