/*
 * Checks how records turn into JSON and back. A record type supplies free functions: to_json lists
 * its members on a Writer, from_json fetches them by name from a Reader. Encode and ToValue go
 * through the first, Decode, DecodeValue and ReadValue through the second, and the tests compare
 * the resulting texts, fields and error messages. Sample is held against a reference file,
 * Optionals covers omission and read errors, and the small records near the end cover custom
 * members, deep nesting and reading one tree as two types.
 */
#include "json/record.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace pellora::json {
namespace {

// The record of json_record.json, with each kind of member it shows.
struct Inner {
  std::string x;
};
// These functions sit in the record's own namespace because they are found by argument-dependent
// lookup; moved elsewhere, the record would no longer convert.
void to_json(Value& j, const Inner& v) { Writer(j).Always("x", v.x); }
void from_json(Reader& r, Inner& v) { r.Read("x", v.x); }

struct Sample {
  std::string name;
  std::optional<std::vector<int>> list;  // never made: null
  std::vector<int> empty;                // always made: []
  std::map<std::string, int> map;
  std::optional<Inner> nested;
  base::Time when;
  // Holds any JSON as a tree. A Value made without a content is null, so an unset raw member is
  // null too.
  Value raw;
  std::vector<std::uint8_t> bytes;
  double f = 0;
};

// The tree keeps members in the order they are added, so the order of these calls is the order in
// the text. Swapping two lines breaks the byte-for-byte comparison with the reference file.
void to_json(Value& j, const Sample& v) {
  Writer w(j);
  w.Always("name", v.name);
  w.Always("list", v.list);
  w.Always("empty", v.empty);
  w.Always("map", v.map);
  w.Always("nested", v.nested);
  w.Always("when", v.when);
  w.Always("raw", v.raw);
  w.Always("bytes", v.bytes);
  w.Always("f", v.f);
}

// Names here must match those in to_json, or a record written by one would not come back through
// the other.
void from_json(Reader& r, Sample& v) {
  r.Read("name", v.name);
  r.Read("list", v.list);
  r.Read("empty", v.empty);
  r.Read("map", v.map);
  r.Read("nested", v.nested);
  r.Read("when", v.when);
  r.Read("raw", v.raw);
  r.Read("bytes", v.bytes);
  r.Read("f", v.f);
}

std::map<std::string, std::string> LoadRecordCases() {
  std::ifstream in(std::string(PELLORA_TESTDATA) + "/testdata/json/json_record.json");
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::string, std::string> out;
  // The document needs a name of its own: looping over parse(...).at("cases") directly would leave
  // the loop holding a reference into a destroyed temporary.
  const auto doc = nlohmann::json::parse(text.str());
  for (const auto& c : doc.at("cases")) {
    out[c.at("in").get<std::string>()] = c.at("out").get<std::string>();
  }
  return out;
}

// Leaves `list`, `nested` and `when` unset, so the reference text also covers their unset forms.
// The map is filled out of order on purpose: std::map sorts by byte, giving "B", "a", "b", then
// the two-byte key that starts with C3. In `raw`, "z" comes before "a" to show that a tree is not
// sorted.
Sample MakeSample() {
  Sample s;
  s.name = "a<b";
  s.map = {{"b", 2}, {"a", 1}, {"\xc3\xa9", 4}, {"B", 3}};
  s.raw = Parse(R"({"z":1,"a":[1,2]})").value();
  s.bytes = {'h', 'i', 0, 0xff};
  s.f = 8;
  return s;
}

TEST(RecordTest, MatchesGoByteForByte) {
  auto want = LoadRecordCases();
  // The lookups below use operator[], which would quietly insert an empty text for a missing
  // layout; the count catches a file with a case too few or too many.
  ASSERT_EQ(want.size(), 2u);
  Sample s = MakeSample();
  EXPECT_EQ(Encode(s).value(), want["compact"]);
  EXPECT_EQ(Encode(s, Indent::kTwoSpaces).value(), want["indent"]);

  // Reading Go's text back gives the same record, which writes the same.
  for (const auto& [layout, text] : want) {
    auto back = Decode<Sample>(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->name, "a<b");
    // A null list must come back as no list, not as an empty one, or the second write would print
    // [] where the first printed null.
    EXPECT_FALSE(back->list.has_value());
    EXPECT_FALSE(back->nested.has_value());
    EXPECT_TRUE(back->when.IsZero());
    EXPECT_EQ(back->bytes, s.bytes);
    EXPECT_EQ(back->map, s.map);
    // Both layouts are written back compactly, so the indented text must lose nothing but its
    // white space. The key exists already, so this lookup does not insert into the map being
    // looped over.
    EXPECT_EQ(Encode(*back).value(), want["compact"]) << layout;
  }
}

TEST(RecordTest, ListsNeverMadeMadeEmptyAndFull) {
  Sample s;
  // Engages the optional with an empty vector. That is a different state from no vector at all:
  // this one is written as [], the other as null.
  s.list.emplace();  // made, empty
  s.nested = Inner{"y"};
  Value j = ToValue(s);
  EXPECT_EQ(Marshal(j["list"]).value(), "[]");
  EXPECT_EQ(Marshal(j["nested"]).value(), R"({"x":"y"})");
  s.list->push_back(5);
  EXPECT_EQ(Marshal(ToValue(s)["list"]).value(), "[5]");
  // Lists and maps of records.
  std::vector<Inner> inners{{"1"}, {"2"}};
  EXPECT_EQ(Encode(inners).value(), R"([{"x":"1"},{"x":"2"}])");
  // "g" is listed first but "e" is written first, since the std::map orders its keys before the
  // writer sees them.
  std::map<std::string, std::vector<Inner>> grouped{{"g", inners}, {"e", {}}};
  EXPECT_EQ(Encode(grouped).value(), R"({"e":[],"g":[{"x":"1"},{"x":"2"}]})");
  // nlohmann's own conversion finds the same to_json.
  Value direct = inners;
  EXPECT_EQ(Marshal(direct).value(), R"([{"x":"1"},{"x":"2"}])");
}

// A record with one member of each kind, each omitted when empty.
struct Optionals {
  std::string text;
  int count = 0;
  std::int64_t big = 0;
  bool flag = false;
  double ratio = 0;
  float gain = 0;
  base::Time at;
  base::Duration waited{};
  std::vector<std::string> names;
  std::optional<std::vector<std::string>> maybe_names;
  std::map<std::string, bool> projects;
  std::vector<std::uint8_t> image;
  std::optional<bool> failed;
  std::optional<int> level;
  std::optional<Inner> inner;
  Value raw;
};

// The calls chain on one Writer and their order is the order in the text. What counts as empty
// depends on the type: zero for numbers, false for a flag, no elements for lists and maps, no
// value for an optional scalar or record.
void to_json(Value& j, const Optionals& v) {
  Writer(j)
      .OmitEmpty("text", v.text)
      .OmitEmpty("count", v.count)
      .OmitEmpty("big", v.big)
      .OmitEmpty("flag", v.flag)
      .OmitEmpty("ratio", v.ratio)
      .OmitEmpty("gain", v.gain)
      .OmitEmpty("at", v.at)
      .OmitEmpty("waited", v.waited)
      .OmitEmpty("names", v.names)
      .OmitEmpty("maybe_names", v.maybe_names)
      .OmitEmpty("projects", v.projects)
      .OmitEmpty("image", v.image)
      .OmitEmpty("failed", v.failed)
      .OmitEmpty("level", v.level)
      .OmitEmpty("inner", v.inner)
      .OmitEmpty("raw", v.raw);
}

void from_json(Reader& r, Optionals& v) {
  r.Read("text", v.text)
      .Read("count", v.count)
      .Read("big", v.big)
      .Read("flag", v.flag)
      .Read("ratio", v.ratio)
      .Read("gain", v.gain)
      .Read("at", v.at)
      .Read("waited", v.waited)
      .Read("names", v.names)
      .Read("maybe_names", v.maybe_names)
      .Read("projects", v.projects)
      .Read("image", v.image)
      .Read("failed", v.failed)
      .Read("level", v.level)
      .Read("inner", v.inner)
      .Read("raw", v.raw);
}

TEST(RecordTest, OmitEmpty) {
  Optionals v;
  // With nothing written the result is still an object, not null.
  EXPECT_EQ(Encode(v).value(), "{}");
  // Made but empty lists and maps are still empty; an empty optional list too.
  v.maybe_names = std::vector<std::string>{};
  // A raw member set to null counts as empty, the same as one never set.
  v.raw = nullptr;
  EXPECT_EQ(Encode(v).value(), "{}");

  // Three-state members are written when present, even as false or 0; an
  // empty object as a raw member is not empty.
  v.failed = false;
  v.level = 0;
  // An optional record is judged by its presence, not its content, so a default Inner is written
  // as {"x":""}.
  v.inner = Inner{};
  v.raw = Value::object();
  EXPECT_EQ(Encode(v).value(), R"({"failed":false,"level":0,"inner":{"x":""},"raw":{}})");

  Optionals full;
  full.text = "t";
  full.count = -1;
  // 1099511627776, too large for 32 bits, so a narrowing anywhere on the way would show.
  full.big = 1LL << 40;
  full.flag = true;
  full.ratio = 0.5;
  // Must print as 0.1. Widened to a double without care it would print as 0.10000000149011612.
  full.gain = 0.1f;
  // The 5 is nanoseconds and appears as .000000005, so all nine fraction digits are needed. UTC()
  // fixes the zone, which makes the text end in Z on a machine in any time zone.
  full.at = base::Time::Unix(1700000000, 5).UTC();
  // Durations are written as a count of nanoseconds: 1500 ms becomes 1500000000.
  full.waited = base::milliseconds(1500);
  full.names = {"a"};
  full.maybe_names = std::vector<std::string>{"b"};
  full.projects = {{"p", false}};
  full.image = {1, 2, 3};
  full.failed = true;
  full.level = 3;
  full.raw = Value::array({1});
  const std::string text = Encode(full).value();
  EXPECT_EQ(text,
            R"({"text":"t","count":-1,"big":1099511627776,"flag":true,"ratio":0.5,"gain":0.1,)"
            R"("at":"2023-11-14T22:13:20.000000005Z","waited":1500000000,"names":["a"],)"
            R"("maybe_names":["b"],"projects":{"p":false},"image":"AQID","failed":true,"level":3,"raw":[1]})");

  // And back: every member reads to what was written.
  auto back = Decode<Optionals>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->gain, 0.1f);
  EXPECT_EQ(back->at, full.at);
  EXPECT_EQ(back->waited, full.waited);
  EXPECT_EQ(back->image, full.image);
  EXPECT_EQ(back->failed, true);
  EXPECT_EQ(back->level, 3);
  EXPECT_EQ(Encode(*back).value(), text);
}

