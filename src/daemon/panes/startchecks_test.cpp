#include "daemon/panes/startchecks.h"

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harnesses/harnesses.h"
#include "protocol/actions.h"

namespace pellora::daemon {
namespace {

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
    EXPECT_EQ(got.kind, c.kind);
  }
  protocol::StartSession ok;
  ok.project = " ledger ";
  ok.prompt = " hi ";
  ok.harness = "CODEX";
  const auto passed = checkStart(ok, set, true, "");
  ASSERT_NE(passed.chosen, nullptr);
  EXPECT_EQ(passed.chosen->Kind(), harness::Kind("codex"));
  EXPECT_EQ(passed.project, "ledger");
  EXPECT_EQ(passed.prompt, "hi");
}

TEST(PanesStartChecks, JoinAnd) {
  EXPECT_EQ(joinAnd({}), "");
  EXPECT_EQ(joinAnd({"a"}), "a");
  EXPECT_EQ(joinAnd({"a", "b"}), "a and b");
  EXPECT_EQ(joinAnd({"a", "b", "c"}), "a, b and c");
}

}  // namespace
}  // namespace pellora::daemon
