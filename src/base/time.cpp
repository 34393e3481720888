/*
 * Keeps an instant as whole seconds since 1970 plus nanoseconds, together with a UTC offset and a
 * short zone name, and converts it to and from calendar fields and text. Calendar work goes
 * through a day count: floor division splits wall-clock seconds into days and seconds of the day,
 * and two inverse functions map days to dates. Formatting repeatedly cuts the next token off a
 * Go-style layout and appends the matching field, while RFC 3339 parsing walks its one fixed
 * layout by hand. The nanosecond part has to stay within 0 to 999,999,999, also before 1970, and
 * the arithmetic here relies on that. Durations are printed and parsed separately, as signed
 * nanosecond counts.
 */
#include "base/time.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace pellora::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86400;

// Floor division and modulo, for instants before 1970.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high. For -1 / 86400 it gives 0, corrected to -1, the day before the epoch.
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// With a positive divisor the result lies in 0..b-1: FloorMod(-1, 86400) is 86399, the last second
// of the day before.
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// A calendar date without time or zone. CivilFromDays fills it, and the formatter indexes the
// month name tables with month - 1.
struct Civil {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date, and back (the
// algorithms of H. Hinnant's "chrono-compatible low-level date algorithms").
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. The 153/5 slope reproduces the 31 and 30 day pattern: 1
  // April has month index 1, and (153 + 2) / 5 = 31 days precede it.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years always have 146097 days, and 719468 days lie between 0000-03-01 and the
  // epoch. For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. Day 0 becomes 719468, which is era 4 and day 135080 of it; that gives
// year 369 of the era and day 306 of that year, hence 1 January, and the year steps up to 1970.
constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days already passed, so that dividing by 365 gives the year of the era. The
  // last term matters only on the era's final day, 146096, which would otherwise come out as year
  // 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so they get the year
  // back.
  return Civil{yoe + era * 400 + (m <= 2), m, d};
}

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1..12, as it indexes the table unchecked. ParseRFC3339 verifies the month
// before it calls this.
constexpr int DaysIn(int month, std::int64_t year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Indexed by weekday with Sunday as 0, matching Weekday().
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// The local zone at an instant: its offset and abbreviation.
struct LocalZone {
  // The defaults are what LookupLocal returns when the C library cannot convert the instant.
  int offset = 0;
  std::string name = "UTC";
};

LocalZone LookupLocal(std::int64_t unix_sec) {
  LocalZone zone;
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm{};
  // localtime_r returns null when the year does not fit its int field. The caller then gets UTC
  // rather than an error.
  if (localtime_r(&t, &tm) == nullptr) return zone;
  zone.offset = static_cast<int>(tm.tm_gmtoff);
  zone.name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return zone;
}

// Appends `v` in decimal, zero-padded to `width` digits; a minus sign first.
void AppendInt(std::string& out, std::int64_t v, int width) {
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic is well defined even for the smallest int64, whose magnitude
    // has no signed counterpart.
    u = 0 - u;
  }
  // Digits are produced lowest first and copied out backwards. The largest 64-bit value has 20
  // digits, so they fit.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // The sign does not count toward the width: -5 at width 4 becomes -0005. A value wider than the
  // width is written in full.
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Go's time-package quoting for error texts: every byte outside printable
// ASCII is written as \xNN.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Reading the bytes as unsigned keeps those from 0x80 up positive, so the comparison holds and
  // the shift yields an index of 0 to 15.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// --- Format's layout tokens -------------------------------------------------

enum class Token {
  // The ISO8601 tokens print Z at offset zero and a numeric offset otherwise, while the Num tokens
  // print digits in both cases. FracSecond0 keeps trailing zeros and FracSecond9 drops them.
  kNone,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekDay, kWeekDay,
  kDay, kUnderDay, kZeroDay, kZeroYearDay,
  kHour, kHour12, kZeroHour12,
  kMinute, kZeroMinute, kSecond, kZeroSecond,
  kLongYear, kYear,
  kPM, kpm,
  kTZ,
  kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ, kISO8601ColonSecondsTZ,
  kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  kFracSecond0, kFracSecond9,
};

// One step through a layout. The views point into the caller's layout string, so a chunk must not
// outlive it.
struct LayoutChunk {
  std::string_view prefix;  // literal text before the token
  Token token = Token::kNone;
  int frac_digits = 0;      // for the fraction tokens
  char frac_separator = '.';
  std::string_view rest;    // the layout after the token
};

bool StartsWith(std::string_view s, size_t i, std::string_view word) { return s.substr(i, word.size()) == word; }

// Finds the first layout token, as Go's nextStdChunk does.
LayoutChunk NextChunk(std::string_view layout) {
  // Cuts the layout at position i: what precedes becomes the literal prefix, and what follows the
  // token's len characters is left for the next call.
  auto make = [&](size_t i, Token token, size_t len) {
    return LayoutChunk{layout.substr(0, i), token, 0, '.', layout.substr(i + len)};
  };
  // The leftmost match wins, and where one token begins another the longer is tested first.
  // Testing -07 before -07:00 would leave ":00" behind as literal text.
  for (size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    switch (c) {
      case 'J':
        if (StartsWith(layout, i, "Jan")) {
          if (StartsWith(layout, i, "January")) return make(i, Token::kLongMonth, 7);
          // A lower-case letter after "Jan" makes it part of a word, so "Janet" stays literal.
          // "Mon" gets the same treatment below.
          if (!(i + 3 < layout.size() && layout[i + 3] >= 'a' && layout[i + 3] <= 'z'))
            return make(i, Token::kMonth, 3);
        }
        break;
      case 'M':
        if (StartsWith(layout, i, "Mon")) {
          if (StartsWith(layout, i, "Monday")) return make(i, Token::kLongWeekDay, 6);
          if (!(i + 3 < layout.size() && layout[i + 3] >= 'a' && layout[i + 3] <= 'z'))
            return make(i, Token::kWeekDay, 3);
        }
        if (StartsWith(layout, i, "MST")) return make(i, Token::kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Token kZeroTokens[] = {Token::kZeroMonth,   Token::kZeroDay,    Token::kZeroHour12,
                                                  Token::kZeroMinute, Token::kZeroSecond, Token::kYear};
          // The second digit picks the field: 01 is the month, 02 the day, 03 the 12-hour clock,
          // 04 minutes, 05 seconds and 06 the two-digit year.
          return make(i, kZeroTokens[layout[i + 1] - '1'], 2);
        }
        if (StartsWith(layout, i, "002")) return make(i, Token::kZeroYearDay, 3);
        break;
      case '1':
        if (i + 1 < layout.size() && layout[i + 1] == '5') return make(i, Token::kHour, 2);
        // A lone 1 is a token wherever it stands, as are 2, 3, 4 and 5, so literal digits in a
        // layout get replaced too.
        return make(i, Token::kNumMonth, 1);
      case '2':
        if (StartsWith(layout, i, "2006")) return make(i, Token::kLongYear, 4);
        return make(i, Token::kDay, 1);
      case '_':
        if (i + 1 < layout.size() && layout[i + 1] == '2') {
          // _2006 is a literal _ and a year.
          if (StartsWith(layout, i + 1, "2006")) return make(i + 1, Token::kLongYear, 4);
          return make(i, Token::kUnderDay, 2);
        }
        break;
      case '3': return make(i, Token::kHour12, 1);
      case '4': return make(i, Token::kMinute, 1);
      case '5': return make(i, Token::kSecond, 1);
      case 'P':
        if (i + 1 < layout.size() && layout[i + 1] == 'M') return make(i, Token::kPM, 2);
        break;
      case 'p':
        if (i + 1 < layout.size() && layout[i + 1] == 'm') return make(i, Token::kpm, 2);
        break;
      case '-':
        if (StartsWith(layout, i, "-070000")) return make(i, Token::kNumSecondsTz, 7);
        if (StartsWith(layout, i, "-07:00:00")) return make(i, Token::kNumColonSecondsTZ, 9);
        if (StartsWith(layout, i, "-0700")) return make(i, Token::kNumTZ, 5);
        if (StartsWith(layout, i, "-07:00")) return make(i, Token::kNumColonTZ, 6);
        if (StartsWith(layout, i, "-07")) return make(i, Token::kNumShortTZ, 3);
        break;
      case 'Z':
        if (StartsWith(layout, i, "Z070000")) return make(i, Token::kISO8601SecondsTZ, 7);
        if (StartsWith(layout, i, "Z07:00:00")) return make(i, Token::kISO8601ColonSecondsTZ, 9);
        if (StartsWith(layout, i, "Z0700")) return make(i, Token::kISO8601TZ, 5);
        if (StartsWith(layout, i, "Z07:00")) return make(i, Token::kISO8601ColonTZ, 6);
        if (StartsWith(layout, i, "Z07")) return make(i, Token::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator, not followed by a digit.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char digit = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          // In ".05" the run of zeros is followed by another digit, so the point stays literal and
          // the scan goes on to find 05 as seconds.
          if (!(j < layout.size() && layout[j] >= '0' && layout[j] <= '9')) {
            LayoutChunk chunk = make(i, digit == '0' ? Token::kFracSecond0 : Token::kFracSecond9, j - i);
            chunk.frac_digits = static_cast<int>(j - i - 1);
            chunk.frac_separator = c;
            return chunk;
          }
        }
        break;
      default:
        break;
    }
  }
  return LayoutChunk{layout, Token::kNone, 0, '.', {}};
}

// Appends the fraction of a second: `digits` digits, with trailing zeros
// (and then the separator) dropped when `trim`.
void AppendFraction(std::string& out, int nsec, int digits, char separator, bool trim) {
  // Writes all nine digits with leading zeros, so 5,000,000 ns becomes 005000000 and prints as
  // .005 when trimmed.
  char buf[9];
  std::int64_t v = nsec;
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  // Only nine digits exist, so a longer run in the layout prints nine. A shorter one cuts the
  // value off without rounding.
  int n = std::min(digits, 9);
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    // A whole second leaves nothing after trimming, and then the separator is left out as well.
    if (n == 0) return;
  }
  out.push_back(separator);
  out.append(buf, n);
}

// Appends a UTC offset as ±hh[mm[ss]] with optional colons.
void AppendOffset(std::string& out, int offset, bool colon, bool minutes, bool seconds) {
  // Works in whole minutes: 19800 seconds is 330 minutes, which prints as +05:30 with colons.
  // Leftover seconds show only when the token asks for them.
  int zone = offset / 60;
  int abs_offset = offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  if (minutes) {
    if (colon) out.push_back(':');
    AppendInt(out, zone % 60, 2);
  }
  if (seconds) {
    if (colon) out.push_back(':');
    AppendInt(out, abs_offset % 60, 2);
  }
}

}  // namespace

