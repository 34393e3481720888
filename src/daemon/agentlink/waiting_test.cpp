// The waiting-state rules of the hook road: which tool hook events begin,
// complete, keep or end a session's wait, and what the log says.
#include "daemon/agentlink/link_testing.h"

namespace pellora::daemon {
namespace {

using linktest::LinkTest;
using ::testing::HasSubstr;

// Waits a case may start from.
protocol::Waiting PermissionWait(const std::string& tool, const std::string& agent = "", bool hookInput = true,
                             const std::string& request_id = "") {
  // The start time is fixed at 1700000000 and the table's events come at 1700000100, so a kept
  // time can be told from a restarted one.
  protocol::Waiting w{.kind = "permission", .tool = tool, .since = base::Time::Unix(1700000000, 0), .agent_id = agent};
  w.prompt.emplace();
  w.prompt->tool = tool;
  w.prompt->request_id = request_id;
  // With hookInput false, HookInput stays null. Together with a request id, that is the shape the
  // cases use for a prompt known from the channel whose hook has not come yet.
  if (hookInput) w.prompt->HookInput = json::Value::object({{"command", "ls"}});
  return w;
}
protocol::Waiting KindWait(const std::string& kind, const std::string& tool = "") {
  // Neither a prompt nor a question set is attached, so these cases also cover waits whose
  // optional parts are empty.
  return {.kind = kind, .tool = tool, .since = base::Time::Unix(1700000000, 0)};
}

// The cases fill this struct by position, so a field added or moved here shifts the meaning of the
// strings in the whole table. Most of them are plain strings, and the compiler would not notice.
struct waitCase {
  std::string name;
  std::string harness;        // the session's
  protocol::Waiting before;   // its wait before the event
  std::string event, tool, agent;
  json::Value input;
  // The wait after it: kind ("" none), tool, agent id, request id kept.
  std::string kind, wantTool, wantAgent, requestID;
  // The cases may give a fragment of the line, such as "PostToolUse of Bash", so that each pins
  // just the part it is about.
  std::string log;  // a line that must be written ("" for none of ours)
};

// Each case puts a wait on session s1, sends one hook event through noteWaitingHook and compares
// the wait and the log afterwards. Cases do not build on each other.
TEST_F(LinkTest, ToolHookEventsBeginAndEndWaits) {
  json::Value bash = json::Value::object({{"command", "rm -rf build"}});
  // The agent id is kept whole in the wait and shortened in the log: a1b2c3d4e5f6 stays as it is
  // in wantAgent, while the line says "subagent a1b2c3d4". The cases that end a wait expect an
  // empty kind, tool and agent.
  std::vector<waitCase> cases = {
      {"a plain PreToolUse records nothing", "", {}, "PreToolUse", "Bash", "", bash, "", "", "", "", ""},
      {"a question's PreToolUse records it", "", {}, "PreToolUse", "AskUserQuestion", "", linktest::OneQuestion(),
       "question", "AskUserQuestion", "", "", "waiting: session s1 is waiting on a question for AskUserQuestion, from PreToolUse"},
      {"a PermissionRequest records a permission", "", {}, "PermissionRequest", "Bash", "", bash, "permission", "Bash",
       "", "", "waiting: session s1 is waiting on a permission for Bash, from PermissionRequest"},
      {"a subagent's wait names it, cut to 8", "", {}, "PermissionRequest", "Bash", "a1b2c3d4e5f6", bash,
       "permission", "Bash", "a1b2c3d4e5f6", "", "for Bash (subagent a1b2c3d4), from PermissionRequest"},
      {"another harness records no agent", "codex", {}, "PermissionRequest", "Bash", "a1", bash, "permission", "Bash",
       "", "", "waiting on a permission for Bash, from PermissionRequest"},
      {"a wait on another tool is replaced", "", PermissionWait("Write"), "PermissionRequest", "Bash", "", bash,
       "permission", "Bash", "", "", "waiting on a permission for Bash, from PermissionRequest"},
      {"another tool's end keeps a question", "", KindWait("question", "AskUserQuestion"), "PostToolUse", "Bash", "", {},
       "question", "AskUserQuestion", "", "", ""},
      {"a tool's end keeps a peer message", "", KindWait("peer_message"), "PostToolUse", "Bash", "", {}, "peer_message", "",
       "", "", ""},
      {"the tool's end ends its wait", "", PermissionWait("Bash"), "PostToolUse", "Bash", "", {}, "", "", "", "",
       "waiting: session s1 no longer waiting on a permission for Bash: PostToolUse of Bash"},
      {"any tool's end ends a wait without a tool", "", KindWait("permission"), "PostToolUseFailure", "Read", "", {}, "",
       "", "", "", "no longer waiting on a permission for -: PostToolUseFailure of Read"},
      {"a denial without a tool name", "", KindWait("permission"), "PermissionDenied", "", "", {}, "", "", "", "",
       "no longer waiting on a permission for -: PermissionDenied of -"},
      {"a subagent's end keeps the main thread's hook prompt", "", PermissionWait("Bash"), "PostToolUse", "Bash", "a1", {},
       "permission", "Bash", "", "", ""},
      {"a subagent's end ends a channel prompt", "", PermissionWait("Bash", "", false, "abcde"), "PostToolUse", "Bash",
       "a1", {}, "", "", "", "", "PostToolUse of Bash"},
      {"a new prompt ends a main-thread peer message", "", KindWait("peer_message"), "UserPromptSubmit", "", "", {}, "",
       "", "", "", "no longer waiting on a peer_message for -: new prompt"},
      {"a new prompt keeps a subagent's wait", "", PermissionWait("Bash", "a1"), "UserPromptSubmit", "", "", {},
       "permission", "Bash", "a1", "", ""},
      // The hook meets the channel's prompt of the same tool: the same wait,
      // completed with the hook's input, whoever asked.
      {"a hook joins a channel prompt", "", PermissionWait("Bash", "", false, "abcde"), "PermissionRequest", "Bash", "a2",
       bash, "permission", "Bash", "a2", "abcde", ""},
      // A channel prompt that has its hook input already stays, with its
      // request id, and gains the agent; the wait is logged as new.
      {"a channel prompt with hook input stays", "", PermissionWait("Bash", "", true, "abcde"), "PermissionRequest",
       "Bash", "a3", bash, "permission", "Bash", "a3", "abcde", "waiting on a permission for Bash (subagent a3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Harness and wait are both assigned even when the case leaves them empty, so neither value
    // carries over from the case before.
    Add("s1", [&](registry::Session& s) {
      s.Harness = c.harness;
      s.Waiting = c.before;
    });
    // Adding the session may not leave lines that count for the case; from here on the log holds
    // what the event itself causes.
    ForgetLog();
    protocol::ToolHookRequest req{.session_id = "s1", .event = c.event, .tool_name = c.tool, .agent_id = c.agent,
                                  .tool_input = c.input, .at = base::Time::Unix(1700000100, 0)};
    d->noteWaitingHook(req);
    protocol::Waiting w = WaitOf("s1");
    EXPECT_EQ(w.kind, c.kind);
    EXPECT_EQ(w.tool, c.wantTool);
    EXPECT_EQ(w.agent_id, c.wantAgent);
    // These checks apply to cases that start from a channel prompt and expect its request id to
    // survive. The ASSERT guards the dereferences below it, and its failure ends the whole test,
    // not just this case.
    if (!c.requestID.empty()) {
      ASSERT_TRUE(w.prompt);
      EXPECT_EQ(w.prompt->request_id, c.requestID);
      EXPECT_FALSE(w.prompt->HookInput.is_null());
      EXPECT_EQ(w.since, c.before.since);  // the channel's time is kept
    }
    // An empty expectation does not demand an empty log: other lines may be there, as long as none
    // contains "waiting: session s1".
    if (c.log.empty()) {
      for (const auto& line : Log()) EXPECT_THAT(line, ::testing::Not(HasSubstr("waiting: session s1"))) << line;
    } else {
      EXPECT_TRUE(Logged(c.log)) << ::testing::PrintToString(Log());
    }
  }
}

// A question can reach the daemon through two hooks. The first one here begins the wait without a
// set, the second may add the set, and a third shows that an existing set stays.
TEST_F(LinkTest, AQuestionsSecondHookIsTheSameWaitAndOnlyFillsAMissingSet) {
  Add("s1");
  // The question's PreToolUse had an input without questions: a wait
  // without a set, completed by its PermissionRequest.
  protocol::ToolHookRequest pre{.session_id = "s1", .event = "PreToolUse", .tool_name = "AskUserQuestion",
                                .tool_input = json::Value::object()};
  d->noteWaitingHook(pre);
  ASSERT_EQ(WaitOf("s1").kind, "question");
  EXPECT_FALSE(WaitOf("s1").question);
  // The first event carried no time, so this one was taken from the clock. Comparing it again
  // after the second hook shows that completing the wait does not restart it.
  base::Time since = WaitOf("s1").since;
  ForgetLog();
  // The copy keeps session and tool, which makes the second hook meet the same wait; just the
  // event and the input differ.
  protocol::ToolHookRequest ask = pre;
  ask.event = "PermissionRequest";
  ask.tool_input = linktest::OneQuestion();
  d->noteWaitingHook(ask);
  ASSERT_TRUE(WaitOf("s1").question);
  EXPECT_EQ(WaitOf("s1").question->questions.size(), 1u);
  EXPECT_EQ(WaitOf("s1").since, since);
  // The whole log is compared, so a second "is waiting on" line would fail the test as well.
  EXPECT_EQ(Log(), std::vector<std::string>{"waiting: session s1 question set added, 1 questions"});

  // A set already there is not replaced.
  ForgetLog();
  ask.tool_input = linktest::OneQuestion("Another one?");
  d->noteWaitingHook(ask);
  EXPECT_EQ(WaitOf("s1").question->questions[0].question, "Which database?");
  EXPECT_TRUE(Log().empty());
}

TEST_F(LinkTest, WaitsOfUnknownSessionsAreIgnoredAndAZeroTimeIsNow) {
  // The lookups after both calls show that neither setting nor clearing a wait creates a session.
  // The log shortens the id to 8 characters, "nobody-at-all" becoming "nobody-a".
  d->setWaiting("nobody-at-all", "Bash", {}, 0, "PermissionRequest", "", {});
  EXPECT_FALSE(d->reg->Get("nobody-at-all"));
  EXPECT_TRUE(Logged("waiting: PermissionRequest from unknown session nobody-a, ignoring"));
  d->clearWaiting("nobody-at-all", "turn ended", nullptr);
  EXPECT_FALSE(d->reg->Get("nobody-at-all"));

  Add("s1");
  // Taken before the call as a lower bound for the wait's start. Asking for "not before" instead
  // of "after" lets the test pass when the clock has not advanced in between.
  base::Time before = base::Time::Now();
  d->setWaiting("s1", "Bash", {}, 4242, "PermissionRequest", "", {});
  EXPECT_FALSE(WaitOf("s1").since.Before(before));
  // The process id given with the wait ends up on the session itself, not in the wait.
  EXPECT_EQ(d->reg->Get("s1")->ClaudePID, 4242);
}

TEST_F(LinkTest, ANotificationStandsOnlyForAWaitNobodyRecorded) {
  Add("s1", [](registry::Session& s) { s.Waiting = KindWait("question", "AskUserQuestion"); });
  // A notification names no tool, so it must not overwrite the more precise question wait that is
  // already there.
  d->setWaiting("s1", "", {}, 0, "Notification", "", {});
  EXPECT_EQ(WaitOf("s1").kind, "question");
  Add("s2");
  d->setWaiting("s2", "", {}, 0, "Notification", "", {});
  // Without an earlier wait the notification counts as a permission with an empty tool, the same
  // shape that the end of any tool clears in the table above.
  EXPECT_EQ(WaitOf("s2").kind, "permission");
  EXPECT_EQ(WaitOf("s2").tool, "");
}

}  // namespace
}  // namespace pellora::daemon
