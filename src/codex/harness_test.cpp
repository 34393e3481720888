/*
 * Checks the Codex harness from outside, through its public methods. The launch and screen tests
 * feed it literal commands and terminal text, while the slots test writes a small rollout file and
 * asks for what can be learned from it. Nothing here starts Codex.
 */
#include "codex/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codex/codex_testing.h"

namespace pellora::codex {
namespace {

TEST(CodexHarnessTest, LaunchProblem) {
  const Harness h;
  const std::string tail =
      ", which makes Codex run the session in a private server that Pellora can only reach through codex queue; put "
      "the setting in config.toml instead";
  const struct {
    std::vector<std::string> command;
    std::string want;
  } cases[] = {
      {{"codex", "--yolo"}, "has --yolo" + tail},
      {{"codex", "--config=model=o3"}, "has --config" + tail},
      {{"codex", "-m", "o3"}, ""},
      {{"codex", "-cfoo"}, ""},
      {{"codex", "fix", "-s", "--full-auto"}, "has -s" + tail},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h.LaunchProblem(c.command), c.want);
}

TEST(CodexHarnessTest, ReadyAndStartScreens) {
  const Harness h;
  // Whitespace is collapsed before the search, so a composer broken over two lines still matches
  // "› Ask Codex".
  EXPECT_TRUE(h.Ready("  ›  Ask\n Codex to do anything"));
  EXPECT_FALSE(h.Ready("Ask Codex"));
  // The composer is on this screen too; the trust question has to win over it.
  EXPECT_FALSE(h.Ready("Do you trust the contents of this directory?\n› 1. Yes, continue\n\n› Ask Codex"));
  // Still starting: the trust question can come over this composer.
  EXPECT_FALSE(h.Ready("│ model:     loading   /model to change │\n› Ask Codex to do anything"));
  EXPECT_TRUE(h.Ready("│ model:     gpt-5.5   /model to change │\n› Ask Codex to do anything"));
  const auto screens = h.StartScreens();
  // ASSERT stops the test here, since the lines below index the first screen.
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].Name, "the folder trust question");
  EXPECT_EQ(screens[0].Keys, std::vector<std::string>{"Enter"});
  EXPECT_EQ(screens[0].Told, "I told Codex to trust its folder");
  EXPECT_EQ(h.DefaultCommand(), std::vector<std::string>{"codex"});
  EXPECT_FALSE(h.ReportsBeforePrompt());
}

TEST(CodexHarnessTest, Slots) {
  codextest::TempDir dir;
  const std::string id = "0196a7b2-0000-7000-8000-00000000000c";
  // The same id stands in the file name and in the session_meta record, so the two sources agree.
  const std::string path = dir / ("2026/03/01/rollout-2026-03-01T10-00-00-" + id + ".jsonl");
  codextest::Put(path, codextest::Rec("session_meta", R"({"id":")" + id + R"(","cwd":"/p/app"})") + "\n");
  const Harness h;
  EXPECT_EQ(h.Kind(), harness::kCodex);
  EXPECT_TRUE(h.OwnsTranscript(path));
  EXPECT_EQ(h.SessionIDFromTranscript(path), id);
  EXPECT_EQ(h.CwdFromTranscript(path), "/p/app");
  // The file does not exist; the answer is an empty string, not a failure.
  EXPECT_EQ(h.CwdFromTranscript(dir / "none.jsonl"), "");
  EXPECT_TRUE(h.ContinuedInAt(path).SessionID.empty());
  EXPECT_TRUE(h.ContinuedInAt(path).At.IsZero());
  EXPECT_EQ(h.SubagentOf(path), std::nullopt);
  EXPECT_TRUE(*base::Match(h.TranscriptGlob(), "2026/03/01/rollout-x.jsonl"));
  // The harness offers the path parser and logger interfaces but no line filter, so that last
  // lookup must give null.
  EXPECT_NE(harness::As<harness::PathParser>(h), nullptr);
  EXPECT_NE(harness::As<harness::Logger>(h), nullptr);
  EXPECT_EQ(harness::As<harness::LineFilter>(h), nullptr);
  // Parse reads through the shared default parser, which reads paginated files.
  const auto e = h.Parse(codextest::Event(R"({"type":"task_started","turn_id":"t"})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, "activity");
}

}  // namespace
}  // namespace pellora::codex
