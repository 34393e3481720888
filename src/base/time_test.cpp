/*
 * Checks the Time value type and the Duration texts against fixed expectations and against vectors
 * loaded from JSON files of Go results. Most tests build a Time from Unix seconds or RFC 3339 text
 * and compare its instant, calendar fields and printed forms, while the parser and layout tests
 * walk tables of input and expected output. Equality of two Times covers only the instant, so
 * offsets and zone names are checked separately where they matter. Tests that depend on the local
 * zone pin TZ first through a scoped helper, because TZ is shared by the whole process; the others
 * convert to UTC or a fixed offset, or compare instants alone.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/base_testing.h"

namespace pellora::base {
namespace {

using basetest::LoadGoVectors;
using namespace std::chrono_literals;

// Sets TZ for the life of the object and restores the previous value.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // no longer be valid once the variable changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; without it, local time conversions may go on using the
    // zone loaded earlier.
    tzset();
  }
  // A variable that was not set before is removed instead of being set to an empty text, because
  // the C library treats an empty TZ differently from a missing one. The closing tzset makes the
  // restored zone take effect for the tests that follow.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore TZ a second time, possibly in the middle of another object's scope.
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  // Empty when TZ was not set at construction, which is distinct from TZ being set to an empty
  // string.
  std::optional<std::string> old_;
};

// Central European time with its summer rule, written as a POSIX TZ string
// so the tests need no zone database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Month(), 1);
  EXPECT_EQ(zero.Day(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday
  EXPECT_EQ(zero.YearDay(), 1);
  EXPECT_EQ(zero.Unix(), -62135596800);
  // 1970 is an ordinary instant here: zero means year 1, not a Unix count of 0.
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
  // The zero time is before every instant the system clock holds.
  EXPECT_EQ(zero.ToSystem(), std::chrono::system_clock::time_point::min());
  // The zero time is an instant: shown in another zone it is no longer
  // printed as the zero text but is still zero.
  EXPECT_TRUE(zero.In(3600).IsZero());
  EXPECT_EQ(zero.In(3600).FormatRFC3339(), "0001-01-01T01:00:00+01:00");
}

TEST(TimeTest, RFC3339NanoMatchesGo) {
  const nlohmann::json vectors = LoadGoVectors("time_rfc3339nano.json");
  // Stops the test when no vectors are there; the loop would otherwise pass without checking
  // anything.
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    const std::string want = c["out"];
    Time t;
    // A vector whose "in" is a string stands for the zero time, so t keeps its default value;
    // otherwise "in" is an object with seconds, nanoseconds and an offset.
    if (!c["in"].is_string()) {
      t = Time::Unix(c["in"]["unix"].get<std::int64_t>(), c["in"]["nanos"].get<std::int64_t>())
              .In(c["in"]["offset_seconds"].get<int>());
    }
    EXPECT_EQ(t.FormatRFC3339Nano(), want) << c.dump();

    // Parsing the text gives back the instant and the offset.
    auto parsed = ParseRFC3339(want);
    ASSERT_TRUE(parsed.has_value()) << want << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, t) << want;
    // Needed besides the comparison above, which would also pass if the parser found the right
    // instant but lost the offset.
    EXPECT_EQ(parsed->OffsetSeconds(), t.OffsetSeconds()) << want;
    EXPECT_EQ(parsed->FormatRFC3339Nano(), want);
  }
}

TEST(TimeTest, UnixConversions) {
  const Time t = Time::Unix(1765900800, 123456789).UTC();
  EXPECT_EQ(t.Unix(), 1765900800);
  EXPECT_EQ(t.UnixNano(), 1765900800123456789);
  EXPECT_EQ(t.UnixMilli(), 1765900800123);
  EXPECT_EQ(Time::UnixMilli(1765900800123), Time::Unix(1765900800, 123000000));

  // Nanoseconds outside [0, 1e9) carry into the seconds.
  EXPECT_EQ(Time::Unix(10, -1), Time::Unix(9, 999999999));
  // 2,500,000,000 ns carries 2 whole seconds, so 10 becomes 12 and 500,000,000 ns remain.
  EXPECT_EQ(Time::Unix(10, 2'500'000'000), Time::Unix(12, 500'000'000));
  // Before 1970 the fraction still counts forward from the second.
  const Time before = Time::UnixMilli(-1).UTC();
  EXPECT_EQ(before.FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(before.UnixMilli(), -1);
  // One millisecond before 1970 is held as second -1 plus 999,000,000 ns, and -1,000,000,000 +
  // 999,000,000 gives -1,000,000.
  EXPECT_EQ(before.UnixNano(), -1'000'000);

  // The system clock round trip keeps nanoseconds, also before 1970.
  for (const Time& x : {t, before}) {
    EXPECT_EQ(Time::FromSystem(x.ToSystem()), x);
  }
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSystem(now).ToSystem(), now);
}

TEST(TimeTest, AddSubAndCompare) {
  const Time t = Time::Unix(100, 900'000'000);
  const Time later = t.Add(1500ms);
  // The fractions add up to 1,400,000,000 ns, so one second carries: 100.9 s + 1.5 s = 102.4 s.
  // Adding -1500ms further down needs the matching borrow.
  EXPECT_EQ(later, Time::Unix(102, 400'000'000));
  EXPECT_EQ(later.Sub(t), 1500ms);
  EXPECT_EQ(t.Sub(later), -1500ms);
  EXPECT_EQ(later.Add(-1500ms), t);
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(later.After(t));
  EXPECT_FALSE(t.After(t));
  EXPECT_LT(t, later);
  // Equality looks at the instant, not at the zone it is shown in.
  EXPECT_TRUE(t.In(3600).Equal(t.UTC()));
  // The offsets are -05:30 and +05:45, so the wall clocks differ while the instant is the same.
  EXPECT_EQ(t.In(-19800), t.In(20700));

  // Sub saturates as Go's does: the zero time is far more than 292 years ago.
  EXPECT_EQ(Time::Unix(0, 0).Sub(Time()), Duration::max());
  // The gap is about 1969 years, whereas a signed 64-bit count of nanoseconds reaches only about
  // 292 years either way.
  EXPECT_EQ(Time().Sub(Time::Unix(0, 0)), Duration::min());
}

TEST(TimeTest, CalendarFieldsInOwnOffset) {
  // 2025-12-16T16:00:00Z is a Tuesday, day 350 of the year.
  const Time utc = Time::Unix(1765900800, 7).UTC();
  EXPECT_EQ(utc.Year(), 2025);
  EXPECT_EQ(utc.Month(), 12);
  EXPECT_EQ(utc.Day(), 16);
  EXPECT_EQ(utc.Hour(), 16);
  EXPECT_EQ(utc.Minute(), 0);
  EXPECT_EQ(utc.Second(), 0);
  EXPECT_EQ(utc.Nanosecond(), 7);
  EXPECT_EQ(utc.Weekday(), 2);
  // January to November of 2025 have 334 days, and 334 + 16 = 350.
  EXPECT_EQ(utc.YearDay(), 350);
  EXPECT_EQ(utc.OffsetSeconds(), 0);

  // Nine hours east it is already Wednesday.
  const Time tokyo = utc.In(9 * 3600);
  EXPECT_EQ(tokyo.Day(), 17);
  // 16:00 plus nine hours is 25:00, which is 01:00 on the next day, so the day, weekday and day of
  // the year all move on by one.
  EXPECT_EQ(tokyo.Hour(), 1);
  EXPECT_EQ(tokyo.Weekday(), 3);
  EXPECT_EQ(tokyo.YearDay(), 351);
  EXPECT_EQ(tokyo.OffsetSeconds(), 32400);

  // A leap day and the last day of a leap year.
  auto leap = ParseRFC3339("2024-02-29T23:59:59Z");
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(leap->Month(), 2);
  EXPECT_EQ(leap->Day(), 29);
  // 31 days of January plus 29 of February.
  EXPECT_EQ(leap->YearDay(), 60);
  EXPECT_EQ(ParseRFC3339("2024-12-31T00:00:00Z")->YearDay(), 366);
  // Before 1970.
  auto old = ParseRFC3339("1969-07-20T20:17:40Z");
  ASSERT_TRUE(old.has_value());
  // The instant is 165 days before 1970-01-01 less the 73,060 seconds already gone that day:
  // -14,256,000 + 73,060 = -14,182,940.
  EXPECT_EQ(old->Unix(), -14182940);
  EXPECT_EQ(old->Weekday(), 0);
}

TEST(TimeTest, LocalZoneFollowsTZ) {
  {
    // POSIX TZ strings count hours west of UTC as positive, so "CET-1" lies one hour east and
    // gives +3600.
    ScopedTZ tz(kBerlin);
    const Time winter = Time::Unix(1765900800, 0);  // December
    EXPECT_EQ(winter.OffsetSeconds(), 3600);
    EXPECT_EQ(winter.ZoneName(), "CET");
    EXPECT_EQ(winter.FormatRFC3339(), "2025-12-16T17:00:00+01:00");
    EXPECT_EQ(winter.String(), "2025-12-16 17:00:00 +0100 CET");
    const Time summer = Time::Unix(1750000000, 0);  // June
    EXPECT_EQ(summer.OffsetSeconds(), 7200);
    EXPECT_EQ(summer.ZoneName(), "CEST");
    // Now may fall in winter or summer time; both offsets are whole hours, so the check holds all
    // year.
    EXPECT_EQ(Time::Now().Local().OffsetSeconds() % 3600, 0);
  }
  {
    // 5 h 30 min east is 5 * 3600 + 30 * 60 = 19800 seconds; the minus sign again means east.
    ScopedTZ tz("IST-5:30");
    const Time t = Time::Now();
    EXPECT_EQ(t.OffsetSeconds(), 19800);
    EXPECT_EQ(t.UTC().OffsetSeconds(), 0);
    EXPECT_EQ(t.UTC().Local().OffsetSeconds(), 19800);
    // The date and time take exactly 19 characters and this form has no fraction, so the rest is
    // the offset.
    EXPECT_EQ(t.FormatRFC3339().substr(19), "+05:30");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(Time::Unix(1765900800, 0).FormatRFC3339(), "2025-12-16T16:00:00Z");
  }
}

TEST(TimeTest, NowIsCurrent) {
  // Two clock readings bracket the call, so Now must lie between them without any tolerance.
  const auto before = std::chrono::system_clock::now();
  const Time now = Time::Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_LE(before, now.ToSystem());
  EXPECT_LE(now.ToSystem(), after);
}

TEST(TimeTest, ParseKeepsOffsetAndTakesLocalName) {
  // Pinned because the parser compares the parsed offset with the local one to choose a zone name;
  // on a machine in another zone the "CET" checks would fail.
  ScopedTZ tz(kBerlin);
  // The local offset at that instant: the local zone's name, as in Go.
  auto local = ParseRFC3339("2025-12-16T17:00:00+01:00");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->ZoneName(), "CET");
  EXPECT_EQ(local->String(), "2025-12-16 17:00:00 +0100 CET");
  // Another offset: a zone without a name, printed as its offset.
  auto other = ParseRFC3339("2025-12-16T21:45:00.5+05:45");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->ZoneName(), "");
  EXPECT_EQ(other->OffsetSeconds(), 20700);
  // The offset appears twice: once for the -0700 token and once in place of the missing zone name.
  EXPECT_EQ(other->String(), "2025-12-16 21:45:00.5 +0545 +0545");
  EXPECT_EQ(*other, Time::Unix(1765900800, 500'000'000));
  // "Z" is UTC.
  EXPECT_EQ(ParseRFC3339("2025-12-16T16:00:00Z")->ZoneName(), "UTC");
}

TEST(TimeTest, ParseFractions) {
  struct Case {
    const char* in;
    int nanos;
  };
  // The fraction is scaled to nine digits, so ".1" is 100,000,000 ns and not 1. A comma is
  // accepted as the separator too, as in the last case.
  for (const Case& c : {Case{"2025-01-02T03:04:05Z", 0}, Case{"2025-01-02T03:04:05.1Z", 100'000'000},
                        Case{"2025-01-02T03:04:05.000000001Z", 1},
                        Case{"2025-01-02T03:04:05.123456789Z", 123456789},
                        // Go drops digits past the ninth.
                        Case{"2025-01-02T03:04:05.1234567891234Z", 123456789},
                        Case{"2025-01-02T03:04:05,25Z", 250'000'000}}) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(t->Second(), 5) << c.in;
  }
}

TEST(TimeTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The middle part shared by the syntax errors. Around it stand the whole input and then the
  // unread rest with the layout element that failed: "2025-1-02T03:04:05Z" stops at the month, so
  // it reports "1-02T03:04:05Z" as "01". Range and extra-text errors do not use it.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const Case cases[] = {
      {"", R"(parsing time "")" + layout + R"("" as "2006")"},
      {"x", R"(parsing time "x")" + layout + R"("x" as "2006")"},
      {"2025/01/02T03:04:05Z", R"(parsing time "2025/01/02T03:04:05Z")" + layout + R"("/01/02T03:04:05Z" as "-")"},
      {"2025-1-02T03:04:05Z", R"(parsing time "2025-1-02T03:04:05Z")" + layout + R"("1-02T03:04:05Z" as "01")"},
      {"2025-01-02 03:04:05Z", R"(parsing time "2025-01-02 03:04:05Z")" + layout + R"(" 03:04:05Z" as "T")"},
      {"2025-01-02T3:04:05Z", R"(parsing time "2025-01-02T3:04:05Z")" + layout + R"("3:04:05Z" as "15")"},
      {"2025-01-02T03:04Z", R"(parsing time "2025-01-02T03:04Z")" + layout + R"("Z" as ":")"},
      {"2025-01-02T03:04:05", R"(parsing time "2025-01-02T03:04:05")" + layout + R"("" as "Z07:00")"},
      {"2025-01-02T03:04:05+0100", R"(parsing time "2025-01-02T03:04:05+0100")" + layout + R"("+0100" as "Z07:00")"},
      {"2025-01-02T03:04:05.Z", R"(parsing time "2025-01-02T03:04:05.Z")" + layout + R"(".Z" as "Z07:00")"},
      {"2025-13-02T03:04:05Z", R"(parsing time "2025-13-02T03:04:05Z": month out of range)"},
      {"2025-00-02T03:04:05Z", R"(parsing time "2025-00-02T03:04:05Z": month out of range)"},
      {"2025-02-29T03:04:05Z", R"(parsing time "2025-02-29T03:04:05Z": day out of range)"},
      {"2025-04-31T03:04:05Z", R"(parsing time "2025-04-31T03:04:05Z": day out of range)"},
      {"2025-01-00T03:04:05Z", R"(parsing time "2025-01-00T03:04:05Z": day out of range)"},
      {"2025-01-02T24:04:05Z", R"(parsing time "2025-01-02T24:04:05Z": hour out of range)"},
      {"2025-01-02T03:60:05Z", R"(parsing time "2025-01-02T03:60:05Z": minute out of range)"},
      {"2025-01-02T03:04:60Z", R"(parsing time "2025-01-02T03:04:60Z": second out of range)"},
      {"2025-01-02T03:04:05+24:00", R"(parsing time "2025-01-02T03:04:05+24:00": time zone offset hour out of range)"},
      {"2025-01-02T03:04:05Z junk", R"(parsing time "2025-01-02T03:04:05Z junk": extra text: " junk")"},
      // Bytes outside printable ASCII are shown as \x escapes, as Go does.
      {"2025-01-02T03:04:05Z\xc3\xa9\"", R"(parsing time "2025-01-02T03:04:05Z\xc3\xa9\"": extra text: "\xc3\xa9\"")"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    // Ends the test before error() is called on a result that holds a value.
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.message);
    EXPECT_TRUE(t.error().Is(ErrorKind::kInvalid));
  }
}

TEST(TimeTest, FormatLayouts) {
  // 2006-01-02T15:04:05.000123456 at -07:00, a Monday, and a morning time.
  const Time t = Time::Unix(1136239445, 123456).In(-7 * 3600);
  // Twelve hours earlier is 10:04:05 UTC, which tests AM and a two-digit hour under the "3" token.
  const Time morning = Time::Unix(1136239445 - 12 * 3600, 0).UTC();
  struct Case {
    Time time;
    const char* layout;
    const char* want;
  };
  // Fractions of zeros keep their width, while fractions of nines drop trailing zeros. With
  // 123,456 ns, ".000000" prints ".000123", but ".999" sees only "000" and vanishes together with
  // its point. The Z forms print "Z" at offset zero, where the plain numeric forms print "+00:00"
  // or "+0000".
  const Case cases[] = {
      {t, "2006/01/02 15:04:05.000000", "2006/01/02 15:04:05.000123"},
      {t, "2006-01-02", "2006-01-02"},
      {t, "Mon Jan 2 15:04:05 MST 2006", "Mon Jan 2 15:04:05 -0700 2006"},
      {t, "Monday, January 02", "Monday, January 02"},
      {t, "3:04PM pm 03 4 5 06 1 _2 002", "3:04PM pm 03 4 5 06 1  2 002"},
      {morning, "3PM 03pm", "10AM 10am"},
      {t, "15:04:05.999", "15:04:05"},
      {t, "05.000000000|05.999999999|05,000", "05.000123456|05.000123456|05,000"},
      {t, "Z07:00|-07:00|Z0700|-0700|-07|Z07:00:00", "-07:00|-07:00|-0700|-0700|-07|-07:00:00"},
      {t.UTC(), "Z07:00|-07:00|Z0700|-0700|MST", "Z|+00:00|Z|+0000|UTC"},
      {t.In(20700), "Z07:00 MST", "+05:45 +0545"},
      // Not tokens: "Janet" and "Month" stay as they are; a fraction needs
      // the digits to end.
      {t, "Janet Month .0009", "Janet Month .0009"},
      {t, "_2006", "_2006"},
      {Time(), "2006-01-02 MST", "0001-01-01 UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.time.Format(c.layout), c.want) << c.layout;
  }
}

// Truncation works on the instant counted from year 1, so a wall clock at a half-hour offset need
// not end on a full hour: 17:00 UTC shows as 22:30 at +05:30. Rounding goes down even for negative
// Unix times, so -1 ms becomes second -1, not 0.
TEST(TimeTest, Truncate) {
  const Time t = Time::Unix(1765900800 + 3725, 987'654'321).UTC();  // 17:02:05.987654321
  EXPECT_EQ(t.Truncate(1s).FormatRFC3339Nano(), "2025-12-16T17:02:05Z");
  EXPECT_EQ(t.Truncate(1ms).FormatRFC3339Nano(), "2025-12-16T17:02:05.987Z");
  EXPECT_EQ(t.Truncate(1min).FormatRFC3339Nano(), "2025-12-16T17:02:00Z");
  EXPECT_EQ(t.Truncate(1h).FormatRFC3339Nano(), "2025-12-16T17:00:00Z");
  EXPECT_EQ(t.Truncate(0s), t);
  EXPECT_EQ(t.Truncate(-1s), t);
  // Go counts from the zero time, not from 1970: a week starts on a Monday
  // (0001-01-01 was one), not on Thursday.
  EXPECT_EQ(t.Truncate(7 * 24h).FormatRFC3339(), "2025-12-15T00:00:00Z");
  // The offset stays; the instant is what is rounded.
  EXPECT_EQ(t.In(19800).Truncate(1h).FormatRFC3339(), "2025-12-16T22:30:00+05:30");
  // Before 1970 it still rounds towards the past.
  EXPECT_EQ(Time::UnixMilli(-1).UTC().Truncate(1s).FormatRFC3339Nano(), "1969-12-31T23:59:59Z");
}

TEST(DurationTest, FormatMatchesGo) {
  const nlohmann::json vectors = LoadGoVectors("duration.json");
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    // The vector holds a plain count of nanoseconds, which is the Duration's own tick.
    const Duration d(c["in"].get<std::int64_t>());
    EXPECT_EQ(FormatDuration(d), c["out"].get<std::string>()) << c["in"];
  }
}

// Reads the same vectors backwards, from text to count. The comparison is exact, so the text must
// carry the full nanosecond value.
TEST(DurationTest, ParseRoundTripsGoTexts) {
  const nlohmann::json vectors = LoadGoVectors("duration.json");
  for (const auto& c : vectors["cases"]) {
    const std::string text = c["out"];
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c["in"].get<std::int64_t>()) << text;
  }
}

TEST(DurationTest, Parse) {
  struct Case {
    const char* in;
    Duration want;
  };
  // The limits are 2^63 - 1 ns upwards and -2^63 ns downwards, so the negative text may end in
  // ...808 where the positive one must end in ...807. Fractions may lack digits on one side of the
  // point, as in ".5s" and "5.s".
  const Case cases[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"0s", 0s},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"300ms", 300ms},
      {"-2m", -2min},
      {"+5s", 5s},
      {"10us", 10us},
      {"10\xc2\xb5s", 10us},  // U+00B5 micro sign
      {"10\xce\xbcs", 10us},  // U+03BC Greek mu
      {"7ns", 7ns},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1.0000000001s", 1s},            // below a nanosecond is dropped
      {"1.5h", 90min},
      {"0.1h", 6min},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-2562047h47m16.854775808s", Duration::min()},
      {"9223372036854775807ns", Duration::max()},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    const char* in;
    const char* message;
  };
  // A unit runs up to the next digit or point, so "1s-2s" yields the unit "s-": a sign is accepted
  // only at the very start. Too large a value is reported as invalid whether one part overflows
  // (2562048h) or only the sum does: in 2562047h47m17s the total passes the maximum by about 0.15
  // s.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"5\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "5\xc3\xa9")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m17s", R"(time: invalid duration "2562047h47m17s")"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.message);
    EXPECT_TRUE(d.error().Is(ErrorKind::kInvalid));
  }
}

}  // namespace
}  // namespace pellora::base
