/*
 * Runs whole verbs through Run with in-memory streams and checks both what the agent would read
 * and what the daemon receives. HookTest gives each test its own configuration sandbox; after
 * StartDaemon a stub server on the state folder's socket records the requests and replies with the
 * fixture's status and answer. A test that never calls StartDaemon plays the case of an absent
 * daemon. Many request bodies are compared as whole text, so key order and left-out keys are part
 * of what is checked.
 */
#include "hook/hook.h"

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "antigravity/agy_testing.h"
#include "base/format.h"
#include "client/stub_server_testing.h"
#include "config/testenv.h"

namespace pellora::hook {
namespace {

using stub::HttpAnswer;
using stub::Seen;
using stub::StubServer;

// A run of one verb: the input given, what it printed.
std::string RunVerb(const std::vector<std::string>& args, const std::string& input) {
  std::FILE* in = ::fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  Run(args, in, out);
  std::fclose(in);
  // open_memstream sets buf and len only on a flush or close, so out must be closed before they
  // are read. The buffer is then the caller's to free.
  std::fclose(out);
  std::string printed(buf, len);
  std::free(buf);
  return printed;
}

class HookTest : public ::testing::Test {
 protected:
  // Declared before daemon so that it is destroyed after it: the server's socket lies in this
  // sandbox's state folder.
  config::testing::Sandbox sandbox;
  std::unique_ptr<StubServer> daemon;
  // The stub reads answer and status anew for each request, so a test can change them between runs
  // without restarting the server.
  std::string answer = "{}";
  std::string status = "200 OK";

  void StartDaemon() {
    // The folder must exist before the server can create its socket in it.
    std::filesystem::create_directories(sandbox.state());
    daemon = std::make_unique<StubServer>(sandbox.state() + "/pellora.sock",
                                          [this](const Seen&) { return HttpAnswer(status, answer); });
  }
  // Gives an empty list when no daemon was started, so callers need no null test.
  std::vector<Seen> Requests() { return daemon ? daemon->Requests() : std::vector<Seen>{}; }
};

TEST(HarnessFromArgs, FirstMatchDecides) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--harness", "codex"}, "codex"}, {{"--harness=codex"}, "codex"},    {{"--harness=", "--harness", "x"}, ""},
      {{"--harness"}, ""},               {{}, ""},                          {{"-v", "--harness=antigravity"}, "antigravity"},
  };
  // In the third case the empty value of --harness= wins over the later --harness x, because the
  // search ends at the first match.
  for (const auto& c : cases) EXPECT_EQ(HarnessFromArgs(c.args), c.want);
}

TEST_F(HookTest, StopBlocksWithTheFollowUpOnlyOnce) {
  answer = R"({"followup":"go on"})";
  StartDaemon();
  std::string in = R"({"session_id":"s1","transcript_path":"/t.jsonl","cwd":"/w"})";
  EXPECT_EQ(RunVerb({"stop"}, in), R"({"decision":"block","reason":"go on"})");
  // The stub offers the follow-up again, but with stop_hook_active set the verb prints nothing.
  // The request is still sent, hence the two requests below.
  EXPECT_EQ(RunVerb({"stop"}, R"({"session_id":"s1","stop_hook_active":true})"), "");
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/hook/stop");
  // stop_hook_active is written even when false, while the harness key is absent for Claude Code.
  EXPECT_EQ(seen[0].body, R"({"session_id":"s1","transcript_path":"/t.jsonl","cwd":"/w","stop_hook_active":false})");
  RunVerb({"stop", "--harness", "codex"}, in);
  EXPECT_NE(Requests().back().body.find(R"("harness":"codex")"), std::string::npos);
  // Neither session nor transcript: nothing is sent.
  RunVerb({"stop"}, R"({"cwd":"/w"})");
  // Three in all: two from the first runs, one from the Codex run, none from the payload with only
  // a cwd.
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(HookTest, ToolStopsTheTurnInTheAgentsWords) {
  answer = R"({"stop":true})";
  StartDaemon();
  std::string pre = R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
  std::string post = R"({"session_id":"s1","hook_event_name":"PostToolUse","tool_name":"Bash"})";
  // Before a tool runs, Claude Code gets both the end of the turn and a denial of the tool. After
  // it, there is nothing left to deny and only the first part remains.
  EXPECT_EQ(RunVerb({"tool"}, pre),
            R"({"continue":false,"stopReason":"Stopped from Pellora","hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Stopped from Pellora"}})"
            "\n");
  EXPECT_EQ(RunVerb({"tool"}, post), R"({"continue":false,"stopReason":"Stopped from Pellora"})"
                                     "\n");
  // Codex gets no continue or stopReason: nothing at all after a tool, and only the denial before
  // one.
  EXPECT_EQ(RunVerb({"tool", "--harness", "codex"}, post), "");
  EXPECT_EQ(RunVerb({"tool", "--harness", "codex"}, pre),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Stopped from Pellora"}})"
            "\n");
  auto body = Requests()[0].body;
  EXPECT_EQ(body.find("tool_input"), std::string::npos) << body;  // only for permission and questions
  // The comparison stops at the opening quote of at, since the time after it differs on each run.
  EXPECT_NE(body.find(R"("event":"PreToolUse","tool_name":"Bash","at":")"), std::string::npos) << body;

  // A stop outweighs a context, which is dropped, and the daemon's own reason replaces the default
  // text.
  answer = R"({"stop":true,"reason":"why","context":"dropped"})";
  EXPECT_EQ(RunVerb({"tool"}, post), R"({"continue":false,"stopReason":"why"})"
                                     "\n");
  answer = R"({"context":"a note"})";
  EXPECT_EQ(RunVerb({"tool"}, post),
            R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"a note"}})"
            "\n");
  answer = "{}";
  EXPECT_EQ(RunVerb({"tool"}, pre), "");
}

