// The byte-preserving JSON editor: every byte outside the edit stays.
#include "install/jsonedit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/parse.h"

namespace pellora::install {
namespace {

// Sets `key` to `value` (JSON text) in the top-level object of `data`.
std::string setTop(std::string_view data, std::string_view key, std::string_view value) {
  auto o = topObject(data, "f.json");
  EXPECT_TRUE(o) << data;
  // EXPECT_TRUE does not leave the function, so a failed scan must return before `o` is
  // dereferenced.
  if (!o) return "<error>";
  auto out = setMember(data, *o, key, *json::Parse(value), indentUnit(data, *o));
  return out ? *out : out.error().Message();
}

// A failed scan yields a marker that matches none of the expected texts, so the case fails by name
// as well.
std::string removeTop(std::string_view data, std::string_view key) {
  auto o = topObject(data, "f.json");
  EXPECT_TRUE(o) << data;
  return o ? removeMember(data, *o, key) : "<error>";
}

TEST(JsonEdit, SetAndRemoveKeepEveryOtherByte) {
  struct Case {
    std::string name, got, want;
  };
  // The edits run while the table is built. The "tabs" row shows the unit being taken from the
  // file, and "crlf" that the break added before a new member is a bare line feed while the old
  // ones keep their carriage returns.
  const std::vector<Case> cases = {
      {"empty object", setTop("{}", "k", R"({"a":1})"), "{\n  \"k\": {\n    \"a\": 1\n  }\n}"},
      {"blank braces", setTop("{ \n\n }\n", "k", "1"), "{\n  \"k\": 1\n}\n"},
      {"one line", setTop(R"({"a": 1})", "k", R"({"b":[]})"), "{\"a\": 1, \"k\": {\n  \"b\": []\n}}"},
      {"tabs", setTop("{\n\t\"a\": 1\n}\n", "k", R"({"b":"<&>"})"),
       "{\n\t\"a\": 1,\n\t\"k\": {\n\t\t\"b\": \"<&>\"\n\t}\n}\n"},
      {"key escapes html", setTop("{}", "<&>", "1"), "{\n  \"\\u003c\\u0026\\u003e\": 1\n}"},
      {"replace keeps key form and place", setTop("{\n    \"\\u006b\": [1,\n 2],\n    \"z\": 0\n}", "k", R"([3])"),
       "{\n    \"\\u006b\": [\n        3\n    ],\n    \"z\": 0\n}"},
      {"repeated key: last replaced", setTop(R"({"k": 1, "k": 2})", "k", "3"), R"({"k": 1, "k": 3})"},
      {"crlf", setTop("{\r\n  \"a\": 1\r\n}\r\n", "k", "2"), "{\r\n  \"a\": 1,\n  \"k\": 2\r\n}\r\n"},
      {"remove absent", removeTop("{ \"a\" : 1 }", "b"), "{ \"a\" : 1 }"},
      {"remove only member", removeTop("{\n  \"a\": {\"x\": \"}\"}\n}", "a"), "{}"},
      {"remove last", removeTop("{\n  \"a\": 1,\n  \"b\": 2\n}", "b"), "{\n  \"a\": 1\n}"},
      {"remove first", removeTop("{\n  \"a\": \"[,\\\"\",\n    \"b\": 2\n}", "a"), "{\n  \"b\": 2\n}"},
      {"remove repeated: last", removeTop(R"({"k": 1, "x": 0, "k": 2})", "k"), R"({"k": 1, "x": 0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The inner object is empty and has no member to measure, so its own unit would fall back to two
// blanks. With the top unit, the brace line's 4 blanks plus 4 put "a" at 8.
TEST(JsonEdit, NestedObjectUsesItsOwnIndentAndTheTopUnit) {
  std::string data = "{\n    \"hooks\": {},\n    \"x\": 1\n}\n";
  auto top = topObject(data, "f.json");
  ASSERT_TRUE(top);
  std::string unit = indentUnit(data, *top);
  EXPECT_EQ(unit, "    ");
  auto m = top->member("hooks");
  ASSERT_TRUE(m);
  // valueStart is the offset of the inner brace, and it counts from the start of `data`, so the
  // edit below takes the whole document.
  auto inner = scanObject(data, m->valueStart);
  ASSERT_TRUE(inner);
  auto out = setMember(data, *inner, "a", *json::Parse("1"), unit);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\n    \"hooks\": {\n        \"a\": 1\n    },\n    \"x\": 1\n}\n");
}

TEST(JsonEdit, RefusesWhatIsNotAnObject) {
  struct Case {
    std::string data, error;
  };
  for (const auto& c : std::vector<Case>{{"", "f.json is not valid JSON; refusing to edit it"},
                                         {" \n", "f.json is not valid JSON; refusing to edit it"},
                                         {"{\"a\":1,}", "f.json is not valid JSON; refusing to edit it"},
                                         {"[1]", "f.json does not hold a JSON object; refusing to edit it"}}) {
    auto o = topObject(c.data, "f.json");
    // Must stop the test on success, because the next line reads the error.
    ASSERT_FALSE(o) << c.data;
    EXPECT_EQ(o.error().Message(), c.error);
  }
  // Calls scanObject directly, since topObject's parser would refuse these texts before the
  // scanner saw them. After the comma the scanner reads an empty key at the brace.
  auto trailing = scanObject("{\"a\":1,}", 0);
  ASSERT_FALSE(trailing);
  // Only the beginning is compared; what follows is the parser's own message.
  EXPECT_TRUE(trailing.error().Message().starts_with("reading a key: ")) << trailing.error().Message();
  auto colon = scanObject("{\"a\" 1}", 0);
  ASSERT_FALSE(colon);
  EXPECT_EQ(colon.error().Message(), "expected a colon");
}

}  // namespace
}  // namespace pellora::install
