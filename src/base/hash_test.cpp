/*
 * Compares the hash with recorded vectors and with bytes that signed chars or C strings would
 * mishandle.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace pellora::base {
namespace {

TEST(HashTest, Fnv1a64MatchesGoVectors) {
  std::ifstream in(std::string(PELLORA_TESTDATA) + "/testdata/go/fnv1a64.json");
  ASSERT_TRUE(in.good());
  const nlohmann::json vectors = nlohmann::json::parse(in);
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    const std::string data = c["in"];
    EXPECT_EQ(Fnv1a64(data), std::stoull(c["out"].get<std::string>())) << data;
    EXPECT_EQ(Fnv1a64(data), std::stoull(c["out_hex"].get<std::string>(), nullptr, 16)) << data;
  }
}

TEST(HashTest, Fnv1a64HashesEveryByte) {
  // Bytes past 0x7f and NUL must not be sign-extended or stop the hash.
  EXPECT_NE(Fnv1a64(std::string("a\0b", 3)), Fnv1a64("ab"));
  EXPECT_NE(Fnv1a64("\xff"), Fnv1a64("\x7f"));
  // A single byte takes one xor and one multiply, so the expected value is written out from the
  // two constants.
  EXPECT_EQ(Fnv1a64("\xff"), (14695981039346656037ull ^ 0xffu) * 1099511628211ull);
}

}  // namespace
}  // namespace pellora::base
