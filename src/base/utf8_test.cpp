/*
 * Checks the UTF-8 functions and rune classes with tables of inputs and expected results. Each
 * table is walked by a loop whose checks are mostly EXPECTs, so one bad row does not hide the
 * others, and the failing row is named by its printed input, its hex value or a SCOPED_TRACE
 * label. Rows sit mainly at the edges of the accepted ranges, with the nearest rejected input
 * beside them. Bytes that matter are spelled as hex escapes, so that malformed input can be
 * written at all.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pellora::base {
namespace {

// Shared by the two decoding tests. `in` is a std::string so that it can hold a NUL, which needs
// the constructor with an explicit length.
struct DecodeCase {
  std::string in;
  char32_t rune;
  std::size_t size;
};

TEST(Utf8Test, DecodeRuneFollowsGo) {
  // Valid rows take the lowest and highest value of a width: E0 A0 80 gives 0x20 << 6 = 0x800, and
  // F4 8F BF BF gives 0x10FFFF. The invalid rows differ from such rows by little: E0 80 80 fails
  // because its second byte lies below A0, and F4 90 because it lies above 8F.
  const DecodeCase cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string("\0x", 2), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"é!", 0xE9, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"€", 0x20AC, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD is three bytes
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"😀", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Each of these is one invalid byte.
      {"\x80", kRuneError, 1},              // continuation without a lead
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1},          // overlong
      {"\xe0\x80\x80", kRuneError, 1},      // overlong 3-byte
      {"\xf0\x80\x80\x80", kRuneError, 1},  // overlong 4-byte
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", kRuneError, 1},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},      // truncated
      {"\xf0\x9f\x98", kRuneError, 1},  // truncated
      {"\xe2\x28\xa1", kRuneError, 1},  // bad second byte
      {"\xe2\x82\x28", kRuneError, 1},  // bad third byte
      {"\xf0\x9f\x98\x28", kRuneError, 1},
  };
  for (const DecodeCase& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    // The size has to be checked too, because kRuneError stands in the table with sizes 0, 1 and
    // 3: empty input, an invalid byte and a real U+FFFD.
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, DecodeLastRuneFollowsGo) {
  // The last row has one continuation byte too many. The search back stops after four bytes, at
  // 9F, which cannot start a rune, so only the final byte is reported. In "a\xe2\x82" it stops at
  // E2, whose one invalid byte does not reach the end of the string, with the same result.
  const DecodeCase cases[] = {
      {"", kRuneError, 0},
      {"ab", 'b', 1},
      {"a€", 0x20AC, 3},
      {"x😀", 0x1F600, 4},
      {"\xc3", kRuneError, 1},
      {"€\x82", kRuneError, 1},          // stray continuation after a rune
      {"a\xe2\x82", kRuneError, 1},      // truncated at the end
      {"\x80\x80\x80\x80\x80", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},   // surrogate
      {"\xf0\x9f\x98\x80\x80", kRuneError, 1},
  };
  for (const DecodeCase& c : cases) {
    const DecodedRune d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, EncodeRoundTripsAtEachWidthBoundary) {
  // Each width is tested at its lowest and highest value, and U+D7FF and U+E000 are the valid
  // neighbours of the surrogate gap.
  const struct {
    char32_t rune;
    int len;
  } cases[] = {{0, 1},      {0x7F, 1},    {0x80, 2},     {0x7FF, 2},     {0x800, 3},
               {0xD7FF, 3}, {0xE000, 3},  {0xFFFF, 3},   {0x10000, 4},   {0x10FFFF, 4}};
  for (const auto& c : cases) {
    std::string s;
    EncodeRune(s, c.rune);
    EXPECT_EQ(RuneLen(c.rune), c.len) << std::hex << static_cast<std::uint32_t>(c.rune);
    // An ASSERT, which ends the whole test: decoding bytes of the wrong length would say nothing
    // useful.
    ASSERT_EQ(s.size(), static_cast<std::size_t>(c.len)) << std::hex << static_cast<std::uint32_t>(c.rune);
    const DecodedRune d = DecodeRune(s);
    // For example 0x7FF is written as DF BF, which reads back as 0x7C0 | 0x3F = 0x7FF.
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, s.size());
  }
}

TEST(Utf8Test, EncodeWritesReplacementForInvalidRunes) {
  // Both ends of the surrogate range, the first value past kMaxRune and the largest 32-bit value.
  for (const char32_t r : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000),
                           char32_t(0xFFFFFFFF)}) {
    // Starts non-empty to show that EncodeRune appends and leaves the earlier content alone.
    std::string s = "x";
    EncodeRune(s, r);
    EXPECT_EQ(s, "x\xef\xbf\xbd") << std::hex << static_cast<std::uint32_t>(r);
    // RuneLen reports the rune as invalid although EncodeRune writes three bytes for its
    // replacement.
    EXPECT_EQ(RuneLen(r), -1) << std::hex << static_cast<std::uint32_t>(r);
  }
}

TEST(Utf8Test, CountingAndValidity) {
  // In the last row é is one rune, the three bytes of the encoded surrogate count one each and z
  // is the fifth; the valid prefix stops after é. The literal "a\xff" "b" is split because a hex
  // escape takes in every hex digit that follows, and b is one.
  const struct {
    std::string in;
    std::size_t runes;
    bool valid;
    std::string valid_prefix;
  } cases[] = {
      {"", 0, true, ""},
      {"héllo", 5, true, "héllo"},
      {"日本語😀", 4, true, "日本語😀"},
      {"a\xff" "b", 3, false, "a"},
      {"ok\xe2\x82", 4, false, "ok"},  // each byte of a truncated rune counts
      {"é\xed\xa0\x80z", 5, false, "é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.runes) << testing::PrintToString(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(ValidPrefix(c.in), c.valid_prefix) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, CutBytesNeverSplitsARune) {
  // With two emoji and n = 7 the cut steps back from byte 7 to byte 4, where the second emoji
  // starts; it would end at 8, so it is dropped whole. In the last row E2 82 is followed by
  // another lead byte, so no rune crosses the cut and it stays at n = 1.
  const struct {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"hello", 0, ""},
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 99, "hello"},
      {"héllo", 1, "h"},
      {"héllo", 2, "h"},  // would split é
      {"héllo", 3, "hé"},
      {"😀😀", 1, ""},
      {"😀😀", 3, ""},
      {"😀😀", 4, "😀"},
      {"😀😀", 7, "😀"},
      {"a€", 3, "a"},
      // Stray continuation bytes are not a rune: the cut is at n.
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"\xe2\x82\xe2\x82", 1, "\xe2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutBytes(c.in, c.n), c.out) << testing::PrintToString(c.in) << " n=" << c.n;
  }
}

TEST(Utf8Test, ToValidUTF8ReplacesEachRunOfInvalidBytesOnce) {
  // DecodeRune rejects ED A0 80 one byte at a time, yet the three neighbours make one run and get
  // one replacement, here an empty one. In the last row the three-byte U+FFFD is copied as valid
  // text and the FF after it starts a run.
  const struct {
    std::string in, replacement, out;
  } cases[] = {
      {"", "?", ""},
      {"plain é", "?", "plain é"},
      {"a\xff\xfe" "b", "?", "a?b"},
      {"a\xff" "b\xff", "?", "a?b?"},
      {"\xe2\x82", "\xef\xbf\xbd", "\xef\xbf\xbd"},  // a truncated rune is one run
      {"x\xed\xa0\x80y", "", "xy"},
      {"\xef\xbf\xbd\xff", "?", "\xef\xbf\xbd?"},  // a real U+FFFD is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in, c.replacement), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, RuneClassesFollowGo) {
  // The columns: space, letter, digit, number, upper, lower, punct, print, graphic.
  const struct {
    char32_t r;
    const char* what;
    bool space, letter, digit, number, upper, lower, punct, print, graphic;
  } cases[] = {
      {'a', "a", false, true, false, false, false, true, false, true, true},
      {'Z', "Z", false, true, false, false, true, false, false, true, true},
      {'7', "7", false, false, true, true, false, false, false, true, true},
      {0x0663, "Arabic-Indic 3", false, false, true, true, false, false, false, true, true},
      {0x216B, "Roman numeral 12 (Nl)", false, false, false, true, false, false, false, true,
       true},
      {0x00BD, "one half (No)", false, false, false, true, false, false, false, true, true},
      {0x01C5, "Dz title case (Lt)", false, true, false, false, false, false, false, true, true},
      {0x00DF, "sharp s", false, true, false, false, false, true, false, true, true},
      {0x65E5, "CJK", false, true, false, false, false, false, false, true, true},
      {' ', "space", true, false, false, false, false, false, false, true, true},
      {'\t', "tab", true, false, false, false, false, false, false, false, false},
      {'\n', "newline", true, false, false, false, false, false, false, false, false},
      {'\v', "vertical tab", true, false, false, false, false, false, false, false, false},
      {0x0085, "NEL", true, false, false, false, false, false, false, false, false},
      {0x00A0, "no-break space", true, false, false, false, false, false, false, false, true},
      {0x1680, "ogham space", true, false, false, false, false, false, false, false, true},
      {0x2000, "en quad", true, false, false, false, false, false, false, false, true},
      {0x200A, "hair space", true, false, false, false, false, false, false, false, true},
      {0x200B, "zero width space", false, false, false, false, false, false, false, false,
       false},
      {0x2028, "line separator", true, false, false, false, false, false, false, false, false},
      {0x2029, "paragraph separator", true, false, false, false, false, false, false, false,
       false},
      {0x202F, "narrow no-break space", true, false, false, false, false, false, false, false,
       true},
      {0x205F, "math space", true, false, false, false, false, false, false, false, true},
      {0x3000, "ideographic space", true, false, false, false, false, false, false, false,
       true},
      {0xFEFF, "BOM", false, false, false, false, false, false, false, false, false},
      {0x180E, "Mongolian vowel separator", false, false, false, false, false, false, false,
       false, false},
      {'!', "!", false, false, false, false, false, false, true, true, true},
      {'_', "underscore (Pc)", false, false, false, false, false, false, true, true, true},
      {0x00BF, "inverted question mark", false, false, false, false, false, false, true, true,
       true},
      {'+', "plus (Sm)", false, false, false, false, false, false, false, true, true},
      {0x20AC, "euro (Sc)", false, false, false, false, false, false, false, true, true},
      {0x1F600, "emoji (So)", false, false, false, false, false, false, false, true, true},
      {0x0301, "combining acute (Mn)", false, false, false, false, false, false, false, true,
       true},
      {kRuneError, "U+FFFD", false, false, false, false, false, false, false, true, true},
      {0x0000, "NUL", false, false, false, false, false, false, false, false, false},
      {0x007F, "DEL", false, false, false, false, false, false, false, false, false},
      {0xE000, "private use", false, false, false, false, false, false, false, false, false},
      {0xD800, "surrogate", false, false, false, false, false, false, false, false, false},
      {0x0378, "unassigned", false, false, false, false, false, false, false, false, false},
      {0x110000, "past the last rune", false, false, false, false, false, false, false, false,
       false},
      {0xFFFFFFFF, "huge", false, false, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Labels the nine checks below, whose own messages would not say which rune failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsSpace(c.r), c.space);
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsDigit(c.r), c.digit);
    EXPECT_EQ(IsNumber(c.r), c.number);
    EXPECT_EQ(IsUpper(c.r), c.upper);
    EXPECT_EQ(IsLower(c.r), c.lower);
    EXPECT_EQ(IsPunct(c.r), c.punct);
    EXPECT_EQ(IsPrint(c.r), c.print);
    EXPECT_EQ(IsGraphic(c.r), c.graphic);
  }
}

TEST(Utf8Test, SimpleCaseMappingFollowsGo) {
  // The two mappings are not inverses of each other: the Kelvin sign lowers to k, but k raises to
  // K, and dotless i raises to I, which lowers to i. The title-case U+01C5 changes in both
  // directions. The last two rows must come back unchanged.
  const struct {
    char32_t r, lower, upper;
    const char* what;
  } cases[] = {
      {'a', 'a', 'A', "a"},
      {'Q', 'q', 'Q', "Q"},
      {'1', '1', '1', "digit"},
      {0x00E9, 0x00E9, 0x00C9, "e acute"},
      {0x00DF, 0x00DF, 0x00DF, "sharp s has no single upper rune"},
      {0x1E9E, 0x00DF, 0x1E9E, "capital sharp s"},
      {0x0130, 'i', 0x0130, "capital I with dot"},
      {0x0131, 0x0131, 'I', "dotless i"},
      {0x212A, 'k', 0x212A, "Kelvin sign"},
      {0x017F, 0x017F, 'S', "long s"},
      {0x01C5, 0x01C6, 0x01C4, "Dz title case"},
      {0x03C2, 0x03C2, 0x03A3, "final sigma"},
      {0x03A3, 0x03C3, 0x03A3, "capital sigma"},
      {0x0401, 0x0451, 0x0401, "Cyrillic Io"},
      {0x00B5, 0x00B5, 0x039C, "micro sign"},
      {0x1F600, 0x1F600, 0x1F600, "emoji"},
      {0xD800, 0xD800, 0xD800, "surrogate"},
      {0x110000, 0x110000, 0x110000, "past the last rune"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToLowerRune(c.r), c.lower);
    EXPECT_EQ(ToUpperRune(c.r), c.upper);
  }
}

}  // namespace
}  // namespace pellora::base

namespace pellora::base {
namespace {

TEST(Utf8Test, FirstRunesCountsRunesNotBytes) {
  // Two runes but three bytes, since é takes two.
  EXPECT_EQ(FirstRunes("héllo", 2), "hé");
  EXPECT_EQ(FirstRunes("ab", 5), "ab");
  EXPECT_EQ(FirstRunes("a\xff" "b", 2), "a\xff");  // an invalid byte counts as one rune
  EXPECT_EQ(FirstRunes("", 3), "");
}

TEST(Utf8Test, OutsideTextIsOneTrimmedLineCutToItsRunes) {
  // In the fourth row dropping the tab and the line break leaves plain and no-break spaces around
  // x, which the trim then removes. The row with n = 4 keeps 2 + 2 + 2 + 3 = 9 bytes, so the limit
  // counts runes and not bytes. U+0085 is encoded in two bytes and is dropped as one control.
  const struct {
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"  plain  ", 80, "plain"},
      // A forged second line loses its break and so cannot start a line.
      {"reply\n2026/12/17 22:00:00 pairing: paired", 80, "reply2026/12/17 22:00:00 pairing: paired"},
      {"a\r\tb\x01\x7f\u0085c", 80, "abc"},
      {"\t \u00a0x\u00a0 \n", 80, "x"},
      {"éàü€x", 4, "éàü€"},
      {std::string(100000, 'y'), 64, std::string(64, 'y')},
      {"", 10, ""},
  };
  // The failure message shows at most 40 bytes, because one input is 100000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(OutsideText(c.in, c.n), c.want) << c.in.substr(0, 40);
}

}  // namespace
}  // namespace pellora::base