// --- Construction and conversion ------------------------------------------

Time::Time(std::int64_t sec, std::int32_t nsec, std::int32_t offset, std::string_view zone)
    : sec_(sec), nsec_(nsec), offset_(offset) {
  // Stores the numbers as given, without carrying, so nsec must already be in range. Unix is the
  // entry point that normalises.
  SetZone(zone);
}

void Time::SetZone(std::string_view name) {
  // Clearing first and copying at most size - 1 characters keeps a terminating NUL in place, which
  // Format needs because it appends the name as a C string. Longer names are cut.
  zone_.fill('\0');
  std::copy_n(name.begin(), std::min(name.size(), zone_.size() - 1), zone_.begin());
}

Time Time::Now() {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  // Carries excess or negative nanoseconds into the seconds: (0, -1) becomes second -1 with
  // 999,999,999 ns.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec += FloorDiv(nsec, kNanosPerSecond);
    nsec = FloorMod(nsec, kNanosPerSecond);
  }
  // The UTC values are placeholders: Local looks up the offset and name in force at this instant
  // and replaces both.
  return Time(sec, static_cast<std::int32_t>(nsec), 0, "UTC").Local();
}

// Floors rather than truncates, so -1 ms is second -1 plus 999 ms.
Time Time::UnixMilli(std::int64_t ms) { return Unix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1'000'000); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(FloorDiv(ns, kNanosPerSecond), FloorMod(ns, kNanosPerSecond));
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using SysDuration = std::chrono::system_clock::duration;
  using Period = SysDuration::period;
  // The clock's range in whole seconds, with room for the fraction.
  const __int128 ticks = static_cast<__int128>(sec_) * Period::den / Period::num +
                         static_cast<__int128>(nsec_) * Period::den / Period::num / kNanosPerSecond;
  // Instants outside the clock's range land on its first or last tick instead of wrapping, which
  // the 128-bit tick count makes possible to detect.
  const __int128 lo = std::numeric_limits<SysDuration::rep>::min();
  const __int128 hi = std::numeric_limits<SysDuration::rep>::max();
  const __int128 clamped = std::clamp(ticks, lo, hi);
  return std::chrono::system_clock::time_point(SysDuration(static_cast<SysDuration::rep>(clamped)));
}

