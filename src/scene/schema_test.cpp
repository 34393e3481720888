/*
 * Exercises decoding, the helpers on decoded values, the schema compiler and the validator,
 * starting from small pieces of JSON text. Decoded turns text into a value; Check compiles a
 * schema, decodes a value and returns the problem list of the one against the other. The larger
 * tests keep their cases in tables, and the validation tables compare whole lists, so the wording,
 * place and order of messages are part of what is tested. A changed message in the validator needs
 * the same change here.
 */
#include "scene/schema.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/marshal.h"

namespace pellora::scene {
namespace {

using ::testing::ElementsAre;

// Text that does not decode fails the test but yields a null value, so the caller runs on. What
// follows << is evaluated only on failure, which is why v.error() can stand there.
json::Value Decoded(std::string_view text) {
  auto v = decode(text);
  EXPECT_TRUE(v) << text << ": " << v.error().Message();
  return v ? *v : json::Value();
}

// The problems of `value` against the schema `schema`.
Problems Check(std::string_view schema, std::string_view value) {
  auto s = Compile(schema);
  EXPECT_TRUE(s) << schema << ": " << s.error().Message();
  // EXPECT_TRUE does not leave the function, so this return has to come before s is used. Its one
  // line matches no expected list, so the caller's comparison fails as well.
  if (!s) return {"does not compile"};
  return s->Validate(Decoded(value));
}

TEST(DecodeTest, NumbersKeepTheirTextToTheWire) {
  // Forms that reading into a float or a 64-bit integer and printing again would change: trailing
  // zeros, exponents, the sign of -0 and an integer of 30 digits.
  for (std::string_view text : {"2.0", "1e3", "1.50", "-0", "12", "-7", "0.1", "1E+2", "123456789012345678901234567890"}) {
    auto v = decode(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(json::Marshal(*v).value(), text);
    EXPECT_EQ(numberText(*v), std::string(text));
  }
  auto doc = Decoded(R"({"style":{"size":12.50},"n":[2.0,3]})");
  EXPECT_EQ(json::Marshal(doc).value(), R"({"style":{"size":12.50},"n":[2.0,3]})");
  EXPECT_EQ(num(doc["style"]["size"]), 12.5);
}

TEST(DecodeTest, FirstValueOnlyAndBlankText) {
  // Decoding ends with the first complete value, so the text after it raises no error although the
  // whole is not JSON.
  EXPECT_EQ(json::Marshal(Decoded(R"( {"a":1.0} trailing {"b":2} )")).value(), R"({"a":1.0})");
  for (std::string_view blank : {"", "   \n\t"}) {
    auto v = decode(blank);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "EOF");
  }
  // Text that breaks off inside a value is an error, unlike text left over behind one.
  EXPECT_FALSE(decode(R"({"a":)"));
}

TEST(ValueHelpersTest, ShowEqualTypeOf) {
  EXPECT_EQ(show(Decoded(R"({"b":"<&>","a":1.50})")), R"({"a":1.50,"b":"\u003c\u0026\u003e"})");
  const std::string sixty(58, 'x');  // 58 letters and two quotes: 60 bytes, not cut
  EXPECT_EQ(show(json::Value(sixty)), "\"" + sixty + "\"");
  // 59 letters and two quotes make 61 bytes, one past the limit. The cut keeps 57 bytes of the
  // JSON text, which are the opening quote and 56 letters; the closing quote is lost.
  EXPECT_EQ(show(json::Value(sixty + "y")), "\"" + sixty.substr(0, 56) + "...");
  EXPECT_TRUE(equal(Decoded("1"), Decoded("1.0")));
  // Members are sorted before the two texts are compared, so their order in the source does not
  // matter.
  EXPECT_TRUE(equal(Decoded(R"({"a":1,"b":[true]})"), Decoded(R"({"b":[true],"a":1})")));
  EXPECT_FALSE(equal(Decoded(R"({"a":1})"), Decoded(R"({"a":1.0})")));  // inside objects the text counts
  EXPECT_FALSE(equal(Decoded(R"("1")"), Decoded("1")));
  EXPECT_EQ(typeOf(Decoded("2.0")), "a number");
  EXPECT_EQ(typeOf(Decoded("null")), "null");
  EXPECT_EQ(typeOf(Decoded("[]")), "an array");
  EXPECT_EQ(intOf(Decoded("3.9")), 3);
  // A valid number, but past the range of a 64-bit float, so no integer can be given.
  EXPECT_EQ(intOf(Decoded("1e400")), std::nullopt);
  EXPECT_EQ(intOf(Decoded(R"("3")")), std::nullopt);
}

// The place before a message is the path walked to the schema at fault: $defs, x, allOf and entry
// 0 for the nested anyOf. A boolean is refused as a schema under items and properties, while
// additionalProperties accepts true and false.
TEST(CompileTest, Errors) {
  struct Case {
    std::string schema, error;
  };
  const std::vector<Case> cases = {
      {R"({"oneOf":[{"type":"string"}]})", R"(#: keyword "oneOf" is not supported by this validator)"},
      {R"({"$defs":{"x":{"allOf":[{"anyOf":[]}]}}})", R"(#/$defs/x/allOf/0: keyword "anyOf" is not supported by this validator)"},
      {R"({"if":{"type":"string"},"then":{},"else":{}})", R"(#: keyword "else" is not supported by this validator)"},
      {R"({"properties":{"a":{"minProperties":1}}})", R"(#/properties/a: keyword "minProperties" is not supported by this validator)"},
      {R"({"type":"array","items":true})", "#/items: a schema must be an object"},
      {R"({"properties":{"a":false}})", "#/properties/a: a schema must be an object"},
      {R"({"additionalProperties":{"pattern":"("}})", "#/additionalProperties: pattern: "},
      {R"([1])", "schema is not JSON: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"", "schema is not JSON: EOF"},
      {R"({"a":)", "schema is not JSON: "},
  };
  for (const auto& c : cases) {
    auto s = Compile(c.schema);
    ASSERT_FALSE(s) << c.schema;
    // Just the start is compared, because the pattern and broken JSON cases list only the fixed
    // front part of their message.
    EXPECT_THAT(s.error().Message(), ::testing::StartsWith(c.error)) << c.schema;
  }
  // Annotations and a true additionalProperties compile; a $ref to nothing
  // is found only when a value reaches it.
  EXPECT_TRUE(Compile(R"({"$schema":"x","$id":"y","title":"t","description":"d","default":1,"examples":[],
                          "additionalProperties":true,"$ref":"#/$defs/none"})"));
}

TEST(ValidateTest, Messages) {
  struct Case {
    std::string schema, value;
    std::vector<std::string> problems;
  };
  // The pattern message cuts the string to 57 letters and then adds the quotes, whereas show cuts
  // the JSON text with its opening quote counted. So 57 letters are expected here, not 56.
  const std::string sixtyOne(61, 'a');
  auto accents = [](int n) {
    // 40 of these are 80 bytes and still pass maxLength 40, since the limit counts characters.
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xc3\xa9";  // é, two bytes each
    return "\"" + s + "\"";
  };
  // Lines come in byte order, not in the order of the checks: "/1:" precedes "/:" because digits
  // sort before the colon. A limit of 2.9 items loses its fraction, so two items satisfy it. 1e400
  // compares as an infinity, which is above 600 and not an integer. A $ref that leads nowhere
  // gives its own line and hides the wrong type beside it.
  const std::vector<Case> cases = {
      // A value of the wrong kind gives one line and nothing about its members.
      {R"({"type":"object","required":["a"],"properties":{"a":{}}})", R"("x")", {"/: expected object, got a string"}},
      {R"({"type":["string","null"]})", "2", {"/: expected string or null, got a number"}},
      {R"({"$ref":"#/$defs/missing","type":"string"})", "2", {"/: schema has no #/$defs/missing"}},
      {R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":1})", R"("ab")",
       {"/: string is longer than 1 (it is 2)"}},
      {R"({"const":"pellora.scene/0"})", R"("x")", {R"(/: must be "pellora.scene/0")"}},
      {R"({"const":null})", "false", {"/: must be null"}},
      {R"({"const":2})", "2.0", {}},
      {R"({"enum":["a",1,{"k":"<"}]})", "true", {R"(/: true is not one of "a", 1, {"k":"\u003c"})"}},
      {R"({"minLength":2})", R"("a")", {"/: string is shorter than 2"}},
      {R"({"maxLength":40})", accents(40), {}},
      {R"({"maxLength":40})", accents(41), {"/: string is longer than 40 (it is 41)"}},
      {R"({"pattern":"^b"})", "\"" + sixtyOne + "\"",
       {"/: \"" + std::string(57, 'a') + "...\" does not match ^b"}},
      {R"({"pattern":"b"})", R"("abc")", {}},  // matches anywhere
      {R"({"minItems":2.9})", "[1]", {"/: needs at least 2 items"}},
      {R"({"minItems":2.9})", "[1,2]", {}},
      {R"({"maxItems":1,"items":{"type":"string"}})", R"(["a",2,3])",
       {"/1: expected string, got a number", "/2: expected string, got a number", "/: has 3 items, at most 1 allowed"}},
      {R"({"maximum":600})", "600.5", {"/: 600.5 is above the maximum 600"}},
      {R"({"minimum":0.1})", "0.05", {"/: 0.05 is below the minimum 0.1"}},
      {R"({"maximum":600})", "1e400", {"/: 1e400 is above the maximum 600"}},
      {R"({"minimum":0})", "-1e400", {"/: -1e400 is below the minimum 0"}},
      {R"({"type":"integer"})", "2.0", {}},
      {R"({"type":"integer"})", "2e0", {}},
      {R"({"type":"integer"})", "2.5", {"/: expected integer, got a number"}},
      {R"({"type":"integer"})", "1e400", {"/: expected integer, got a number"}},
      {R"({"type":"object","required":["b","a"],"maxProperties":1})", R"({"x":1,"y":2})",
       {R"(/: has 2 properties, at most 1 allowed)", R"(/: missing required property "a")",
        R"(/: missing required property "b")"}},
      {R"({"additionalProperties":false})", R"({"x":1})", {R"(/: unknown property "x" (allowed here: ))"}},
      {R"({"properties":{"b":{},"a":{}},"additionalProperties":false})", R"({"c/d":1,"a":1})",
       {R"(/: unknown property "c/d" (allowed here: a, b))"}},
      {R"({"additionalProperties":{"type":"string"}})", R"({"k/1":2})", {"/k/1: expected string, got a number"}},
      {R"({"if":{"properties":{"t":{"const":"a"}}},"then":{"required":["x"]}})", R"({"t":"a"})",
       {R"(/: missing required property "x")"}},
      {R"({"if":{"properties":{"t":{"const":"a"}}},"then":{"required":["x"]}})", R"({"t":"b"})", {}},
      {R"({"then":{"required":["x"]}})", R"({})", {}},
      {R"({"allOf":[{"minimum":5},{"maximum":1}]})", "3", {"/: 3 is above the maximum 1", "/: 3 is below the minimum 5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.schema, c.value), c.problems) << c.schema << " on " << c.value;
}

TEST(ValidateTest, SortedAndCutAfterTwentyFive) {
  const std::string schema = R"({"items":{"type":"string"}})";
  auto numbers = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
    return s + "]";
  };
  // 25 problems still fit, so no counting line is added.
  Problems all = Check(schema, numbers(25));
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all[0], "/0: expected string, got a number");
  EXPECT_EQ(all[1], "/10: expected string, got a number");  // byte order, not index order
  // The colon sorts after the digits, so "/10:" to "/19:" come before "/1:" and take positions 1
  // to 10.
  EXPECT_EQ(all[11], "/1: expected string, got a number");
  Problems cut = Check(schema, numbers(26));
  ASSERT_EQ(cut.size(), 26u);
  EXPECT_EQ(cut[25], "... and 1 more");
  // 40 problems less the 25 that are kept.
  EXPECT_EQ(Check(schema, numbers(40)).back(), "... and 15 more");
}

// The limit is on the nesting of the value, not of the schema: this schema describes two levels,
// yet 300 brackets give the one line, placed at the root. 200 brackets stay under 256 and pass.
TEST(ValidateTest, NestingTooDeepIsOneProblem) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  EXPECT_THAT(Check(R"({"items":{"items":{}}})", deep), ElementsAre("/: nested more than 256 levels deep"));
  std::string fine(200, '[');
  fine += std::string(200, ']');
  EXPECT_THAT(Check(R"({"items":{"items":{}}})", fine), ElementsAre());
}

}  // namespace
}  // namespace pellora::scene
