// Test-only helpers shared by the record tests: encode, decode and read the
// error of one record, and make a UTC time. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/time.h"
#include "json/parse.h"
#include "json/record.h"
#include "protocol/envelope.h"

namespace pellora::protocol {

// The JSON value of `text`, failing the test when it does not parse.
inline json::Value Parsed(std::string_view text) {
  auto value = json::Parse(text);
  EXPECT_TRUE(value) << value.error().Message();
  return value ? *value : json::Value();
}

// The record's JSON, failing the test when it cannot be written.
template <class T>
std::string Encoded(const T& v) {
  auto text = json::Encode(v);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

// The record read from `text`, failing the test when it cannot be read.
template <class T>
T Decoded(std::string_view text) {
  auto v = json::Decode<T>(text);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : T{};
}

// The error of reading `text` as a T, or "" when it reads.
template <class T>
std::string DecodeError(std::string_view text) {
  auto v = json::Decode<T>(text);
  return v ? "" : v.error().Message();
}

// One encoded frame and what it must be: its fixed type, and whether that
// type is an app message of the message table.
struct FrameCase {
  std::string text;
  std::string_view type;
  bool from_app;
};

// Each frame is written with its fixed type as the first member, reads back
// as that envelope, and is an app message exactly when the table says so.
template <class Cases>
void ExpectFramesCarryTheirTypeFirst(const Cases& cases) {
  for (const FrameCase& c : cases) {
    EXPECT_TRUE(c.text.starts_with(R"({"type":")" + std::string(c.type) + "\"")) << c.text;
    auto envelope = ReadEnvelope(c.text);
    ASSERT_TRUE(envelope) << c.text;
    EXPECT_EQ(envelope->type, c.type);
    EXPECT_EQ(IsAppMessageType(c.type), c.from_app) << c.type;
  }
}

inline base::Time At(std::int64_t unix_seconds) { return base::Time::Unix(unix_seconds, 0).UTC(); }

}  // namespace pellora::protocol