std::int64_t Time::UnixNano() const {
  // Go's UnixNano overflows silently; do the same without undefined behaviour.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(sec_) * kNanosPerSecond +
                                   static_cast<std::uint64_t>(nsec_));
}

// As the nanoseconds count forward from the second, this rounds down before 1970 too: second -1
// with 999 ms gives -1000 + 999 = -1.
std::int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

Time Time::Add(Duration d) const {
  const std::int64_t ns = d.count();
  // The copy keeps the offset and zone name, so adding across a daylight-saving change does not
  // switch zones. Call Local on the result for that.
  Time t = *this;
  t.sec_ += ns / kNanosPerSecond;
  // The remainder has the sign of d and is under a second in size, so a single carry or borrow is
  // enough. From 0.2 s, adding -500 ms gives -0.3 s, which becomes 0.7 s in the previous second.
  std::int64_t nsec = t.nsec_ + ns % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++t.sec_;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --t.sec_;
    nsec += kNanosPerSecond;
  }
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& u) const {
  // Computed in 128 bits and then clamped, so instants too far apart give the largest or smallest
  // Duration. Offsets play no part in the difference.
  const __int128 diff = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  const __int128 lo = std::numeric_limits<std::int64_t>::min();
  const __int128 hi = std::numeric_limits<std::int64_t>::max();
  return Duration(static_cast<std::int64_t>(std::clamp(diff, lo, hi)));
}

