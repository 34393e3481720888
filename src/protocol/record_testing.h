// Test-only helpers shared by the record tests: encode, decode and read the
// error of one record, and make a UTC time. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/time.h"
#include "json/record.h"

namespace pellora::protocol {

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

inline base::Time At(std::int64_t unix_seconds) { return base::Time::Unix(unix_seconds, 0).UTC(); }

}  // namespace pellora::protocol
