/*
 * Checks the JSON writer: text, number formatting, layout and refusal of values JSON cannot hold.
 * Two tests take their inputs and expected texts from reference files through LoadCases; the
 * others spell them out. Strings and floats go through both the direct formatter (Quote,
 * FormatFloat, FormatFloat32) and a tree given to Marshal, so the two paths must agree byte for
 * byte.
 */
#include "json/marshal.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellora::json {
namespace {

// The cases of a reference file: {"cases": [{"in" | "in_hex", "out"}]}.
nlohmann::json LoadCases(const std::string& name) {
  // A missing or unreadable file leaves the text empty, which makes parse throw, so the calling
  // test fails instead of passing with no cases.
  std::ifstream in(std::string(PELLORA_TESTDATA) + "/testdata/json/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str()).at("cases");
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Testing i + 1 keeps both digits in range and, unlike size() - 1, does not wrap on an empty
  // string. "c3a9" gives the two bytes C3 A9; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST(MarshalTest, StringsMatchGo) {
  auto cases = LoadCases("json_string.json");
  // Guards against a cut-down reference file, whose loop would pass having compared almost
  // nothing.
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    std::string in = FromHex(c.value("in_hex", ""));
    std::string want = c.at("out");
    EXPECT_EQ(Quote(in), want) << "input hex " << c.value("in_hex", "");
    // The same text as a tree member, and as a key.
    EXPECT_EQ(Marshal(Value(in)).value(), want);
    Value object = Value::object();
    object[in] = 1;
    // `want` already carries its quotes, so it serves unchanged as the expected key.
    EXPECT_EQ(Marshal(object).value(), "{" + want + ":1}");
  }
}

TEST(MarshalTest, FloatsMatchGo) {
  auto cases = LoadCases("json_float.json");
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    // The input is the bit pattern of the double, so no decimal parsing can round it first:
    // 3ff0000000000000 is exactly 1.
    auto bits = static_cast<std::uint64_t>(std::stoull(c.at("in_hex").get<std::string>(), nullptr, 16));
    double x = std::bit_cast<double>(bits);
    std::string want = c.at("out");
    EXPECT_EQ(FormatFloat(x).value(), want) << c.at("in");
    EXPECT_EQ(Marshal(Value(x)).value(), want) << c.at("in");
  }
}

TEST(MarshalTest, Float32UsesItsOwnShortestDigits) {
  struct Case {
    float in;
    const char* out;
  };
  // Covers the switch to exponent form: 1e-6 is still written out as 0.000001, while 1e-7 and 1e21
  // take an exponent.
  const Case cases[] = {
      {0.1f, "0.1"},          {1.0f / 3, "0.33333334"}, {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"}, {1e-7f, "1e-7"},  {1e-6f, "0.000001"},
      {1e21f, "1e+21"},       {-2.5f, "-2.5"},          {0.0f, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat32(c.in).value(), c.out);
    // Stored in a tree through Float32, the float64 writer prints the same.
    EXPECT_EQ(Marshal(Value(Float32(c.in))).value(), c.out);
  }
  // Without Float32 the float64 digits of the widened value show.
  EXPECT_EQ(Marshal(Value(static_cast<double>(0.1f))).value(), "0.10000000149011612");
}

TEST(MarshalTest, NaNAndInfinitiesAreErrors) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* message;
  };
  for (const auto& c : {Case{std::nan(""), "json: unsupported value: NaN"},
                        Case{inf, "json: unsupported value: +Inf"},
                        Case{-inf, "json: unsupported value: -Inf"}}) {
    auto direct = FormatFloat(c.in);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().Message(), c.message);
    // Deep inside a document the whole write fails, in both layouts.
    Value doc = {{"a", 1}, {"b", Value::array({1, c.in})}};
    for (Indent indent : {Indent::kCompact, Indent::kTwoSpaces}) {
      auto text = Marshal(doc, indent);
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().Message(), c.message);
    }
  }
  EXPECT_FALSE(FormatFloat32(std::numeric_limits<float>::quiet_NaN()).has_value());
  // A discarded value is nlohmann's mark for a failed parse. It has no JSON text, so writing it
  // must be an error.
  EXPECT_FALSE(Marshal(Value(Value::value_t::discarded)).has_value());
}

TEST(MarshalTest, NumbersAndLiterals) {
  // The two extremes need separate signed and unsigned paths: the largest uint64 does not fit an
  // int64, and the smallest int64 has no positive counterpart.
  EXPECT_EQ(Marshal(Value(std::numeric_limits<std::int64_t>::min())).value(), "-9223372036854775808");
  EXPECT_EQ(Marshal(Value(std::numeric_limits<std::uint64_t>::max())).value(), "18446744073709551615");
  EXPECT_EQ(Marshal(Value(8.0)).value(), "8");
  EXPECT_EQ(Marshal(Value(-0.0)).value(), "-0");
  EXPECT_EQ(Marshal(Value(nullptr)).value(), "null");
  EXPECT_EQ(Marshal(Value(true)).value(), "true");
  EXPECT_EQ(Marshal(Value(false)).value(), "false");
}

TEST(MarshalTest, LayoutCompactAndIndented) {
  Value doc = Value::object();
  doc["z"] = 1;  // members keep the order they were added in
  doc["a"] = Value::array({1, "two", Value::object(), Value::array()});
  doc["e"] = Value::object();
  doc["l"] = Value::array();
  // nlohmann reads a braced list of pairs that start with a string as an object, so this is
  // {"k":null} and not a nested array.
  doc["o"] = {{"k", nullptr}};
  EXPECT_EQ(Marshal(doc).value(), R"({"z":1,"a":[1,"two",{},[]],"e":{},"l":[],"o":{"k":null}})");
  EXPECT_EQ(Marshal(doc, Indent::kTwoSpaces).value(),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"o\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(Marshal(Value::array(), Indent::kTwoSpaces).value(), "[]");
  EXPECT_EQ(Marshal(Value("x"), Indent::kTwoSpaces).value(), "\"x\"");
}

TEST(MarshalTest, BinaryIsBase64) {
  // Three bytes fill the group "aGkA"; the lone 0xff left over becomes "/w==". The zero byte
  // inside shows that the length is not taken from a terminator.
  Value bytes = Value::binary({'h', 'i', 0, 0xff});
  EXPECT_EQ(Marshal(bytes).value(), "\"aGkA/w==\"");
  EXPECT_EQ(Marshal(Value::binary({})).value(), "\"\"");
}

}  // namespace
}  // namespace pellora::json
