/*
 * Checks the launch rules and screen reading, partly through the Harness methods that expose them
 * and partly by calling the free functions on made-up screens. The cases are tables, so a new one
 * is a row with its expected results. The later tests cover the environment helper and the
 * harness's fixed values and path handling.
 */
#include "antigravity/launch.h"

#include <gtest/gtest.h>

#include "antigravity/environment.h"
#include "antigravity/harness.h"

namespace pellora::antigravity {
namespace {

// Spelled out in full rather than shared with the code under test, so a change of wording there
// fails here.
constexpr std::string_view kAutoUpdate =
    "does not set AGY_CLI_DISABLE_AUTO_UPDATE=true, so agy can update itself to a version Pellora was not checked "
    "against; start it with env AGY_CLI_DISABLE_AUTO_UPDATE=true";

TEST(LaunchTest, LaunchProblems) {
  Harness h;
  using W = std::vector<std::string>;
  // The near misses matter most: a value of 1 is not accepted as true, while "--print-only" and
  // "-pr" are not taken for print flags because flags are compared whole.
  const struct {
    W command;
    std::string want;
  } cases[] = {
      {h.DefaultCommand(), ""},
      {W{"agy"}, std::string(kAutoUpdate)},
      {W{"env", "AGY_CLI_DISABLE_AUTO_UPDATE=1", "agy"}, std::string(kAutoUpdate)},
      {W{"env", "AGY_CLI_DISABLE_AUTO_UPDATE=true", "agy", "--prompt=hello"},
       "has --prompt, which runs one prompt and exits rather than starting a session"},
      {W{"agy", "-p"}, "has -p, which runs one prompt and exits rather than starting a session"},
      {W{"env", "AGY_CLI_DISABLE_AUTO_UPDATE=true", "agy", "--print-only", "-pr"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h.LaunchProblem(c.command), c.want);
  EXPECT_FALSE(h.ReportsBeforePrompt());
  auto screens = h.StartScreens();
  // ASSERT stops the test here when the count differs, since the next lines index the first
  // element.
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].Told, "I told Antigravity to trust its folder");
  EXPECT_EQ(screens[0].Keys, W{"Enter"});
}

TEST(LaunchTest, Screens) {
  // The question is broken across two lines with extra blanks, so it matches only if blanks are
  // collapsed.
  const std::string trust = "Do you trust the contents of this\n   project?\n > Yes, I trust this folder\n";
  // The borders mix two dash characters, and a blank line separates the box from the padded
  // footer, so AtPrompt has to skip all of these to reach ">".
  const std::string idle = "answer text\n──────\n> \n──-──\n\n  ? for shortcuts   \n";
  const struct {
    std::string name, screen;
    bool ready, running, at_prompt;
  } cases[] = {
      {"empty", "", false, false, false},
      {"the trust question with the footer", trust + "? for shortcuts", false, false, false},
      {"idle", idle, true, false, true},
      {"idle while a turn runs", "esc to\ncancel\n" + idle, true, true, false},
      {"answer text above the footer", "> old\nthe answer\n? for shortcuts\n", true, false, false},
      {"two footers, the lower one counts", "? for shortcuts\n> typed\n? for shortcuts", true, false, true},
      {"nothing above the footer", "\n──\n? for shortcuts", true, false, false},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since the three checks share one loop.
    EXPECT_EQ(Ready(c.screen), c.ready) << c.name;
    EXPECT_EQ(TurnRunning(c.screen), c.running) << c.name;
    EXPECT_EQ(AtPrompt(c.screen), c.at_prompt) << c.name;
  }
}

TEST(LaunchTest, WithoutAutoUpdate) {
  // Both earlier settings of the variable go, the "false" one and the empty one, and a single
  // "true" is appended; A and B keep their order.
  EXPECT_EQ(WithoutAutoUpdate({"A=1", "AGY_CLI_DISABLE_AUTO_UPDATE=false", "B=2", "AGY_CLI_DISABLE_AUTO_UPDATE="}),
            (std::vector<std::string>{"A=1", "B=2", "AGY_CLI_DISABLE_AUTO_UPDATE=true"}));
}

TEST(LaunchTest, HarnessSlots) {
  Harness h;
  EXPECT_EQ(h.Kind(), harness::Kind("antigravity"));
  EXPECT_EQ(h.TranscriptGlob(), "*/.system_generated/logs/transcript_full.jsonl");
  EXPECT_TRUE(h.ContinuedInAt("/any").SessionID.empty());
  // The ID is taken from the directory just above .system_generated.
  const std::string id = "5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4f5";
  EXPECT_EQ(h.SessionIDFromTranscript("/b/" + id + "/.system_generated/logs/transcript_full.jsonl"), id);
  EXPECT_FALSE(h.IsProcess(0));
}

}  // namespace
}  // namespace pellora::antigravity