Time Time::Truncate(Duration d) const {
  // A step of zero or less leaves the time unchanged, which also keeps zero away from the modulo
  // below.
  if (d.count() <= 0) return *this;
  // Multiples of d are counted from kZeroUnix on the absolute time line, not from 1970 or local
  // midnight, so truncating to 24 hours need not give the start of a local day.
  const __int128 since_zero = (static_cast<__int128>(sec_) - kZeroUnix) * kNanosPerSecond + nsec_;
  __int128 rem = since_zero % d.count();
  // Makes the remainder non-negative for instants before kZeroUnix, so the result moves back in
  // time there as well.
  if (rem < 0) rem += d.count();
  return Add(Duration(-static_cast<std::int64_t>(rem)));
}

Time Time::UTC() const { return Time(sec_, nsec_, 0, "UTC"); }

Time Time::Local() const {
  // The offset is looked up for this instant, not for today, so a summer and a winter time can get
  // different ones.
  const LocalZone zone = LookupLocal(sec_);
  return Time(sec_, nsec_, zone.offset, zone.name);
}

// The zone stays unnamed, so the MST token prints a numeric offset: In(19800) shows +0530.
Time Time::In(int offset_seconds) const { return Time(sec_, nsec_, offset_seconds, ""); }

// --- Calendar fields --------------------------------------------------------

int Time::Year() const { return static_cast<int>(CivilFromDays(FloorDiv(WallSeconds(), kSecondsPerDay)).year); }
int Time::Month() const { return CivilFromDays(FloorDiv(WallSeconds(), kSecondsPerDay)).month; }
int Time::Day() const { return CivilFromDays(FloorDiv(WallSeconds(), kSecondsPerDay)).day; }
int Time::Hour() const { return static_cast<int>(FloorMod(WallSeconds(), kSecondsPerDay) / 3600); }
int Time::Minute() const { return static_cast<int>(FloorMod(WallSeconds(), 3600) / 60); }
int Time::Second() const { return static_cast<int>(FloorMod(WallSeconds(), 60)); }

int Time::Weekday() const {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(FloorMod(FloorDiv(WallSeconds(), kSecondsPerDay) + 4, 7));
}

int Time::YearDay() const {
  const std::int64_t days = FloorDiv(WallSeconds(), kSecondsPerDay);
  const Civil c = CivilFromDays(days);
  // Counts from 1, so 31 December is 365, or 366 in a leap year.
  return static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
}

// --- Formatting -------------------------------------------------------------

