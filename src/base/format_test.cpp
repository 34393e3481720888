/*
 * Tests the formatter in two ways: against test vectors loaded from JSON files, and against tables
 * of calls with their expected texts written beside them. In the vector test for Sprintf, each
 * case's format and argument description form a key that selects the matching C++ call. In the
 * table tests the calls run while the table is being built, so the loop that follows only compares
 * finished results. The Errorf tests also look past the message, at the cause, kind and errno that
 * wrapping an error must keep reachable.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base_testing.h"
#include "base/time.h"

namespace pellora::base {
namespace {

using basetest::LoadGoVectors;
using basetest::FromHex;
using namespace std::chrono_literals;

// Each case of fmt.json describes Go's arguments in words; these are the
// same calls in C++, keyed by the case's format and description.
TEST(SprintfTest, MatchesGoVectors) {
  const std::vector<std::string> abc = {"a", "b c"};
  // Listed with "b" first on purpose: std::map iterates in key order, so %v has to print a before
  // b.
  const std::map<std::string, int> ab = {{"b", 2}, {"a", 1}};
  // The last byte is not valid UTF-8. The hex verbs work on raw bytes, so it must come out as ff
  // and not as a replacement character.
  const std::string hi = "hi\xff";
  // Each key is the case's format, one space, then its argument description, and must match the
  // JSON text exactly. The values are lambdas, so a call runs only once its case is found; those
  // capturing by reference use the locals above, which outlive the map. Two entries with the same
  // key would collapse into one, and the size check below would then fail.
  const std::map<std::string, std::function<std::string()>> calls = {
      {R"(%s|%v|%q "x","x","x")", [] { return Sprintf("%s|%v|%q", "x", "x", "x"); }},
      {"%d|%5d|%-5d|%05d|%+d|%x|%X|%02x|%o 42 x9",
       [] { return Sprintf("%d|%5d|%-5d|%05d|%+d|%x|%X|%02x|%o", 42, 42, 42, 42, 42, 42, 42, 7, 42); }},
      {"%v|%t true,false", [] { return Sprintf("%v|%t", true, false); }},
      {"%v|%.1f|%5.1f|%.0f|%.0f|%.0f|%g|%e 1.5,3.14159,3.14159,2.5,3.5,-0.5,1e21,1234.5678",
       [] { return Sprintf("%v|%.1f|%5.1f|%.0f|%.0f|%.0f|%g|%e", 1.5, 3.14159, 3.14159, 2.5, 3.5, -0.5, 1e21, 1234.5678); }},
      {"%v|%s 1.2s as time.Duration twice", [] { return Sprintf("%v|%s", 1200ms, 1200ms); }},
      {R"(%v|%s errors.New("boom") twice)", [] { return Sprintf("%v|%s", Error("boom"), Error("boom")); }},
      {"%v nil error", [] { return Sprintf("%v", std::optional<Error>()); }},
      {R"(%v|%q []string{"a","b c"} twice)", [&] { return Sprintf("%v|%q", abc, abc); }},
      {R"(%v map[string]int{"b":2,"a":1})", [&] { return Sprintf("%v", ab); }},
      {R"(%x|%X|% x "hi\xff" three times)", [&] { return Sprintf("%x|%X|% x", hi, hi, hi); }},
      {"%s int 5 (wrong verb)", [] { return Sprintf("%s", 5); }},
      {R"(%d "x" (wrong verb))", [] { return Sprintf("%d", "x"); }},
      {"%d %d one arg 1 (missing)", [] { return Sprintf("%d %d", 1); }},
      {"%d two args 1,2 (extra)", [] { return Sprintf("%d", 1, 2); }},
      {"%%|%c|%U 'é','é'", [] { return Sprintf("%%|%c|%U", 0xE9, U'é'); }},
      {R"(%w errors.New("inner") under Sprintf (not Errorf))", [] { return Sprintf("%w", Error("inner")); }},
      {"%6.2f%% 12.345", [] { return Sprintf("%6.2f%%", 12.345); }},
      {R"(%-10s|%10s| "ab","ab")", [] { return Sprintf("%-10s|%10s|", "ab", std::string("ab")); }},
      {"%v int64 -9223372036854775808", [] { return Sprintf("%v", std::numeric_limits<std::int64_t>::min()); }},
      {"%v uint64 max", [] { return Sprintf("%v", std::numeric_limits<std::uint64_t>::max()); }},
      {"%v float 1e-7", [] { return Sprintf("%v", 1e-7); }},
      {"%v float 100000000", [] { return Sprintf("%v", 100000000.0); }},
      {"%v float 1e21", [] { return Sprintf("%v", 1e21); }},
      {R"(%.3s|%.10s "abcdef","日本語テキストです長い")",
       [] { return Sprintf("%.3s|%.10s", "abcdef", std::string_view("日本語テキストです長い")); }},
  };
  const nlohmann::json vectors = LoadGoVectors("fmt.json");
  // The lookup in the loop finds cases that have no C++ call; this count finds the opposite, a C++
  // call whose case is gone from the file. A new case therefore needs an entry in both places.
  ASSERT_EQ(vectors["cases"].size(), calls.size());
  for (const auto& c : vectors["cases"]) {
    const std::string key = c["format"].get<std::string>() + " " + c["args"].get<std::string>();
    auto it = calls.find(key);
    // Must be an ASSERT: the next line dereferences the iterator, which is not allowed for end().
    ASSERT_NE(it, calls.end()) << "no C++ call for " << key;
    EXPECT_EQ(it->second(), c["out"].get<std::string>()) << key;
  }
}

TEST(QuoteTest, MatchesGoVectors) {
  for (const char* file : {"quote.json", "quote_ascii.json"}) {
    // Wrapped in std::string because comparing two const char* would compare addresses, not text.
    // The flag selects both the function and the verb, so each file tests one matching pair.
    const bool ascii = std::string(file) == "quote_ascii.json";
    const nlohmann::json vectors = LoadGoVectors(file);
    // With no cases the loop below would run zero times and the test would pass without checking
    // anything.
    ASSERT_FALSE(vectors["cases"].empty());
    for (const auto& c : vectors["cases"]) {
      // Inputs are stored as hex because quoting must also handle bytes that are not valid UTF-8,
      // which a JSON string cannot carry. A case without the field falls back to the default given
      // here.
      const std::string in = FromHex(c.value("in_hex", ""));
      const std::string want = c["out"];
      EXPECT_EQ(ascii ? QuoteToASCII(in) : Quote(in), want) << file << " " << c.dump();
      // %q and %+q are the same quoting.
      EXPECT_EQ(Sprintf(ascii ? "%+q" : "%q", in), want) << file;
    }
  }
}

TEST(SprintfTest, Integers) {
  struct Case {
    std::string got;
    // Compared with a std::string, a const char* ends at its first NUL, so an expected text cannot
    // contain a real NUL byte. The escape '\x00' in the table is four visible characters in a raw
    // string.
    const char* want;
  };
  // Precision sets the minimum digits and width pads afterwards: %5.3d of 7 becomes 007, then two
  // spaces and 007. Zero with precision 0 has no digits, so %3.0d gives three spaces. The sign
  // counts towards a zero-padded width, hence -0042 for %05d. std::int8_t is a signed integer here
  // and prints -8, while char goes through unsigned char, so 0xFF prints 255. Values that are no
  // valid code point, such as -1 or the surrogate 0xD800, print as U+FFFD.
  const Case cases[] = {
      {Sprintf("%d|%d|%d", -7, std::int8_t{-8}, std::uint16_t{65535}), "-7|-8|65535"},
      {Sprintf("%x|%X|%o|%b|%O", 255, 255, 8, 5, 8), "ff|FF|10|101|0o10"},
      {Sprintf("%#x|%#X|%#o|%#b|%#o", 255, 255, 8, 5, 0), "0xff|0XFF|010|0b101|0"},
      {Sprintf("%x|%08x|%#08x", -255, -255, 255), "-ff|-00000ff|0x000000ff"},
      {Sprintf("%+d|% d|% d|%+d", 5, 5, -5, 0), "+5| 5|-5|+0"},
      {Sprintf("%05d|%-05d|%5.3d|%.3d|%.0d|%3.0d|", -42, -42, 7, -7, 0, 0), "-0042|-42  |  007|-007||   |"},
      {Sprintf("%03d|%3d|%-3d|", 1234, 1234, 1234), "1234|1234|1234|"},
      // char is a byte: a number, not a letter.
      {Sprintf("%v|%d|%c", 'a', 'a', 'a'), "97|97|a"},
      {Sprintf("%v|%x", static_cast<char>(0xFF), static_cast<char>(0xFF)), "255|ff"},
      {Sprintf("%c|%c|%c|%c", 0x65E5, 0x1F600, -1, 0xD800), "日|😀|\xef\xbf\xbd|\xef\xbf\xbd"},
      {Sprintf("%q|%q|%+q|%q|%q", 'a', 0x65E5, 0x65E5, '\'', '\n'), R"('a'|'日'|'\u65e5'|'\''|'\n')"},
      {Sprintf("%q|%q", 0x110000, 0x0), R"('�'|'\x00')"},
      {Sprintf("%U|%#U|%#U|%.6U|%8U|", 0x1F600, 0x65E5, 0x7, 0x41, 0x41), "U+1F600|U+65E5 '日'|U+0007|U+000041|  U+0041|"},
      {Sprintf("%v|%v", std::numeric_limits<std::int32_t>::min(), 18446744073709551615ull),
       "-2147483648|18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string got;
    const char* want;
  };
  // Rounding works on the exact binary value, with ties going to the even digit: 0.5 gives 0, 1.5
  // gives 2 and -2.5 gives -2, but 2.675 is stored slightly below its decimal text and gives 2.67.
  // 0.1f prints as 0.1 only because MakeArg marks it as float32; the digits of the widened double
  // would be longer. Infinities and NaN are padded with spaces even under the 0 flag, and + shows
  // a sign with %f but not with %v.
  const Case cases[] = {
      // %v is the shortest %g, with an exponent below 1e-4 and from 1e+21.
      {Sprintf("%v|%v|%v|%v|%v", 0.0, -0.0, 1.0, 0.1, 123456.0), "0|-0|1|0.1|123456"},
      {Sprintf("%v|%v|%v|%v", 1234567.0, 0.0001, 0.00001, 1e100), "1.234567e+06|0.0001|1e-05|1e+100"},
      {Sprintf("%v|%v", 0.1f, 16777216.0f), "0.1|1.6777216e+07"},
      {Sprintf("%v|%v", 3.14159265358979, 1.0 / 3), "3.14159265358979|0.3333333333333333"},
      {Sprintf("%f|%.2f|%.0f|%.0f|%.0f", 1.0, 2.675, 0.5, 1.5, -2.5), "1.000000|2.67|0|2|-2"},
      {Sprintf("%.3f|%.1f|%f", 1e-10, 1e15, 1e21), "0.000|1000000000000000.0|1000000000000000000000.000000"},
      {Sprintf("%e|%.2e|%E|%.0e|%e", 0.0, 123456.0, 1e-100, 5.0, 1e300), "0.000000e+00|1.23e+05|1.000000E-100|5e+00|1.000000e+300"},
      {Sprintf("%g|%.3g|%.3g|%.10g|%G|%g", 0.0, 1234.5678, 0.00012345, 1.0 / 3, 1e-7, 100000.0),
       "0|1.23e+03|0.000123|0.3333333333|1E-07|100000"},
      {Sprintf("%.3g|%.0g|%.1g|%.2g", 100.0, 123.0, 0.5, 1e6), "100|1e+02|0.5|1e+06"},
      {Sprintf("%.2v|%.1v", 3.14159, 0.25), "3.1|0.2"},
      {Sprintf("%+.1f|% .1f|%+v|%08.3f|%-8.2f|%+08.2f", 1.25, 1.25, 1.5, -3.14159, 2.5, 2.5),
       "+1.2| 1.2|1.5|-003.142|2.50    |+0002.50"},
      {Sprintf("%#g|%#.3g|%#v|%#.0f|%#.0e", 1.0, 1.0, 100000.0, 3.0, 3.0), "1.00000|1.00|100000|3.|3.e+00"},
      {Sprintf("%v|%v|%v|%f|%5.1f|%05v|%+f|%+v", inf, -inf, nan, inf, nan, inf, nan, nan),
       "+Inf|-Inf|NaN|+Inf|  NaN| +Inf|+NaN|NaN"},
      {Sprintf("%d|%s", 1.5, 1.5), "%!d(float64=1.5)|%!s(float64=1.5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, StringsAndBytes) {
  // A vector of bytes becomes kBytes, so one value prints as text under %s, %q and %x but as a
  // list of numbers under %v and %d.
  const std::vector<unsigned char> bytes = {'h', 'i', 0x01, 0xff};
  struct Case {
    std::string got;
    const char* want;
  };
  // Precision cuts the input before quoting and padding: %.2q of abc quotes just ab, and %5.1s
  // gives four spaces and a. The # flag asks %q for backquotes, which cannot hold a backquote, so
  // a`b falls back to double quotes. An invalid byte counts as one rune, so "\xff" in width 5 gets
  // four spaces.
  const Case cases[] = {
      {Sprintf("%s|%v|%s|%s", std::string("a"), std::string_view("b"), "c", static_cast<const char*>("d")), "a|b|c|d"},
      {Sprintf("[%5s][%-5s][%05s][%.2s][%5.1s]", "abc", "abc", "abc", "abc", "abc"), "[  abc][abc  ][00abc][ab][    a]"},
      // Width and precision count runes, not bytes.
      {Sprintf("[%4s][%.1s][%-3s]", "日本", "日本", "é"), "[  日本][日][é  ]"},
      {Sprintf("%q|%+q|%#q|%#q|%#+q", "a\"b", "日", "a\"b", "a`b", "日"), R"("a\"b"|"\u65e5"|`a"b`|"a`b"|`日`)"},
      {Sprintf("%.2q|%8q|%-6q|", "abc", "ab", "ab"), R"("ab"|    "ab"|"ab"  |)"},
      {Sprintf("%x|% X|%#x|%# x|%.1x|%6x|%-6x|%x|%4x|", "ab", "ab", "ab", "ab", "ab", "ab", "ab", "", ""),
       "6162|61 62|0x6162|0x61 0x62|61|  6162|6162  ||    |"},
      {Sprintf("%#v", "a\n"), R"("a\n")"},
      {Sprintf("%s|%q|%x|%v|%d", bytes, bytes, bytes, bytes, bytes),
       "hi\x01\xff|\"hi\\x01\\xff\"|686901ff|[104 105 1 255]|[104 105 1 255]"},
      {Sprintf("%t", std::vector<char>{'a'}), "[%!t(uint8=97)]"},
      // Invalid UTF-8 passes through %s unchanged.
      {Sprintf("%s|%5s", "\xff", "\xff"), "\xff|    \xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, DurationsTimesErrorsAndNil) {
  // 19800 seconds is an offset of 5h30m, so 16:00 UTC prints as 21:30 +0530. The 120'000'000
  // nanoseconds print as .12, without trailing zeros.
  const Time t = Time::Unix(1765900800, 120'000'000).In(19800);
  const Error err("boom");
  // An empty optional plays the part of Go's nil error. MakeArg unwraps a set one, so `some`
  // prints just like the Error it holds.
  std::optional<Error> none;
  std::optional<Error> some = Error("set");
  struct Case {
    std::string got;
    const char* want;
  };
  // MakeArg converts durations of any unit to nanoseconds first: 0.5 seconds held as a double
  // becomes 500000000 and prints as 500ms. Under %d and in wrong-verb texts that raw count
  // appears. The smallest duration is a separate case because its magnitude, 9223372036854775808,
  // does not fit in a signed 64-bit integer, so simply negating it would overflow.
  const Case cases[] = {
      {Sprintf("%v|%s|%d|%q|%8v|", 1500us, 2h, 1500ms, 90s, 1s), R"(1.5ms|2h0m0s|1500000000|"1m30s"|      1s|)"},
      {Sprintf("%v|%v|%v", std::chrono::milliseconds(-800), std::chrono::duration<double>(0.5), Duration::min()),
       "-800ms|500ms|-2562047h47m16.854775808s"},
      {Sprintf("%t", 1s), "%!t(time.Duration=1000000000)"},
      {Sprintf("%v", t), "2025-12-16 21:30:00.12 +0530 +0530"},
      {Sprintf("%s|%v", Time(), Time().UTC()), "0001-01-01 00:00:00 +0000 UTC|0001-01-01 00:00:00 +0000 UTC"},
      {Sprintf("%d", t), "%!d(time.Time=2025-12-16 21:30:00.12 +0530 +0530)"},
      {Sprintf("%v|%s|%q|%x|%10v|", err, err, err, err, err), R"(boom|boom|"boom"|626f6f6d|      boom|)"},
      {Sprintf("%d", err), "%!d(*errors.errorString=&{boom})"},
      {Sprintf("%v|%v|%s|%d", none, some, none, none), "<nil>|set|%!s(<nil>)|%!d(<nil>)"},
      {Sprintf("%v|%s|%v", std::optional<int>(), std::optional<std::string>("x"), nullptr), "<nil>|x|<nil>"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "%!s(<nil>)"},
      {Sprintf("%v|%d", true, false), "true|%!d(bool=false)"},
      {Sprintf("%5t|%-6v|", true, false), " true|false |"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, ListsAndMaps) {
  const std::vector<int> ints = {1, 10, 255};
  // Passed through std::span below because MakeArg accepts raw arrays only if they convert to
  // const char*; an int array would not compile.
  const int raw[] = {3, 4};
  // Covers recursion: VisitMap calls MakeArg on each vector, which in turn is walked by VisitList.
  // The keys are given as 2, 1 and must print as 1, 2.
  const std::map<int, std::vector<std::string>> nested = {{2, {"x"}}, {1, {}}};
  struct Case {
    std::string got;
    const char* want;
  };
  // Verb and flags apply to each element, not to the list as a whole: %03d turns 1, 10, 255 into
  // 001, 010, 255. A wrong verb is likewise reported once per element, inside the brackets.
  const Case cases[] = {
      {Sprintf("%v|%d|%x|%03d", ints, ints, ints, ints), "[1 10 255]|[1 10 255]|[1 a ff]|[001 010 255]"},
      {Sprintf("%v|%v", std::vector<std::string>{}, std::span<const int>(raw)), "[]|[3 4]"},
      {Sprintf("%v|%t", std::vector<bool>{true, false}, std::vector<bool>{true}), "[true false]|[true]"},
      {Sprintf("%s", ints), "[%!s(int=1) %!s(int=10) %!s(int=255)]"},
      {Sprintf("%v", std::vector<Duration>{1s, 5ms}), "[1s 5ms]"},
      {Sprintf("%q", std::vector<Error>{Error("a b")}), R"(["a b"])"},
      {Sprintf("%v|%q", std::map<std::string, std::string>{{"k", "v w"}}, std::map<std::string, std::string>{{"k", "v"}}),
       R"(map[k:v w]|map["k":"v"])"},
      {Sprintf("%v", nested), "map[1:[] 2:[x]]"},
      {Sprintf("%v", std::map<std::string, int>{}), "map[]"},
      // Keys are in byte order, as Go sorts them.
      {Sprintf("%v", std::map<std::string, int>{{"b", 1}, {"B", 2}, {"é", 3}, {"a", 4}}), "map[B:2 a:4 b:1 é:3]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, WidthsFromArgumentsAndIndexes) {
  struct Case {
    std::string got;
    const char* want;
  };
  // A * consumes an argument even when that argument is unusable, so %*d with "x" and 1 reports
  // BADWIDTH and still prints 1. A negative width means left alignment: -5 pads 42 on the right.
  // After an explicit index, counting goes on from there: %[2]d %d prints arguments 2 and 3, while
  // %[3]s|%s runs out after the third.
  const Case cases[] = {
      {Sprintf("[%*d][%-*d][%*d]", 5, 42, 5, 42, -5, 42), "[   42][42   ][42   ]"},
      {Sprintf("[%.*f][%*.*f]", 2, 3.14159, 8, 3, 3.14159), "[3.14][   3.142]"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", "x", 1), "%!(BADPREC)1"},
      {Sprintf("%*d", 10'000'000, 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d|", -1, 5), "%!(BADPREC)5|"},
      {Sprintf("%[2]s %[1]s", "a", "b"), "b a"},
      {Sprintf("%[1]d %[1]x %[1]q", 65), "65 41 'A'"},
      {Sprintf("%[3]s|%s", "a", "b", "c"), "c|%!s(MISSING)"},
      {Sprintf("%[2]d %d", 1, 2, 3), "2 3"},
      {Sprintf("%[1]*d", 3, 4), "  4"},
      {Sprintf("%[5]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[0]d|%[x]d|%[1d", 1), "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {Sprintf("%[2]2d", 1, 2), "%!d(BADINDEX)"},
      // Indexes turn off the check for arguments left over.
      {Sprintf("%[1]d", 1, 2), "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, MalformedFormats) {
  struct Case {
    std::string got;
    const char* want;
  };
  // Leftover arguments are listed with type and value, but a nil has no type name (MakeArg clears
  // it) and prints as a bare <nil>. In a wrong-verb text the width still applies to the value
  // inside, so %5t of 1 pads within the parentheses. %% ignores flags and width.
  const Case cases[] = {
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("abc%", 1), "abc%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%-5"), "%!(NOVERB)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%é", 1), "%!é(int=1)"},
      {Sprintf("%!", 1), "%!!(int=1)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s %s", "a"), "a %!s(MISSING)"},
      {Sprintf("x", 1, "y", 2.5, true), "x%!(EXTRA int=1, string=y, float64=2.5, bool=true)"},
      {Sprintf("", std::optional<Error>(), std::vector<int>{1}), "%!(EXTRA <nil>, []int=[1])"},
      {Sprintf("%09%|%-5%"), "%|%"},
      {Sprintf("100%% of %d", 3), "100% of 3"},
      {Sprintf("%5t", 1), "%!t(int=    1)"},
      {Sprintf("no verbs"), "no verbs"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, TypeNamesInWrongVerbTexts) {
  // MakeArg replaces an enum by its underlying type, int by default for an enum class, so the
  // wrong-verb text names int and not Color.
  enum class Color { kRed = 2 };
  struct Case {
    std::string got;
    const char* want;
  };
  // The names are Go's, not C++'s: unsigned is uint, char is uint8 and char32_t is int32.
  // Fixed-width types get their size in bits, as in int16 or uint64.
  const Case cases[] = {
      {Sprintf("%s|%s|%s", std::int64_t{1}, 1u, std::uint64_t{1}), "%!s(int64=1)|%!s(uint=1)|%!s(uint64=1)"},
      {Sprintf("%s|%s|%s", std::int16_t{1}, std::uint8_t{1}, 'a'), "%!s(int16=1)|%!s(uint8=1)|%!s(uint8=97)"},
      {Sprintf("%s|%s", 1.5f, U'x'), "%!s(float32=1.5)|%!s(int32=120)"},
      {Sprintf("%s", std::map<std::string, std::vector<int>>{{"a", {1}}}), "map[a:[%!s(int=1)]]"},
      {Sprintf("%d|%s", Color::kRed, Color::kRed), "2|%!s(int=2)"},
      {Sprintf("%d", std::vector<std::string>{"x"}), "[%!d(string=x)]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A type made printable by giving it String(), as a Go Stringer.
struct Point {
  int x, y;
  // Formats the fields, never the Point itself: passing *this to Sprintf would call String() again
  // without end.
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

TEST(SprintfTest, StringerTypes) {
  const Point p{1, -2};
  // Width and quoting act on the text String() returns: six characters in width 8 get two spaces.
  // The raw string needs its own delimiter because the expected text contains a parenthesis
  // followed by a double quote, which would end a plain one.
  EXPECT_EQ(Sprintf("%v|%s|%q|%8v|", p, p, p, p), R"x((1,-2)|(1,-2)|"(1,-2)"|  (1,-2)|)x");
  EXPECT_EQ(Sprintf("%v", std::vector<Point>{{1, 2}, {3, 4}}), "[(1,2) (3,4)]");
  // The type name comes from DemangledName, and Point sits in an unnamed namespace whose spelling
  // depends on the compiler. Only the start and the end of the text are therefore checked.
  const std::string bad = Sprintf("%d", p);
  EXPECT_TRUE(bad.starts_with("%!d(")) << bad;
  EXPECT_TRUE(bad.ends_with("Point=(1,-2))")) << bad;
}

TEST(ErrorfTest, WrapsTheErrorGivenToW) {
  const Error cause = PathError("open", "/x/state.json", ENOENT);
  // Format prints the cause's message in place of %w and reports that argument's index, which
  // MakeErrorf then uses to find the error to wrap.
  const Error err = Errorf("reading %s: %w", "/x/state.json", cause);
  EXPECT_EQ(err.Message(), "reading /x/state.json: open /x/state.json: no such file or directory");
  // Stops the test on a null cause, which the next line would dereference.
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Message(), cause.Message());
  // Neither the kind nor the errno was given to Errorf; both can only be reached through the
  // wrapped cause.
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
  EXPECT_EQ(err.Errno(), ENOENT);

  // Wrapped twice, the kind still shows through.
  const Error outer = Errorf("loading: %w", err);
  EXPECT_EQ(outer.Message(), "loading: reading /x/state.json: open /x/state.json: no such file or directory");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  // An optional error that is set wraps as well.
  EXPECT_TRUE(Errorf("x: %w", std::optional<Error>(cause)).Is(ErrorKind::kNotFound));
}

TEST(ErrorfTest, WithoutWrappingIsPlain) {
  const Error cause = ErrnoError(EACCES);
  struct Case {
    Error err;
    const char* message;
  };
  // In each case no error may end up wrapped: %v prints the message without linking the error, a
  // string is not an error, and an empty optional holds none.
  const Case cases[] = {
      {Errorf("no wrap: %v", cause), "no wrap: permission denied"},
      {Errorf("count %d", 3), "count 3"},
      {Errorf("%w", "text"), "%!w(string=text)"},
      {Errorf("%w", std::optional<Error>()), "%!w(<nil>)"},
      // Only one %w wraps; a second one spoils both, as in Go 1.19.
      {Errorf("%w and %w", cause, cause), "permission denied and %!w(*errors.errorString=&{permission denied})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(c.err.Cause(), nullptr) << c.message;
    // The cause is a permission error, so this would turn true if its kind leaked through although
    // only its text was used.
    EXPECT_FALSE(c.err.Is(ErrorKind::kPermission)) << c.message;
  }
  // Errorf keeps Sprintf's texts for other mistakes.
  EXPECT_EQ(Errorf("%d %d", 1).Message(), "1 %!d(MISSING)");
  // One argument may be printed twice through its index. Only one of the two verbs is %w, so the
  // result still wraps, as the next check confirms.
  EXPECT_EQ(Errorf("%[1]w %[1]v", cause).Message(), "permission denied permission denied");
  EXPECT_TRUE(Errorf("%[1]w %[1]v", cause).Is(ErrorKind::kPermission));
}

}  // namespace
}  // namespace pellora::base