TEST(RecordTest, TimeKeepsOffsetAndFraction) {
  // The offset belongs to the value: the same instant in UTC would read 18:29:59.5Z. The fraction
  // stays .5, without padding zeros.
  auto t = base::ParseRFC3339("2024-02-29T23:59:59.5+05:30").value();
  Sample s;
  s.when = t;
  EXPECT_EQ(ToValue(s)["when"], "2024-02-29T23:59:59.5+05:30");
}

// Reading: each case is a text, and either the error it must give or a
// check of what was read.
struct ReadCase {
  // Shown through SCOPED_TRACE when a check fails, since the loop runs every case from the same
  // lines.
  const char* name;
  std::string text;
  std::string error;  // empty: must read
};

TEST(RecordTest, ReadingTable) {
  // The messages name the record, the path to the member and the type wanted there; a bad list
  // element names the element type, and a nested record adds its member, as in Optionals.inner.x.
  // Numbers are printed from the parsed value, not the source text: 2.0 shows as 2, and
  // 99999999999999999999, past uint64, is held as a double and shows as 100000000000000000000.
  // 2147483648 and 9223372036854775808 are each one above the signed limit.
  const ReadCase cases[] = {
      {"unknown members ignored", R"({"text":"t","other":[1,{"x":2}],"count":2})", ""},
      {"missing members and nulls leave zero", R"({"text":null,"count":null,"at":null,"inner":null})", ""},
      {"the JSON null as the record", "null", ""},
      {"keys matched ignoring case", R"({"TEXT":"t","Count":2})", ""},
      {"wrong type: string into int", R"({"count":"2"})",
       "json: cannot unmarshal string into Go struct field Optionals.count of type int"},
      {"wrong type: number into string", R"({"text":5})",
       "json: cannot unmarshal number into Go struct field Optionals.text of type string"},
      {"wrong type: string into bool", R"({"flag":"true"})",
       "json: cannot unmarshal string into Go struct field Optionals.flag of type bool"},
      {"wrong type: object into list", R"({"names":{}})",
       "json: cannot unmarshal object into Go struct field Optionals.names of type []string"},
      {"wrong type in a list", R"({"names":["a",1]})",
       "json: cannot unmarshal number into Go struct field Optionals.names of type string"},
      {"wrong type in a map", R"({"projects":{"p":1}})",
       "json: cannot unmarshal number into Go struct field Optionals.projects of type bool"},
      {"wrong type in a nested record", R"({"inner":{"x":[]}})",
       "json: cannot unmarshal array into Go struct field Optionals.inner.x of type string"},
      {"a list as a nested record", R"({"inner":[]})",
       "json: cannot unmarshal array into Go struct field Optionals.inner of type json.Inner"},
      {"a fraction into int", R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Optionals.count of type int"},
      {"a whole float into int", R"({"count":2.0})",
       "json: cannot unmarshal number 2 into Go struct field Optionals.count of type int"},
      {"out of range for int", R"({"count":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field Optionals.count of type int"},
      {"out of range for int64", R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Optionals.big of type int64"},
      {"past uint64 for int64", R"({"big":99999999999999999999})",
       "json: cannot unmarshal number 100000000000000000000 into Go struct field Optionals.big of type int64"},
      {"out of range for float32", R"({"gain":1e39})",
       "json: cannot unmarshal number 1e+39 into Go struct field Optionals.gain of type float32"},
      {"a fraction into a duration", R"({"waited":0.5})",
       "json: cannot unmarshal number 0.5 into Go struct field Optionals.waited of type time.Duration"},
      {"bad base64", R"({"image":"AQ!D"})",
       "json: cannot unmarshal string into Go struct field Optionals.image of type []uint8: "
       "illegal base64 data at input byte 2"},
      {"bad time", R"({"at":"yesterday"})",
       "json: cannot unmarshal string into Go struct field Optionals.at of type time.Time: "},
      {"a number as a time", R"({"at":5})",
       "json: cannot unmarshal number into Go struct field Optionals.at of type time.Time"},
      {"a list as the record", "[]", "json: cannot unmarshal array into Go value of type json.Optionals"},
      {"a string as the record", R"("x")", "json: cannot unmarshal string into Go value of type json.Optionals"},
      {"invalid UTF-8 in input replaced", "{\"text\":\"a\xff\"}", ""},
      {"not JSON", R"({"text":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Decode<Optionals>(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(v.has_value());
      // Compared as a prefix because the "bad time" case leaves open what follows its last colon.
      EXPECT_TRUE(v.error().Message().starts_with(c.error)) << v.error().Message();
      EXPECT_TRUE(v.error().Is(base::ErrorKind::kInvalid)) << v.error().Message();
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().Message();
  }

  // What some of the readable cases above read.
  auto known = Decode<Optionals>(R"({"text":"t","other":[1,{"x":2}],"count":2})").value();
  EXPECT_EQ(known.text, "t");
  EXPECT_EQ(known.count, 2);
  // "Count" and "count" both match the member, so the two compete for it.
  auto folded = Decode<Optionals>(R"({"TEXT":"t","Count":2,"count":3})").value();
  EXPECT_EQ(folded.text, "t");
  EXPECT_EQ(folded.count, 3);  // the last matching key wins
  EXPECT_EQ(Decode<Optionals>("{\"text\":\"a\xff\"}")->text, "a\xef\xbf\xbd");
  auto nulls = Decode<Optionals>(R"({"text":null,"count":null,"at":null,"inner":null})").value();
  // Every member left at zero is omitted, so "{}" proves that no null set anything.
  EXPECT_EQ(Encode(nulls).value(), "{}");
}

TEST(RecordTest, NullClearsListsMapsAndOptionalsOnly) {
  Optionals v;
  // The fields start out filled; on a fresh record, a null that clears and a null that is ignored
  // would look the same.
  v.text = "keep";
  v.names = {"x"};
  v.maybe_names = std::vector<std::string>{"y"};
  v.projects = {{"p", true}};
  v.failed = true;
  v.raw = 1;
  auto j = Parse(R"({"text":null,"names":null,"maybe_names":null,"projects":null,"failed":null,"raw":null})");
  // ReadValue reads into the existing record, where Decode would hand back a new one and hide what
  // null leaves alone.
  ASSERT_TRUE(ReadValue(*j, v).has_value());
  EXPECT_EQ(v.text, "keep");
  EXPECT_TRUE(v.names.empty());
  EXPECT_FALSE(v.maybe_names.has_value());
  EXPECT_TRUE(v.projects.empty());
  EXPECT_FALSE(v.failed.has_value());
  EXPECT_TRUE(v.raw.is_null());
}

TEST(RecordTest, IntegerLimitsAndByteLists) {
  struct Ints {
    std::int8_t i8 = 0;
    std::uint8_t u8 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // Indexing the non-const tree with a missing name adds a null, and null reads as zero or an
  // empty list. That lets a case name only the member it tests.
  auto read = [](const std::string& text) {
    Ints v;
    auto j = Parse(text).value();
    // Stops at the first failure, so the fields after it keep their zero values.
    bool ok = ReadValue(j["i8"], v.i8) && ReadValue(j["u8"], v.u8) && ReadValue(j["u64"], v.u64) &&
              ReadValue(j["i64"], v.i64) && ReadValue(j["bytes"], v.bytes);
    return std::pair{ok, v};
  };
  // Limits and their neighbours: 128 and -129 lie just outside int8, 256 just above uint8, and
  // 18446744073709551616 is one more than a uint64 holds. Bytes may come as a base64 string or as
  // a list of numbers, each of which must fit in 8 bits.
  const Case cases[] = {
      {R"({"i8":-128,"u8":255,"u64":18446744073709551615,"i64":-9223372036854775808})", true},
      {R"({"i8":128})", false},
      {R"({"i8":-129})", false},
      {R"({"u8":-1})", false},
      {R"({"u8":256})", false},
      {R"({"u64":-1})", false},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i64":-9223372036854775809})", false},
      {R"({"bytes":[1,255]})", true},
      {R"({"bytes":[256]})", false},
      {R"({"bytes":""})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).first, c.ok) << c.text;
  auto [ok, v] = read(cases[0].text);
  EXPECT_EQ(v.i8, -128);
  EXPECT_EQ(v.u8, 255);
  EXPECT_EQ(v.u64, 18446744073709551615u);
  EXPECT_EQ(v.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read(R"({"bytes":[1,255]})").second.bytes, (std::vector<std::uint8_t>{1, 255}));
}

// A record with a member of its own shape, read with Find and Fail: a
// string or a list of strings.
struct Answer {
  std::vector<std::string> values;
};
void from_json(Reader& r, Answer& v) {
  const Value* member = r.Find("value");
  // A missing member is not an error; the list just stays as it was.
  if (!member) return;
  if (member->is_string()) {
    v.values = {member->get<std::string>()};
  } else if (auto st = ReadValue(*member, v.values); !st) {
    // Drops the error from ReadValue, which would speak only of the list form, for one that names
    // both accepted forms.
    r.Fail("value", "neither a string nor a list of strings");
  }
}

TEST(RecordTest, HandWrittenMembers) {
  EXPECT_EQ(Decode<Answer>(R"({"value":"a"})")->values, std::vector<std::string>{"a"});
  EXPECT_EQ(Decode<Answer>(R"({"value":["a","b"]})")->values, (std::vector<std::string>{"a", "b"}));
  auto bad = Decode<Answer>(R"({"value":3})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: Go struct field Answer.value: neither a string nor a list of strings");
}

// A raw member nested as deep as Parse takes is read and written back
// whole, objects and arrays mixed, into both kinds of tree: no copy
// recurses once per level.
struct Plain {
  // Unlike Value, this tree type sorts its keys, so reading and writing it means converting
  // between two kinds of tree.
  nlohmann::json raw;
};
void to_json(Value& j, const Plain& v) { Writer(j).Always("raw", v.raw); }
void from_json(Reader& r, Plain& v) { r.Read("raw", v.raw); }

TEST(RecordTest, RawMembersNestedToTheLimit) {
  std::string open, close;
  // The 9998 levels plus the record's own object make 9999, just under the 10000 that Parse
  // accepts. One level in three is an array, the others are objects.
  for (int i = 0; i < 9998; ++i) {
    open += i % 3 == 0 ? "[1," : R"({"b":2,"a":)";
    // Closers are one character each and are added in opening order; reversing the string then
    // puts the innermost first, so "]}}" becomes "}}]".
    close += i % 3 == 0 ? "]" : "}";
  }
  std::reverse(close.begin(), close.end());
  const std::string raw = open + R"("end")" + close;
  const std::string text = R"({"name":"deep","raw":)" + raw + "}";
  auto sample = Decode<Sample>(text);
  ASSERT_TRUE(sample.has_value()) << sample.error().Message();
  auto again = Marshal(ToValue(*sample));
  ASSERT_TRUE(again.has_value());
  // The comma belongs to the next member, "bytes". Including it proves that the raw text ends
  // exactly where it should.
  EXPECT_NE(again->find(R"("raw":)" + raw + ","), std::string::npos);
  auto plain = Decode<Plain>(text);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  // The plain tree keeps its keys sorted, "a" before "b": the same length.
  auto written = Marshal(ToValue(*plain));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->substr(0, 16), R"({"raw":[1,{"a":{)");
  // The extra 8 characters are {"raw": (7) and the closing brace (1).
  EXPECT_EQ(written->size(), raw.size() + 8);
  // The innermost level, i = 9997, leaves remainder 1 and is thus an object, so sorting has to
  // reach the very bottom to give this text.
  EXPECT_NE(written->find(R"({"a":"end","b":2})"), std::string::npos);
}

// Envelope first, then the record, from the one parsed value.
struct Envelope {
  std::string type;
};
void from_json(Reader& r, Envelope& v) { r.Read("type", v.type); }

TEST(RecordTest, EnvelopeThenRecord) {
  auto frame = Parse(R"({"type":"reply","x":"y"})").value();
  // The tree is only read, so the same frame can next be decoded as Inner. Each record ignores the
  // member meant for the other.
  EXPECT_EQ(DecodeValue<Envelope>(frame)->type, "reply");
  EXPECT_EQ(DecodeValue<Inner>(frame)->x, "y");
  // Null as a whole record reads as one with nothing set, while an array, below, is refused.
  EXPECT_EQ(DecodeValue<Envelope>(Parse("null").value())->type, "");
  EXPECT_FALSE(DecodeValue<Envelope>(Parse(R"({"type":1})").value()).has_value());
  EXPECT_FALSE(DecodeValue<Envelope>(Parse("[]").value()).has_value());
}

TEST(RecordTest, PlainValuesAtTheTop) {
  EXPECT_EQ(Decode<std::vector<std::string>>(R"(["a"])").value(), std::vector<std::string>{"a"});
  auto bad = Decode<std::vector<int>>(R"(["a"])");
  ASSERT_FALSE(bad.has_value());
  // With no record around the value there is no field to name, so the message says "Go value" and
  // gives the element type, int.
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal string into Go value of type int");
  EXPECT_EQ(Encode(std::map<std::string, int>{{"b", 1}, {"a", 2}}, Indent::kTwoSpaces).value(),
            "{\n  \"a\": 2,\n  \"b\": 1\n}");
  // One NaN fails the whole write; there is no partial text.
  EXPECT_FALSE(Encode(std::vector<double>{1, std::nan("")}).has_value());
}

}  // namespace
}  // namespace pellora::json