TEST_F(HookTest, ToolRefusesSendUserFileWithoutTheDaemon) {
  std::string in = R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"SendUserFile"})";
  // No daemon was started, so the refusal comes from the hook itself. Only the start of its reason
  // is compared, which leaves the rest free to change.
  std::string out = RunVerb({"tool"}, in);
  EXPECT_NE(out.find(R"("permissionDecision":"deny","permissionDecisionReason":"SendUserFile delivers)"),
            std::string::npos);
  // An internal session silences even this refusal.
  sandbox.Setenv("PELLORA_INTERNAL", "1");
  EXPECT_EQ(RunVerb({"tool"}, in), "");
}

TEST_F(HookTest, InternalSessionsAndBadInputSendNothing) {
  answer = R"({"stop":true})";
  StartDaemon();
  // A run_in_background that is not a boolean makes the payload unreadable.
  EXPECT_EQ(RunVerb({"tool"}, R"({"session_id":"s","hook_event_name":"PreToolUse","tool_input":{"run_in_background":"yes"}})"),
            "");
  // Without a session_id nothing is printed, although the stub would answer with a stop.
  EXPECT_EQ(RunVerb({"tool"}, R"({"hook_event_name":"PreToolUse"})"), "");
  sandbox.Setenv("BRASK_INTERNAL", "");  // an empty value does not mute
  RunVerb({"session-end"}, R"({"session_id":"s"})");
  // The one request is session-end's; the two tool runs before it sent nothing.
  EXPECT_EQ(Requests().size(), 1u);
  sandbox.Setenv("CLAUDE_MEM_INTERNAL", "1");
  // The payload has a session id and the fields that tool and notification look at, so the silence
  // comes from the variable and not from a missing field.
  for (const char* verb : {"stop", "tool", "notification", "session-end", "session-start"})
    RunVerb({verb}, R"({"session_id":"s","hook_event_name":"PreToolUse","notification_type":"permission_prompt"})");
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(HookTest, NotificationPassesOnlyPermissionPrompts) {
  StartDaemon();
  // The same message passes in the next run, so it is the type idle_prompt that holds this one
  // back.
  RunVerb({"notification"}, R"({"session_id":"s","notification_type":"idle_prompt","message":"Claude needs your permission to use Bash"})");
  EXPECT_TRUE(Requests().empty());
  sandbox.Setenv("CLAUDE_PID", "4242");
  RunVerb({"notification"}, R"({"session_id":"s","message":"Claude needs your permission to use Bash"})");
  ASSERT_EQ(Requests().size(), 1u);
  // The event named no type; the kind permission_prompt was derived from the message. The pid is
  // the number in CLAUDE_PID.
  EXPECT_EQ(Requests()[0].body,
            R"({"claude_pid":4242,"session_id":"s","kind":"permission_prompt","message":"Claude needs your permission to use Bash"})");
}

TEST_F(HookTest, SessionStartPrintsTheStyleThenReports) {
  StartDaemon();
  sandbox.Setenv("ZELLIJ_SESSION_NAME", "work");
  sandbox.Setenv("ZELLIJ_PANE_ID", "3");
  std::string out = RunVerb({"session-start"}, R"({"session_id":"s1","cwd":"/w","source":"resume"})");
  EXPECT_TRUE(out.starts_with(R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")")) << out;
  // Unlike the answers of the tool verb, this one ends without a line feed.
  EXPECT_FALSE(out.ends_with("\n"));
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].target, "/hook/session-start");
  EXPECT_EQ(Requests()[0].body, R"({"session_id":"s1","cwd":"/w","source":"resume","mux_session":"work","mux_pane":"3"})");
  // Without a cwd nothing is printed and the report still goes out.
  EXPECT_EQ(RunVerb({"session-start"}, R"({"session_id":"s2"})"), "");
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(HookTest, QuestionWaitsForTheAnswersFromThePhone) {
  StartDaemon();
  int calls = 0;
  // StartDaemon was needed for the folder it creates. Its server goes first so that the socket
  // path is free for the scripted one below.
  daemon.reset();
  daemon = std::make_unique<StubServer>(sandbox.state() + "/pellora.sock", [&](const Seen& s) {
    // The report of the tool call gets an empty answer and is not counted, so calls numbers only
    // the requests that wait for the answers.
    if (s.target == "/hook/tool") return HttpAnswer("200 OK", "{}");
    ++calls;
    if (calls == 1) return HttpAnswer("200 OK", R"({"retry":true})");
    return HttpAnswer("200 OK", R"({"answers":{"Which?":"B"}})");
  });
  std::string in =
      R"({"session_id":"s1","hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Which?"}],"b":1}})";
  std::string out = RunVerb({"tool"}, in);
  // The updated input is the original tool_input with the answers added. Its keys come out sorted
  // (answers, b, questions) although the event had questions first.
  EXPECT_EQ(out,
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedInput":{"answers":{"Which?":"B"},"b":1,"questions":[{"question":"Which?"}]}}}})"
            "\n");
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].body.find(R"("tool_input":{"questions")"), std::string::npos);
  EXPECT_EQ(seen[1].body.find("resume"), std::string::npos);
  // The three requests are the tool report, the first wait and the wait after the retry; only the
  // last one carries resume.
  EXPECT_NE(seen[2].body.find(R"("resume":true)"), std::string::npos);
  // Answered already: nothing more.
  std::string answered =
      R"({"session_id":"s1","hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"answers":{}}})";
  EXPECT_EQ(RunVerb({"tool"}, answered), "");
}

