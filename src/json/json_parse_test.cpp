#include "json/parse.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/marshal.h"

namespace pellora::json {
namespace {

// Parses and writes back compactly, so cases compare as short texts.
std::string RoundTrip(std::string_view text) {
  auto value = Parse(text);
  if (!value) return "error: " + value.error().Message();
  return Marshal(*value).value();
}

TEST(ParseTest, ValuesAndOrder) {
  auto v = Parse(R"( {"z": 1, "a": [true, null, 2.5, -3, "s"], "m": {}} )");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(Marshal(*v).value(), R"({"z":1,"a":[true,null,2.5,-3,"s"],"m":{}})");
  EXPECT_TRUE((*v)["a"][3].is_number_integer());
  EXPECT_TRUE((*v)["z"].is_number_unsigned());
  EXPECT_EQ(RoundTrip("\"top\""), "\"top\"");
  EXPECT_EQ(RoundTrip("12"), "12");
  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(RoundTrip(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
}

// Each bad byte and each lone escaped surrogate half becomes U+FFFD, which
// the writer then prints as it is.
TEST(ParseTest, InvalidTextIsReplacedNotThrown) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"bad \xff byte\"", "\"bad \xef\xbf\xbd byte\""},
      {"\"\xc3( pair\"", "\"\xef\xbf\xbd( pair\""},
      {"\"\xed\xa0\x80 surrogate\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd surrogate\""},
      {"{\"k\xff\":\"trunc \xe6\x97\"}", "{\"k\xef\xbf\xbd\":\"trunc \xef\xbf\xbd\xef\xbf\xbd\"}"},
      {"\"ok \xe6\x97\xa5\"", "\"ok \xe6\x97\xa5\""},
      // Escaped surrogates: a valid pair is one rune, a lone half is U+FFFD.
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\ud83d")", "\"\xef\xbf\xbd\""},
      {R"("\ud83dx")", "\"\xef\xbf\xbdx\""},
      {R"("\ude00\ud83d")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {R"("\ud83d\u0041")", "\"\xef\xbf\xbd" "A\""},
      {R"("\ud83d\ud83d\ude00")", "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},
      // Escapes that are not surrogates pass through untouched.
      {R"("\\ud83d")", R"("\\ud83d")"},
      {R"("a\"b\u00e9")", "\"a\\\"b\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string in;
    std::string message_part;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1} x", "syntax error"},
      {"[1,]", "syntax error"},
      {"NaN", "syntax error"},
      {"{'a':1}", "syntax error"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {"\"raw \n newline\"", "syntax error"},
      {"\xff", "syntax error"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_NE(v.error().Message().find(c.message_part), std::string::npos)
        << c.in << " -> " << v.error().Message();
    EXPECT_EQ(v.error().Message().find("[json.exception"), std::string::npos) << v.error().Message();
    EXPECT_TRUE(v.error().Is(base::ErrorKind::kInvalid));
  }
}

TEST(ParseTest, NestingLimit) {
  const int kLimit = 10000;
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deepest = Parse(nested(kLimit));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(Marshal(*deepest).value(), nested(kLimit));  // the writer copes too
  auto deep = Parse(nested(kLimit + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("\"" + std::string(kLimit + 5, '[') + "\"").has_value());
  // Far too deep for any recursion: still a clean error.
  EXPECT_FALSE(Parse(std::string(1000000, '{')).has_value());
}

// `n` members "k0000000":0, ... as an object, or the same text with [ ] and
// commas for colons: an array of 2n values of exactly the same length.
std::string Members(int n, bool object) {
  std::string text(1, object ? '{' : '[');
  for (int i = 0; i < n; ++i) text += fmt::format("{}\"k{:07d}\"{}{}", i > 0 ? "," : "", i, object ? ':' : ',', i);
  return text + (object ? '}' : ']');
}

// The CPU time that parsing `text` takes the calling thread (a busy machine
// disturbs it less than the wall clock).
std::chrono::nanoseconds TimeParse(const std::string& text) {
  auto now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto start = now();
  auto v = Parse(text);
  auto took = now() - start;
  EXPECT_TRUE(v.has_value());
  return took;
}

// An object of many members costs a few times what an array of the same
// text does (a quadratic search costs hundreds of times as much at this size).
TEST(ParseTest, ManyMembersCostLinearTime) {
  const int kMembers = 100000;
  std::string object = Members(kMembers, true), array = Members(kMembers, false);
  ASSERT_EQ(object.size(), array.size());
  auto best = [&](const std::string& text) {
    auto t = TimeParse(text);
    for (int i = 0; i < 2; ++i) t = std::min(t, TimeParse(text));
    return static_cast<double>(t.count());
  };
  double ratio = best(object) / best(array);
  EXPECT_LT(ratio, 25.0) << "an object of " << kMembers << " members took " << ratio << " times its array";
}

TEST(ParseTest, RepeatedKeysOfLargeObjects) {
  // Past the size where members are found by hash, a repeated key still
  // keeps its first place and takes the last value.
  std::string text = "{";
  for (int i = 0; i < 300; ++i) text += fmt::format("\"m{}\":{},", i, i);
  text += R"("m7":"late","m299":{"x":1},"m7":"later","new":true})";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value());
  const auto& members = v->get_ref<const Value::object_t&>();
  ASSERT_EQ(members.size(), 301u);
  EXPECT_EQ(members.begin()[7].first, "m7");
  EXPECT_EQ(members.begin()[7].second, "later");
  EXPECT_EQ(members.begin()[299].second.dump(), R"({"x":1})");
  EXPECT_EQ(members.back().first, "new");
  EXPECT_EQ((*v)["m150"], 150);
}

// Objects one after another, and objects nested in objects, each keep their
// own members, past the size where members are found by hash too: a key that
// an earlier object had is new to the next one.
TEST(ParseTest, EachObjectKeepsItsOwnMembers) {
  auto object = [](char prefix, int n, std::string_view extra) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += fmt::format("\"{}{}\":{},", prefix, i, i);
    return text + std::string(extra) + "}";
  };
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"[" + object('a', 20, R"("z":0)") + "," + object('b', 20, R"("a5":"own","b3":"again")") + "]",
       R"([{"members":21,"last":"z"},{"members":21,"last":"a5"}])"},
      {"[" + object('o', 17, R"("in":)" + object('i', 18, R"("x":1)") + R"(,"in2":)" + object('j', 2, R"("i3":7)") +
                                 R"(,"o2":"again")") +
           "]",
       R"([{"members":19,"last":"in2"}])"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    Value got = Value::array();
    for (const auto& item : *v) {
      const auto& members = item.get_ref<const Value::object_t&>();
      got.push_back(Value{{"members", members.size()}, {"last", members.back().first}});
    }
    EXPECT_EQ(Marshal(got).value(), c.want) << c.text;
  }
  auto nested = Parse(cases[1].text);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(Marshal((*nested)[0]["in2"]).value(), R"({"j0":0,"j1":1,"i3":7})");
  EXPECT_EQ((*nested)[0]["in"].size(), 19u);
  EXPECT_EQ((*nested)[0]["o2"], "again");
}