std::string Time::Format(std::string_view layout) const {
  // The date and clock fields are worked out once, up front, rather than through the accessors,
  // which would convert the day count again for each token.
  const std::int64_t wall = WallSeconds();
  const std::int64_t days = FloorDiv(wall, kSecondsPerDay);
  const Civil date = CivilFromDays(days);
  const int secs_of_day = static_cast<int>(FloorMod(wall, kSecondsPerDay));
  const int hour = secs_of_day / 3600;
  const int minute = secs_of_day / 60 % 60;
  const int second = secs_of_day % 60;
  const int weekday = static_cast<int>(FloorMod(days + 4, 7));
  const int yday = static_cast<int>(days - DaysFromCivil(date.year, 1, 1) + 1);

  std::string out;
  out.reserve(layout.size() + 16);
  // Each token consumes at least one character and the search resumes after it, so the loop ends
  // and substituted text is never scanned for tokens.
  while (!layout.empty()) {
    const LayoutChunk chunk = NextChunk(layout);
    out.append(chunk.prefix);
    // Without a token the prefix is the whole remaining layout, already appended.
    if (chunk.token == Token::kNone) break;
    layout = chunk.rest;
    switch (chunk.token) {
      case Token::kNone: break;
      case Token::kYear: AppendInt(out, FloorMod(date.year, 100), 2); break;
      case Token::kLongYear: AppendInt(out, date.year, 4); break;
      case Token::kMonth: out += kShortMonths[date.month - 1]; break;
      case Token::kLongMonth: out += kLongMonths[date.month - 1]; break;
      case Token::kNumMonth: AppendInt(out, date.month, 0); break;
      case Token::kZeroMonth: AppendInt(out, date.month, 2); break;
      case Token::kWeekDay: out += kShortDays[weekday]; break;
      case Token::kLongWeekDay: out += kLongDays[weekday]; break;
      case Token::kDay: AppendInt(out, date.day, 0); break;
      case Token::kUnderDay:
        if (date.day < 10) out.push_back(' ');
        AppendInt(out, date.day, 0);
        break;
      case Token::kZeroDay: AppendInt(out, date.day, 2); break;
      case Token::kZeroYearDay: AppendInt(out, yday, 3); break;
      case Token::kHour: AppendInt(out, hour, 2); break;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      case Token::kHour12: AppendInt(out, hour % 12 == 0 ? 12 : hour % 12, 0); break;
      case Token::kZeroHour12: AppendInt(out, hour % 12 == 0 ? 12 : hour % 12, 2); break;
      case Token::kMinute: AppendInt(out, minute, 0); break;
      case Token::kZeroMinute: AppendInt(out, minute, 2); break;
      case Token::kSecond: AppendInt(out, second, 0); break;
      case Token::kZeroSecond: AppendInt(out, second, 2); break;
      case Token::kPM: out += hour >= 12 ? "PM" : "AM"; break;
      case Token::kpm: out += hour >= 12 ? "pm" : "am"; break;
      case Token::kISO8601TZ:
      case Token::kISO8601ColonTZ:
      case Token::kISO8601SecondsTZ:
      case Token::kISO8601ShortTZ:
      case Token::kISO8601ColonSecondsTZ:
        // Tests the offset, not the name, so a local zone that is at zero at this instant also
        // prints Z. Other offsets fall through to the numeric form.
        if (offset_ == 0) {
          out.push_back('Z');
          break;
        }
        [[fallthrough]];
      case Token::kNumTZ:
      case Token::kNumColonTZ:
      case Token::kNumSecondsTz:
      case Token::kNumShortTZ:
      case Token::kNumColonSecondsTZ: {
        const Token t = chunk.token;
        const bool colon = t == Token::kISO8601ColonTZ || t == Token::kNumColonTZ ||
                           t == Token::kISO8601ColonSecondsTZ || t == Token::kNumColonSecondsTZ;
        const bool short_form = t == Token::kNumShortTZ || t == Token::kISO8601ShortTZ;
        const bool seconds = t == Token::kISO8601SecondsTZ || t == Token::kNumSecondsTz ||
                             t == Token::kISO8601ColonSecondsTZ || t == Token::kNumColonSecondsTZ;
        AppendOffset(out, offset_, colon, !short_form, seconds);
        break;
      }
      case Token::kTZ:
        // A zone without a name prints its offset as -0700.
        if (zone_[0] != '\0') {
          out += zone_.data();
        } else {
          AppendOffset(out, offset_, false, true, false);
        }
        break;
      case Token::kFracSecond0:
        AppendFraction(out, nsec_, chunk.frac_digits, chunk.frac_separator, false);
        break;
      case Token::kFracSecond9:
        AppendFraction(out, nsec_, chunk.frac_digits, chunk.frac_separator, true);
        break;
    }
  }
  return out;
}

