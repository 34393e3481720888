// The core's small pure rules: utterance ids and which sessions are shown.
#include "daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace pellora::daemon {
namespace {

// An id counts when it is "u" followed by a whole number, so "u12" wins over "u7" while "x3" and a
// bare "u" are passed over. No usable id gives 0.
TEST(UtteranceIDTest, HighestNumberedBacklogID) {
  auto items = [](std::vector<std::string> ids) {
    std::vector<protocol::BacklogItem> out;
    for (auto& id : ids) out.emplace_back().id = id;
    return out;
  };
  EXPECT_EQ(highestUtteranceID(items({"u7", "u12", "x3", "u"})), 12u);
  EXPECT_EQ(highestUtteranceID(items({})), 0u);
  // The first id holds the largest 64-bit number. One more does not fit and is passed over instead
  // of wrapping to 0, as are a sign and trailing letters.
  EXPECT_EQ(highestUtteranceID(items({"u18446744073709551615", "u18446744073709551616", "u-1", "u1a"})),
            18446744073709551615u);
}

TEST(ShownTest, ContinuedAndEmptyNestedSessionsAreNotShown) {
  registry::Session s;
  EXPECT_TRUE(shown(s));
  s.ContinuedIn = "next";
  EXPECT_FALSE(shown(s));
  s.ContinuedIn.clear();
  s.Nested = true;
  s.TranscriptPath = testing::TempDir() + "/pellora-nested-" + std::to_string(::getpid()) + ".jsonl";
  // Writing nothing still creates the file, so this is a transcript that exists but is empty.
  std::ofstream(s.TranscriptPath) << "";
  EXPECT_FALSE(shown(s));
  std::ofstream(s.TranscriptPath) << "{}\n";
  EXPECT_TRUE(shown(s));
  std::filesystem::remove(s.TranscriptPath);
}

}  // namespace
}  // namespace pellora::daemon
