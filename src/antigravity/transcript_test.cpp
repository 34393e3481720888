#include "antigravity/transcript.h"

#include <gtest/gtest.h>

#include <string>

#include "base/path.h"

namespace pellora::antigravity {
namespace {

TEST(TranscriptTest, ConversationOfTranscript) {
  const std::string id = "5f0c1e2d-3b4a-4c5d-8e9f-A0B1C2D3E4F5";
  const std::string brain = "/home/u/.gemini/antigravity-cli/brain/";
  const struct {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"a conversation's transcript", brain + id + "/.system_generated/logs/transcript_full.jsonl", id},
      {"cleaned first", brain + "x/../" + id + "//.system_generated/./logs/transcript_full.jsonl", id},
      {"relative", id + "/.system_generated/logs/transcript_full.jsonl", id},
      {"not a UUID", brain + "notes/.system_generated/logs/transcript_full.jsonl", ""},
      {"a UUID with a letter beyond f",
       brain + "5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4fg/.system_generated/logs/transcript_full.jsonl", ""},
      {"another file", brain + id + "/.system_generated/logs/overview.txt", ""},
      {"the suffix alone", "/.system_generated/logs/transcript_full.jsonl", ""},
      {"a Claude Code transcript", "/home/u/.claude/projects/-home-u-api/" + id + ".jsonl", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConversationOfTranscript(c.path), c.want) << c.name;
}

TEST(TranscriptTest, IsUUID) {
  EXPECT_TRUE(isUUID("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(isUUID("ABCDEFab-cdef-0123-4567-89abcdefABCD"));
  EXPECT_FALSE(isUUID("00000000-0000-0000-0000-00000000000"));    // 35
  EXPECT_FALSE(isUUID("00000000-0000-0000-0000-0000000000000"));  // 37
  EXPECT_FALSE(isUUID("00000000+0000-0000-0000-000000000000"));
  EXPECT_FALSE(isUUID("0000000--0000-0000-0000-000000000000"));
  EXPECT_FALSE(isUUID("00000000-0000-0000-0000-00000000000\xc3"));
  EXPECT_FALSE(isUUID(""));
}

TEST(TranscriptTest, GlobMatchesConversationTranscripts) {
  EXPECT_TRUE(*base::Match(kTranscriptGlob, "abc/.system_generated/logs/transcript_full.jsonl"));
  EXPECT_FALSE(*base::Match(kTranscriptGlob, "a/b/.system_generated/logs/transcript_full.jsonl"));
}

}  // namespace
}  // namespace pellora::antigravity