// The run of 9s drops trailing zeros, so 120 ms prints as .12 and a whole second has no fraction.
std::string Time::FormatRFC3339Nano() const { return Format("2006-01-02T15:04:05.999999999Z07:00"); }
std::string Time::FormatRFC3339() const { return Format("2006-01-02T15:04:05Z07:00"); }
// For a time made by In the offset appears twice, since the unnamed zone prints as a number too.
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// --- Parsing ----------------------------------------------------------------

Result<Time> ParseRFC3339(std::string_view text) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  size_t pos = 0;

  auto cannot_parse = [&](std::string_view element) {
    // Quotes the input from pos onward. The digits and literal helpers leave pos alone when they
    // fail, so the message begins at the element that did not match.
    return Fail("parsing time " + QuoteForError(text) + " as " + QuoteForError(kLayout) + ": cannot parse " +
                    QuoteForError(text.substr(pos)) + " as " + QuoteForError(element),
                ErrorKind::kInvalid);
  };
  auto out_of_range = [&](std::string_view what) {
    return Fail("parsing time " + QuoteForError(text) + ": " + std::string(what) + " out of range",
                ErrorKind::kInvalid);
  };
  auto is_digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  // Reads exactly `n` digits at pos.
  auto digits = [&](size_t n, int& value) {
    // Checks all n characters before consuming any, so a short or malformed number leaves both pos
    // and value untouched.
    for (size_t i = 0; i < n; ++i) {
      if (!is_digit(pos + i)) return false;
    }
    value = 0;
    for (size_t i = 0; i < n; ++i) value = value * 10 + (text[pos + i] - '0');
    pos += n;
    return true;
  };
  auto literal = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year)) return cannot_parse("2006");
  if (!literal('-')) return cannot_parse("-");
  if (!digits(2, month)) return cannot_parse("01");
  if (month < 1 || month > 12) return out_of_range("month");
  if (!literal('-')) return cannot_parse("-");
  if (!digits(2, day)) return cannot_parse("02");
  if (!literal('T')) return cannot_parse("T");
  if (!digits(2, hour)) return cannot_parse("15");
  if (hour > 23) return out_of_range("hour");
  if (!literal(':')) return cannot_parse(":");
  if (!digits(2, minute)) return cannot_parse("04");
  if (minute > 59) return out_of_range("minute");
  if (!literal(':')) return cannot_parse(":");
  if (!digits(2, second)) return cannot_parse("05");
  // A leap second written as 60 is rejected here.
  if (second > 59) return out_of_range("second");

  // An optional fraction (Go takes a comma too); digits past nanoseconds
  // are dropped.
  std::int32_t nsec = 0;
  // A separator without a digit after it is not consumed, so it is reported as a bad zone instead.
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && is_digit(pos + 1)) {
    ++pos;
    int n = 0;
    while (is_digit(pos)) {
      if (n < 9) {
        nsec = nsec * 10 + (text[pos] - '0');
        ++n;
      }
      ++pos;
    }
    // Scales a short fraction up to nanoseconds: .12 leaves 12 after two digits, and seven more
    // factors of ten make 120,000,000.
    for (; n < 9; ++n) nsec *= 10;
  }

  bool utc = false;
  int offset = 0;
  if (literal('Z')) {
    utc = true;
  } else {
    const size_t start = pos;
    int oh = 0, om = 0;
    const bool sign = pos < text.size() && (text[pos] == '+' || text[pos] == '-');
    if (sign) ++pos;
    if (!sign || !digits(2, oh) || !literal(':') || !digits(2, om)) {
      // Goes back before the sign so that the error quotes the whole offset.
      pos = start;
      return cannot_parse("Z07:00");
    }
    if (oh > 23) return out_of_range("time zone offset hour");
    if (om > 59) return out_of_range("time zone offset minute");
    offset = (oh * 60 + om) * 60;
    if (text[start] == '-') offset = -offset;
  }
  if (pos != text.size()) {
    return Fail("parsing time " + QuoteForError(text) + ": extra text: " + QuoteForError(text.substr(pos)),
                ErrorKind::kInvalid);
  }
  // Checked this late because the limit needs month and year. Trailing text is therefore reported
  // ahead of a bad day such as 30 February.
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");

  const std::int64_t wall = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  if (utc) return Time(wall, nsec, 0, "UTC");
  // The text gives wall-clock time, so the offset is subtracted to reach UTC: 12:00+05:30 is 06:30
  // UTC.
  const std::int64_t sec = wall - offset;
  // As Go does: the local zone when it has this offset at that instant.
  const LocalZone local = LookupLocal(sec);
  // Without a match the name stays empty, and formatting falls back to the numeric offset.
  return Time(sec, nsec, offset, local.offset == offset ? std::string_view(local.name) : std::string_view());
}

