#include "codex/rollout.h"

#include <gtest/gtest.h>

#include <string>

#include "base/path.h"

namespace pellora::codex {
namespace {

constexpr const char* kStamp = "2025-05-07T10-11-12";

TEST(RolloutTest, ThreadIDAndOwnership) {
  const std::string uuid = "0196a7b2-1c3d-7e4f-8a9b-0C1D2E3F4A5B";
  const struct {
    const char* name;
    std::string path;
    std::string thread_id;
    bool rollout;
  } cases[] = {
      {"a rollout in its day folder", std::string("/r/2025/05/07/rollout-") + kStamp + "-" + uuid + ".jsonl", uuid,
       true},
      {"a bare file name", std::string("rollout-") + kStamp + "-" + uuid + ".jsonl", uuid, true},
      {"a letter beyond f", std::string("rollout-") + kStamp + "-0196a7b2-1c3d-7e4f-8a9b-0c1d2e3f4a5g.jsonl", "",
       false},
      {"a digit where a dash belongs", std::string("rollout-") + kStamp + "-0196a7b201c3d-7e4f-8a9b-0c1d2e3f4a5b.jsonl",
       "", false},
      {"a bare UUID", uuid, uuid, false},
      {"a UUID with .jsonl but no prefix", uuid + ".jsonl", uuid, false},
      {"ending .json", std::string("rollout-") + kStamp + "-" + uuid + ".json", "", false},
      {"too short", "rollout-x.jsonl", "", false},
      {"a Claude Code transcript", "/p/-home-u-src-api/0196a7b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b.jsonl",
       "0196a7b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b", false},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThreadIDFromRollout(c.path), c.thread_id) << c.name;
    EXPECT_EQ(IsRollout(c.path), c.rollout) << c.name;
  }
}

TEST(RolloutTest, GlobMatchesDayFoldersOnly) {
  const std::string name = std::string("rollout-") + kStamp + "-0196a7b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b.jsonl";
  EXPECT_TRUE(*base::Match(kRolloutGlob, "2025/05/07/" + name));
  EXPECT_FALSE(*base::Match(kRolloutGlob, "2025/5/07/" + name));
  EXPECT_FALSE(*base::Match(kRolloutGlob, "2025/05/07/session.jsonl"));
}

}  // namespace
}  // namespace pellora::codex
