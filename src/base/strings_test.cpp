/*
 * Checks the string functions against two sources of expected results: vector files loaded at run
 * time for white space and case mapping, and tables written out here for the rest. Each table row
 * goes through the function under test, and often through its siblings too, so that Split and
 * SplitN, Replace and ReplaceAll, or the three cutset trims must agree on one input. Invalid UTF-8
 * recurs throughout, because the functions differ in whether they keep such bytes or write U+FFFD.
 * Traces and streamed messages name the row that failed.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base_testing.h"
#include "base/utf8.h"

namespace pellora::base {
namespace {

using basetest::LoadGoVectors;
using basetest::FromHex;
using Strings = std::vector<std::string>;

TEST(StringsTest, TrimSpaceAndFieldsMatchGoVectors) {
  const nlohmann::json vectors = LoadGoVectors("strings_space.json");
  // Without this an empty vector file would run the loop zero times and the test would pass having
  // checked nothing.
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    // The input is held as hex digits and turned back into bytes here. A case without the key
    // counts as the empty string, which the trace below shows as "(empty)".
    const std::string in = FromHex(c.value("in_hex", ""));
    SCOPED_TRACE(c.value("in_hex", "(empty)"));
    EXPECT_EQ(TrimSpace(in), c["out"]["trim_space"].get<std::string>());
    EXPECT_EQ(Fields(in), c["out"]["fields"].get<Strings>());
  }
}

TEST(StringsTest, SpaceHandlingOfInvalidBytesAndEdges) {
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");  // an invalid byte is not space
  EXPECT_EQ(TrimSpace("\xe2\x80 "), "\xe2\x80");  // nor is a truncated space
  EXPECT_EQ(TrimSpace("\t\n\v\f\r \xc2\x85\xc2\xa0"), "");
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, and
  // the letter b is one of them.
  EXPECT_EQ(Fields("  a\xff" "b\tc  "), (Strings{"a\xff" "b", "c"}));
  EXPECT_EQ(Fields("one"), (Strings{"one"}));
  EXPECT_TRUE(Fields(" \xe3\x80\x80 ").empty());
}

TEST(StringsTest, CaseMappingMatchesGoVectors) {
  const nlohmann::json vectors = LoadGoVectors("strings_case.json");
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    const std::string in = c["in"];
    SCOPED_TRACE(in);
    EXPECT_EQ(ToLower(in), c["out"]["lower"].get<std::string>());
    EXPECT_EQ(ToUpper(in), c["out"]["upper"].get<std::string>());
    // Upper-casing only the first rune, as a caller capitalizes a sentence.
    const DecodedRune first = DecodeRune(in);
    std::string title;
    EncodeRune(title, ToUpperRune(first.rune));
    // The rest is appended as raw bytes, so only the first rune is mapped, and the cut falls at
    // its byte length rather than after one byte.
    title += in.substr(first.size);
    EXPECT_EQ(title, c["out"]["title_first"].get<std::string>());
  }
}

TEST(StringsTest, CaseMappingReplacesInvalidBytesAsGoMapDoes) {
  EXPECT_EQ(ToLower("A\xff" "B"), "a\xef\xbf\xbd" "b");
  // A three-byte sequence cut short is not one error but two: each of its bytes becomes a U+FFFD
  // of its own.
  EXPECT_EQ(ToUpper("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToUpper(""), "");
  EXPECT_EQ(ToLower("MIXED ascii 123"), "mixed ascii 123");
}

// Several rows would fail if folding were mere lower-casing: "ς" and "ſ" are lower case already,
// yet they must match "σ" and "S".
TEST(StringsTest, EqualFoldUsesSimpleFolding) {
  const struct {
    std::string s, t;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"Go", "Goo", false},
      {"kelvin", "\xe2\x84\xaa" "ELVIN", true},  // Kelvin sign
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"ſ", "S", true},
      {"ß", "ẞ", true},
      {"ß", "SS", false},  // no full folding
      {"İ", "i", false},   // Turkic dotted I folds to itself
      {"ı", "I", false},
      {"Straße", "STRAẞE", true},
      {"é", "É", true},
      {"é", "e", false},
      {"\xff", "\xfe", true},  // both decode to U+FFFD
      {"a\xff", "A\xef\xbf\xbd", true},
      {"a", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.s, c.t), c.equal) << c.s << " vs " << c.t;
    // Folding has to be symmetric, so each pair is also compared the other way round.
    EXPECT_EQ(EqualFold(c.t, c.s), c.equal) << c.t << " vs " << c.s;
  }
}

TEST(StringsTest, SplitAndSplitNFollowGo) {
  // The rows with "a,b,c" step `n` through none, one, fewer than the parts and more than the
  // parts. "aaa" cut by "aa" leaves an empty part and "a", since the match at 0 uses up two bytes.
  const struct {
    std::string s, sep;
    int n;
    Strings out;
  } cases[] = {
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"a,b,c", ",", 0, {}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"a,b,c", ",", 2, {"a", "b,c"}},
      {"a,b,c", ",", 10, {"a", "b", "c"}},
      {"", ",", -1, {""}},
      {",", ",", -1, {"", ""}},
      {"a,,b,", ",", -1, {"a", "", "b", ""}},
      {"no sep", ",", -1, {"no sep"}},
      {"a->b->c", "->", -1, {"a", "b", "c"}},
      {"aaa", "aa", -1, {"", "a"}},
      // An empty separator splits after each UTF-8 sequence, bytes kept.
      {"aé\xff", "", -1, {"a", "é", "\xff"}},
      {"abc", "", 2, {"a", "bc"}},
      {"", "", -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitN(c.s, c.sep, c.n), c.out) << c.s << " / " << c.sep << " / " << c.n;
    // Split takes no limit, so only the rows that ask for all parts apply to it.
    if (c.n < 0) {
      EXPECT_EQ(Split(c.s, c.sep), c.out) << c.s;
    }
  }
}

TEST(StringsTest, JoinIsTheInverseOfSplit) {
  EXPECT_EQ(Join(Strings{}, ","), "");
  EXPECT_EQ(Join(Strings{"a"}, ","), "a");
  EXPECT_EQ(Join(Strings{"a", "", "b"}, ", "), "a, , b");
  // The round trip holds only if empty parts survive: "a,b,,c," must split into five parts, two of
  // them empty, to get back both the double and the last comma.
  for (const char* s : {"", "x", ",", "a,b,,c,"}) {
    EXPECT_EQ(Join(Split(s, ","), ","), s);
  }
}

TEST(StringsTest, SearchFunctions) {
  EXPECT_TRUE(Contains("seafood", "foo"));
  EXPECT_TRUE(Contains("seafood", ""));
  EXPECT_FALSE(Contains("", "a"));
  EXPECT_TRUE(HasPrefix("prefix", "pre"));
  EXPECT_FALSE(HasPrefix("pre", "prefix"));
  EXPECT_TRUE(HasSuffix("suffix", "fix"));
  EXPECT_TRUE(HasSuffix("x", ""));
  EXPECT_EQ(Index("chicken", "ken"), 4);
  EXPECT_EQ(Index("chicken", "dmr"), -1);
  EXPECT_EQ(Index("x", ""), 0);
  EXPECT_EQ(LastIndex("go gopher", "go"), 3);
  EXPECT_EQ(LastIndex("go gopher", "rodent"), -1);
  // An empty substring is found last at the end of the text, offset 3, but first at offset 0.
  EXPECT_EQ(LastIndex("abc", ""), 3);
}

TEST(StringsTest, TrimPrefixAndSuffixRemoveOneOccurrence) {
  EXPECT_EQ(TrimPrefix("prepre-x", "pre"), "pre-x");
  EXPECT_EQ(TrimPrefix("x", "pre"), "x");
  EXPECT_EQ(TrimSuffix("a.json.json", ".json"), "a.json");
  EXPECT_EQ(TrimSuffix("a", ""), "a");
}

TEST(StringsTest, TrimWithCutsetTreatsItAsASetOfRunes) {
  // In the row with cutset "\xc3" that lone byte is also the first byte of "é", but it decodes to
  // U+FFFD, so "é" must stay. The last row is the reverse: the invalid byte \xfe trims a properly
  // encoded U+FFFD.
  const struct {
    std::string s, cutset, both, left, right;
  } cases[] = {
      {"xxhixyx", "xy", "hi", "hixyx", "xxhi"},
      {"  hi  ", "", "  hi  ", "  hi  ", "  hi  "},
      {"", "x", "", "", ""},
      {"aaaa", "a", "", "", ""},
      {"«é»", "«»", "é", "é»", "«é"},   // multi-byte runes in the cutset
      {"éaé", "é", "a", "aé", "éa"},
      {"\xc3\xa9" "a", "\xc3", "\xc3\xa9" "a", "\xc3\xa9" "a", "\xc3\xa9" "a"},  // not bytes
      {"\xff" "a\xff", "\xef\xbf\xbd", "a", "a\xff", "\xff" "a"},  // U+FFFD trims invalid bytes
      {"\xef\xbf\xbd" "a", "\xfe", "a", "a", "\xef\xbf\xbd" "a"},
  };
  for (const auto& c : cases) {
    // PrintToString puts the text in quotes, so an empty cutset still shows in the trace.
    SCOPED_TRACE(testing::PrintToString(c.s) + " cutset " + testing::PrintToString(c.cutset));
    EXPECT_EQ(Trim(c.s, c.cutset), c.both);
    EXPECT_EQ(TrimLeft(c.s, c.cutset), c.left);
    EXPECT_EQ(TrimRight(c.s, c.cutset), c.right);
  }
}

TEST(StringsTest, TrimFuncPassesRunesAndReplacementForInvalidBytes) {
  EXPECT_EQ(TrimFunc("123abc456", IsDigit), "abc");
  EXPECT_EQ(TrimFunc("٣x٣", IsDigit), "x");  // Arabic-Indic digits
  EXPECT_EQ(TrimFunc("\xff" "x\xff", [](char32_t r) { return r == kRuneError; }), "x");
  EXPECT_EQ(TrimFunc("all", [](char32_t) { return true; }), "");
}

TEST(StringsTest, CutAtTheFirstSeparator) {
  // Only the first separator cuts, so "value=x" keeps its own. An empty separator is found at
  // offset 0, which puts the whole text in `after`; "k=" and "none" both leave `after` empty and
  // differ only in `found`.
  const struct {
    std::string s, sep, before, after;
    bool found;
  } cases[] = {
      {"key=value=x", "=", "key", "value=x", true},
      {"=v", "=", "", "v", true},
      {"k=", "=", "k", "", true},
      {"none", "=", "none", "", false},
      {"abc", "", "", "abc", true},
  };
  for (const auto& c : cases) {
    const CutResult r = Cut(c.s, c.sep);
    EXPECT_EQ(r.before, c.before) << c.s;
    EXPECT_EQ(r.after, c.after) << c.s;
    EXPECT_EQ(r.found, c.found) << c.s;
  }
}

TEST(StringsTest, ReplaceFollowsGo) {
  // In "aaa" the match of "aa" at 0 is replaced and the search resumes at 2, where one "a" is
  // left, hence "ba". With an empty old part and n = 2, "abc" gets a dash before "a" and one after
  // it, and "bc" follows unchanged.
  const struct {
    std::string s, old_part, new_part;
    int n;
    std::string out;
  } cases[] = {
      {"oink oink oink", "k", "ky", 2, "oinky oinky oink"},
      {"oink oink oink", "oink", "moo", -1, "moo moo moo"},
      {"oink", "oink", "oink", -1, "oink"},
      {"aaa", "a", "b", 0, "aaa"},
      {"aaa", "aa", "b", -1, "ba"},  // matches do not overlap
      {"abc", "x", "y", -1, "abc"},
      {"abc", "b", "", -1, "ac"},
      // An empty old part matches before each rune and at the end.
      {"aé", "", "-", -1, "-a-é-"},
      {"abc", "", "-", 2, "-a-bc"},
      {"", "", "x", -1, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Replace(c.s, c.old_part, c.new_part, c.n), c.out)
        << c.s << " " << c.old_part << " " << c.new_part << " " << c.n;
    if (c.n < 0) {
      EXPECT_EQ(ReplaceAll(c.s, c.old_part, c.new_part), c.out);
    }
  }
}

TEST(StringsTest, Repeat) {
  EXPECT_EQ(Repeat("ab", 3), "ababab");
  EXPECT_EQ(Repeat("ab", 0), "");
  EXPECT_EQ(Repeat("", 5), "");
  EXPECT_EQ(Repeat("─", 2), "──");
  // Two bytes times this count is exactly one more than SIZE_MAX, so a plain product would wrap to
  // 0 and look harmless.
  EXPECT_EQ(Repeat("ab", SIZE_MAX / 2 + 1), "");  // the length would overflow
}

}  // namespace
}  // namespace pellora::base