// --- Durations --------------------------------------------------------------

namespace {

// Writes the fraction v/10^prec before `w` in buf, without trailing zeros
// (and without the point when the fraction is zero); returns v/10^prec.
std::uint64_t FormatFraction(char* buf, int& w, std::uint64_t v, int prec) {
  // Stays false through the trailing zeros. For 1,200,000 with prec 6, five zeros are skipped,
  // ".2" is written and 1 is returned as the whole part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInteger(char* buf, int& w, std::uint64_t v) {
  // The do loop writes a digit even for zero, so one hour reads 1h0m0s.
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Filled from the end, with w at the first used byte, so the units are written in reverse. The
  // longest result, -2562047h47m16.854775808s, takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  // Unsigned negation also covers the smallest Duration, whose magnitude is 2^63.
  if (neg) u = 0 - u;

  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    // Under a second: the smaller units, like 1.2ms.
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The last byte of the pair goes in first because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    // Splits off nine fraction digits and leaves whole seconds: 90.5 s gives ".5" and 90, which
    // becomes 30 seconds and 1 minute, so 1m30.5s.
    u = FormatFraction(buf, w, u, 9);
    FormatInteger(buf, w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInteger(buf, w, u % 60);  // minutes
      u /= 60;
      // Stop at hours: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInteger(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  // 2^63 is the magnitude of the most negative Duration. It is let through while summing, as the
  // sign is applied only at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteForError(orig), ErrorKind::kInvalid); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone, signed or not, needs no unit. Any other number does, even 00.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  // Each round takes one number with its unit and adds it, so 1h30m is 3,600 s + 1,800 s. Units
  // may repeat and come in any order.
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();

    // The integer part.
    std::uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap 64 bits and slip past
      // the check below.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: digits beyond what fits are ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Keeps consuming digits after the limit is reached, so they are not mistaken for the
        // unit.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows only with digits that were kept, so f / scale is the fraction: .25 gives 25 and
        // 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // no digits, as in ".s"

    // The unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    // The unit runs up to the next digit or point, so a space or an inner sign becomes part of it:
    // "1h 30m" fails on the unknown unit "h ".
    if (k == 0) return Fail("time: missing unit in duration " + QuoteForError(orig), ErrorKind::kInvalid);
    const std::string_view unit_name = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = 0;
    if (unit_name == "ns") unit = 1;
    else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") unit = 1000;
    else if (unit_name == "ms") unit = 1'000'000;
    else if (unit_name == "s") unit = 1'000'000'000;
    else if (unit_name == "m") unit = 60'000'000'000;
    else if (unit_name == "h") unit = 3'600'000'000'000;
    else {
      return Fail("time: unknown unit " + QuoteForError(unit_name) + " in duration " + QuoteForError(orig),
                  ErrorKind::kInvalid);
    }

    // Dividing the limit avoids an overflowing product. For 1.5h, v becomes 3.6e12, and the
    // fraction then adds 5 * (3.6e12 / 10) = 1.8e12.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy for fractions of an hour.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negated while unsigned, so a total of exactly 2^63 becomes the smallest Duration.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  // The positive side ends one nanosecond earlier, at 2^63 - 1.
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace pellora::base
