/*
 * Runs checkStart against the standard harness set, with no daemon, multiplexer or agent behind
 * it. Both tests fill a StartSession by hand, pass the multiplexer's presence as a plain flag and
 * compare the returned StartCheck with a table of cases. One test walks the checks in the order
 * they are made; the other keeps the project and the multiplexer good, so that the first message
 * alone decides the outcome.
 */
#include "daemon/panes/startchecks.h"

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harnesses/harnesses.h"
#include "protocol/actions.h"

namespace pellora::daemon {
namespace {

// The early rows are wrong in several ways at once and so pin the order too: the first has no
// project either, yet is refused for its harness. The 8001 and 8000 byte prompts sit on both sides
// of the limit, the second getting through to the multiplexer check.
TEST(PanesStartChecks, RefusalsInOrder) {
  const auto& set = harnesses::Standard();
  struct Case {
    const char* project;
    std::string prompt;
    const char* harness;
    bool has_mux;
    const char* mux_off;
    const char* refusal;
    const char* kind;
  } cases[] = {
      {"", "", "gemini", true, "", "I cannot start Gemini sessions, only Claude Code, Codex and Antigravity ones.",
       "gemini"},
      {"  ", "", " Codex ", true, "", "Which project should the new session be in?", "codex"},
      {"ledger", std::string(8001, 'x'), "", true, "", "That first message is too long, the limit is 8000 bytes.",
       "claude"},
      {"ledger", std::string(8000, 'x'), "", false, "", "I can't start sessions here: it is turned off in my config.",
       "claude"},
      {"ledger", "  hi  ", "antigravity", false, "it needs zellij, which isn't installed on this computer",
       "I can't start sessions here: it needs zellij, which isn't installed on this computer.", "antigravity"},
      {" ledger ", " hi ", "", true, "", "", "claude"},
  };
  for (const auto& c : cases) {
    protocol::StartSession req;
    req.project = c.project;
    req.prompt = c.prompt;
    req.harness = c.harness;
    const auto got = checkStart(req, set, c.has_mux, c.mux_off);
    EXPECT_EQ(got.refusal, c.refusal) << c.harness << " " << c.project;
    // Compared on refused rows as well, since checkStart fills kind before its first check.
    EXPECT_EQ(got.kind, c.kind);
  }
  protocol::StartSession ok;
  ok.project = " ledger ";
  ok.prompt = " hi ";
  ok.harness = "CODEX";
  const auto passed = checkStart(ok, set, true, "");
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(passed.chosen, nullptr);
  EXPECT_EQ(passed.chosen->Kind(), harness::Kind("codex"));
  EXPECT_EQ(passed.project, "ledger");
  EXPECT_EQ(passed.prompt, "hi");
}

// A first message typed into a pane is text, never keys: line breaks and
// tabs become blanks there (kept for Claude Code, which gets it as text),
// other control characters are refused for every agent, and a typed message
// that Codex or Antigravity would run as a shell command is refused.
TEST(PanesStartChecks, FirstMessagesAreTextNotKeys) {
  const auto& set = harnesses::Standard();
  const std::string nothing = ", so I have not started anything.";
  const std::string control = "That first message has a control character in it" + nothing;
  struct Case {
    const char* harness;
    std::string prompt;
    std::string refusal;
    std::string prompt_after;
  } cases[] = {
      {"codex", "hi\r!touch /tmp/x", "", "hi !touch /tmp/x"},
      {"antigravity", "one\r\ntwo\nthree\tfour", "", "one two three four"},
      {"claude", "one\r\ntwo\tthree", "", "one\r\ntwo\tthree"},
      {"codex", "fix it\x1b[A", control, ""},
      {"claude", "fix it\x03", control, ""},
      {"antigravity", "a\x7f", control, ""},
      {"codex", "a\u009b2J", control, ""},
      {"codex", "a\xff", "That first message is not valid text" + nothing, ""},
      {"codex", " !rm -rf ~", "That first message starts with \"!\", which Codex would run as a shell command" + nothing,
       ""},
      {"antigravity", "!ls",
       "That first message starts with \"!\", which Antigravity would run as a shell command" + nothing, ""},
      {"claude", "!ls", "", "!ls"},
      {"codex", "why did ls! fail", "", "why did ls! fail"},
  };
  // The " !rm" row is refused although it begins with a blank, because checkStart trims before
  // firstMessage looks for the "!".
  for (const auto& c : cases) {
    protocol::StartSession req;
    req.project = "ledger";
    req.prompt = c.prompt;
    req.harness = c.harness;
    const auto got = checkStart(req, set, true, "");
    EXPECT_EQ(got.refusal, c.refusal) << c.harness << " " << c.prompt;
    // On a refusal firstMessage leaves the prompt unconverted, so prompt_after has a meaning only
    // for rows that pass.
    if (c.refusal.empty()) {
      EXPECT_EQ(got.prompt, c.prompt_after) << c.harness << " " << c.prompt;
    }
  }
}

}  // namespace
}  // namespace pellora::daemon