TEST_F(HookTest, EveryVerbIsSilentWithoutTheDaemon) {
  // One record serves all the verbs. Its cwd is empty and it has no workspacePaths, so neither
  // kind of session-start has a folder to print a style for.
  std::string in = R"({"session_id":"s","transcript_path":"/t","cwd":"","hook_event_name":"PreToolUse","tool_name":"Bash","conversationId":"c","notification_type":"permission_prompt"})";
  for (const auto& args : std::vector<std::vector<std::string>>{{"stop"},
                                                                  {"tool"},
                                                                  {"notification"},
                                                                  {"session-end"},
                                                                  {"session-start"},
                                                                  {"stop", "--harness", "antigravity"},
                                                                  {"session-start", "--harness", "antigravity"}})
    EXPECT_EQ(RunVerb(args, in), "") << args[0];
  // The exception: this verb answers without a daemon, even for input that is not JSON.
  EXPECT_EQ(RunVerb({"pre-tool-use", "--harness", "antigravity"}, "junk"), "{\"decision\":\"ask\"}\n");
}

// A subagent's hooks report nothing, whether its record names the parent
// or only the subagent records of its brain folder do.
TEST_F(HookTest, AntigravitySubagentsReportNothing) {
  StartDaemon();
  antigravity::agytest::Brain b;
  const std::string parent = antigravity::agytest::NewID(), child = antigravity::agytest::NewID();
  // Records the child under its parent. The last two cases rely on this, since their events name
  // no parent.
  b.Record(parent, child, 3);
  const struct {
    std::string name, record;
    std::size_t reports;
  } cases[] = {
      {"the parent", base::Sprintf(R"({"conversationId":"%s","transcriptPath":"%s"})", parent, b.transcript(parent)), 1},
      {"named by its record",
       base::Sprintf(R"({"conversationId":"%s","parentConversationId":"%s"})", child, parent), 0},
      {"its own id as parent", base::Sprintf(R"({"conversationId":"%s","parentConversationId":"%s"})", parent, parent),
       1},
      {"found by its transcript", base::Sprintf(R"({"conversationId":"%s","transcriptPath":"%s"})", child, b.transcript(child)),
       0},
      {"found by its artifact folder",
       base::Sprintf(R"({"conversationId":"%s","artifactDirectoryPath":"%s/%s"})", child, b.brain(), child), 0},
  };
  // The server keeps every request it has seen, so the growth since the previous case is what one
  // run sent.
  std::size_t before = 0;
  for (const auto& c : cases) {
    // Even the runs that report print nothing: no record has workspacePaths, so there is no folder
    // to resolve a style for.
    EXPECT_EQ(RunVerb({"session-start", "--harness", "antigravity"}, c.record), "") << c.name;
    std::size_t now = Requests().size();
    EXPECT_EQ(now - before, c.reports) << c.name;
    before = now;
  }
}

}  // namespace
}  // namespace pellora::hook
