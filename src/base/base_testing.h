// Helpers shared by base's tests: the waiting bound of the concurrency
// tests and the readers of Go's reference outputs (test/testdata/go/).
// Test-only; each call stands alone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/pace_testing.h"
#include "base/time.h"

namespace pellora::base::basetest {

// How long a test waits for what should happen at once before it fails.
inline constexpr Duration kPatience = std::chrono::seconds(10) * kSanitizerPace;

// Reads one file of Go's reference outputs.
inline nlohmann::json LoadGoVectors(const std::string& name) {
  std::ifstream in(std::string(PELLORA_TESTDATA) + "/testdata/go/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

// "e281a8" -> the bytes E2 81 A8.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace pellora::base::basetest
