/*
 * Checks how a transcript path yields its conversation id and directories, how the first prompt is
 * taken out of a transcript, and how a session's working directory is found through the history.
 * The path and text tests work on literals; the others write steps or history records through
 * agytest::Brain and read them back. The working-directory test passes its own clock values, so it
 * crosses the retry delay without sleeping.
 */
#include "antigravity/transcript.h"

#include <gtest/gtest.h>

#include <string>

#include "antigravity/agy_testing.h"
#include "base/path.h"

namespace pellora::antigravity {
namespace {

using agytest::Step;

TEST(TranscriptTest, ConversationOfTranscript) {
  // The last group is in capitals and the cases want the id back exactly as written, so changing
  // its case on the way would fail them.
  const std::string id = "5f0c1e2d-3b4a-4c5d-8e9f-A0B1C2D3E4F5";
  const std::string brain = "/home/u/.gemini/antigravity-cli/brain/";
  const struct {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"a conversation's transcript, upper case", brain + id + "/.system_generated/logs/transcript_full.jsonl", id},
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
  // An empty `want` means that the path names no conversation. The case's name goes into the
  // message because all failures come from this one line.
  for (const auto& c : cases) EXPECT_EQ(ConversationOfTranscript(c.path), c.want) << c.name;
  const std::string path = brain + id + "/.system_generated/logs/transcript_full.jsonl";
  EXPECT_EQ(appDataOfTranscript(path), "/home/u/.gemini/antigravity-cli");
  EXPECT_EQ(BrainOfTranscript(path), "/home/u/.gemini/antigravity-cli/brain");
}

TEST(TranscriptTest, IsUUID) {
  EXPECT_TRUE(isUUID("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(isUUID("ABCDEFab-cdef-0123-4567-89abcdefABCD"));
  EXPECT_FALSE(isUUID("00000000-0000-0000-0000-00000000000"));    // 35
  EXPECT_FALSE(isUUID("000000000000-0000-0000-000000000000"));    // a hyphen missing
  // Still 36 characters with four hyphens, so checking the length and the number of hyphens would
  // not be enough to refuse it.
  EXPECT_FALSE(isUUID("0000000-00000-0000-0000-000000000000"));   // a hyphen moved
  EXPECT_FALSE(isUUID("00000000-0000-0000-0000-00000000000g"));
  // The last byte is above 0x7f, which is negative where char is signed; it must not pass for a
  // hex digit.
  EXPECT_FALSE(isUUID("00000000-0000-0000-0000-00000000000\xc3"));
}

TEST(TranscriptTest, GlobMatchesConversationTranscripts) {
  EXPECT_TRUE(*base::Match(kTranscriptGlob, "abc/.system_generated/logs/transcript_full.jsonl"));
  EXPECT_FALSE(*base::Match(kTranscriptGlob, "a/b/.system_generated/logs/transcript_full.jsonl"));
}

TEST(TranscriptTest, UserRequest) {
  EXPECT_EQ(UserRequest("before <USER_REQUEST>\n\n fix the tests \n</USER_REQUEST> after"), "fix the tests");
  EXPECT_EQ(UserRequest("  plain prompt \n"), "plain prompt");
  // An opening tag that is never closed takes the rest of the text, trimmed.
  EXPECT_EQ(UserRequest("x <USER_REQUEST> open ended "), "open ended");
}

TEST(TranscriptTest, FirstPromptReadsTheFirstMebibyteOnly) {
  agytest::Brain b;
  const std::string near = agytest::NewID(), far = agytest::NewID();
  b.Steps(near, {Step(0, "CHECKPOINT"), Step(1, "USER_INPUT", R"("content":"<USER_REQUEST>hi</USER_REQUEST>")")});
  const Prompt p = FirstPrompt(b.transcript(near));
  EXPECT_EQ(p.text, "hi");
  EXPECT_FALSE(p.at.IsZero());
  // The first step alone carries 1,048,576 bytes of content, so the user's step begins past the
  // first mebibyte and no prompt is found.
  b.Steps(far, {Step(0, "CHECKPOINT", R"("content":")" + std::string(1 << 20, 'x') + "\""),
                Step(1, "USER_INPUT", R"("content":"late")")});
  EXPECT_EQ(FirstPrompt(b.transcript(far)).text, "");
  EXPECT_EQ(FirstPrompt(b.transcript("missing")).text, "");
}

TEST(TranscriptTest, HistoryWorkspaces) {
  agytest::Brain b;
  const std::string c = agytest::NewID();
  const base::Time t = base::Time::UnixMilli(1'760'000'000'000);
  auto rec = [](const std::string& display, std::int64_t ms, const std::string& ws, const std::string& conv = "") {
    return base::Sprintf(R"({"display":"%s","timestamp":%d,"workspace":"%s","conversationId":"%s"})", display, ms,
                         ws, conv) + "\n";
  };
  b.History(rec("a", 0, "/first", c) + "not json\n" + rec("a", 0, "/second", c) + rec("x", 0, "") +
            rec(" fix it ", t.UnixMilli() + 121'000, "/late") + rec("fix it", t.UnixMilli() - 119'000, "/near") +
            rec("fix it", t.UnixMilli(), "/later-line") + rec("Fix It", t.UnixMilli(), "/case"));
  const history h = readHistory(b.appData());
  // Two records carry this id and the later one wins; the line between them that is not JSON does
  // not stop the reading.
  EXPECT_EQ(h.workspace(c, "", {}), "/second");
  // With an unknown id the prompt and the time decide. The record at +121 s is too far from t; the
  // one at -119 s is taken although another lies exactly at t, so file order counts and not the
  // nearest time.
  EXPECT_EQ(h.workspace("other", "fix it", t), "/near");
  // Seen from t + 240 s, the record at +121 s is 119 s away and matches, while the one at -119 s
  // is 359 s away.
  EXPECT_EQ(h.workspace("other", "fix it", t.Add(std::chrono::seconds(240))), "/late");
  EXPECT_EQ(h.workspace("other", "FIX IT", t), "");  // case counts
  EXPECT_EQ(h.workspace("other", "fix it", {}), "");
  EXPECT_EQ(readHistory(b.root()).loose.size(), 0u);
}

TEST(TranscriptTest, CwdIsFinalOnceFoundAndAMissIsRetriedAfter30s) {
  agytest::Brain b;
  // Results outlive a single call, so a fresh id keeps this test apart from whatever was looked up
  // before.
  const std::string c = agytest::NewID();
  const std::string path = b.transcript(c);
  b.Steps(c, {Step(0, "USER_INPUT", R"("content":"go")")});
  const base::Time now = base::Time::Now();
  EXPECT_EQ(CwdOfTranscript(path, now), "");
  b.History(R"({"display":"go","timestamp":0,"workspace":"/w","conversationId":")" + c + "\"}\n");
  // The history names the workspace by now, but the miss remembered from `now` still answers until
  // 30 s have passed.
  EXPECT_EQ(CwdOfTranscript(path, now.Add(std::chrono::seconds(29))), "");
  EXPECT_EQ(CwdOfTranscript(path, now.Add(std::chrono::seconds(30))), "/w");
  b.History(R"({"display":"go","timestamp":0,"workspace":"/moved","conversationId":")" + c + "\"}\n");
  EXPECT_EQ(CwdOfTranscript(path, now.Add(std::chrono::hours(1))), "/w");
  EXPECT_EQ(knownCwd(c), "/w");
  EXPECT_EQ(CwdOfTranscript("/tmp/x.jsonl"), "");
}

}  // namespace
}  // namespace pellora::antigravity