// Each number comes back as it was written; those a tree's own numbers
// would change are held as their text, and still read as numbers.
TEST(ParseKeepingNumbersTest, EveryNumberComesBackAsWritten) {
  struct Case {
    const char* text;
    bool kept;      // held as its text
    double number;  // what Number reads
  };
  const Case cases[] = {
      {"7", false, 7},
      {"-3", false, -3},
      {"2.5", false, 2.5},
      {"18446744073709551615", false, 18446744073709551615.0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"-9223372036854775809", true, -9223372036854775809.0},
      {"1.50", true, 1.5},
      {"1e400", true, HUGE_VAL},
      {"1e-400", true, 0},
      {"-0", true, 0},
      {"1E+2", true, 100},
  };
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"a":[)") + c.text + R"(,"x\"1"],"b":)" + c.text + "}";
    auto v = ParseKeepingNumbers(doc);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(Marshal(*v).value(), doc) << c.text;
    EXPECT_EQ(RawNumberText((*v)["b"]).has_value(), c.kept) << c.text;
    EXPECT_EQ(Number((*v)["b"]), c.number) << c.text;
  }
  EXPECT_EQ(Number(Value("7")), std::nullopt);
  // The plain parser still reads numbers as numbers, and still refuses one
  // past a double's range.
  EXPECT_TRUE(Parse("1.50")->is_number_float());
  EXPECT_FALSE(Parse("1e400").has_value());
  EXPECT_FALSE(ParseKeepingNumbers("[1,]").has_value());
}

TEST(ParseFirstValueTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string body;
    std::string value;
  };
  const Case cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {"\n\t {\"a\":\"}{\"}\n{\"b\":2}", R"({"a":"}{"})"},
      {R"([1,[2,"]"]]])", R"([1,[2,"]"]])"},
      {R"("str\"ing"rest)", R"("str\"ing")"},
      {"123abc", "123"},
      {"-0.5e+3,", "-500"},
      {"01", "0"},
      {"true false", "true"},
      {"null}", "null"},
      {"{\"k\":\"bad \xff\"}tail\xff", "{\"k\":\"bad \xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    auto v = ParseFirstValue(c.body);
    ASSERT_TRUE(v.has_value()) << c.body << ": " << v.error().Message();
    EXPECT_EQ(Marshal(*v).value(), c.value) << c.body;
  }
}

TEST(ParseFirstValueTest, Errors) {
  struct Case {
    std::string body;
    std::string message_part;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n", "EOF"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"tru", "invalid literal"},
      {"x{}", "syntax error"},
      {"1.", "syntax error"},
      {"{\"a\" 1}", "syntax error"},
  };
  for (const auto& c : cases) {
    auto v = ParseFirstValue(c.body);
    ASSERT_FALSE(v.has_value()) << c.body;
    EXPECT_NE(v.error().Message().find(c.message_part), std::string::npos)
        << c.body << " -> " << v.error().Message();
  }
}

}  // namespace
}  // namespace pellora::json
