// The real Claude Code CLI against a real daemon: its hooks reach the
// daemon as the agent link expects, its transcript reaches the turn road,
// and its MCP registration names pellora's server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/claude/claude_harness.h"

namespace pellora::e2e::claude {
namespace {

using nlohmann::json;
using testing::HasSubstr;

// The value of `key` in an environment listing ("KEY=value" lines).
std::string envValue(const std::vector<std::string>& env, const std::string& key) {
  for (const auto& line : env) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

// The file's contents once they hold `text`, or as they are at kPatience.
std::string fileOnceItHolds(const std::string& path, const std::string& text) {
  std::string now = ReadAll(path);
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       now.find(text) == std::string::npos && std::chrono::steady_clock::now() < until; now = ReadAll(path)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return now;
}

std::string lastUserText(const json& request) {
  std::string text;
  for (const auto& m : request.value("messages", json::array())) {
    if (m.value("role", "") == "user") text = m["content"].dump();
  }
  return text;
}

// The CLI's health check starts `pellora mcp` and completes its handshake.
TEST_F(ClaudeTest, MCPListShowsPellorasServerConnected) {
  StartDaemon();
  CLIResult r = cli->Run({"mcp", "list"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string("pellora: ") + ProgramUnderTest() + " mcp - \u2714 Connected")) << r.out;
}

// A turn that ends with a text: the Stop hook posts to the daemon, which
// reads the answer from the CLI's own transcript and briefs it (kept, as
// no app is connected).
TEST_F(ClaudeTest, ATextTurnsStopHookReachesTheTurnRoad) {
  std::ofstream(fakeModel + "/out") << "The linter found nothing to fix in web.\n";
  StartDaemon();
  model.Script({ModelTurn::Text("Lint is clean: there was nothing to fix in the web project.")});
  CLIResult r = cli->Run({"-p", "Run the linter"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Lint is clean"));
  ASSERT_FALSE(model.Turns().empty());
  EXPECT_THAT(lastUserText(model.Turns()[0]), HasSubstr("Run the linter"));

  auto stops = cli->HookPayloads("Stop");
  ASSERT_EQ(stops.size(), 1u);
  const json& stop = stops[0];
  EXPECT_EQ(stop.value("hook_event_name", ""), "Stop");
  EXPECT_EQ(stop.value("cwd", ""), cli->Project());
  EXPECT_EQ(stop.value("stop_hook_active", true), false);
  std::string session = stop.value("session_id", "");
  std::string transcript = stop.value("transcript_path", "");
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(transcript, cli->TranscriptDir() + "/" + session + ".jsonl");
  EXPECT_TRUE(std::filesystem::exists(transcript));

  auto posted = tap->WaitFor("/hook/stop");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  json request = json::parse(posted->body, nullptr, false);
  EXPECT_EQ(request.value("session_id", ""), session);
  EXPECT_EQ(request.value("transcript_path", ""), transcript);
  EXPECT_FALSE(request.contains("harness"));

  daemon.WaitForLog("answer from web (web), ");
  daemon.WaitForLog("briefing from web: retaining, no client connected");
  // The backlog is written just after that line.
  EXPECT_THAT(fileOnceItHolds(home.State() + "/backlog.json", "The linter found nothing to fix in web."),
              HasSubstr("The linter found nothing to fix in web."));
  EXPECT_EQ(daemon.Stop().code, 0);
}

// The session start: the hook tells the daemon of the session, and the
// answer style it prints reaches the model as context.
TEST_F(ClaudeTest, TheSessionStartHookReachesTheDaemonAndItsStyleTheModel) {
  StartDaemon();
  model.Script({ModelTurn::Text("Nothing to do here, the project is in order.")});
  CLIResult r = cli->Run({"-p", "Look around"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;

  auto starts = cli->HookPayloads("SessionStart");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].value("source", ""), "startup");
  std::string session = starts[0].value("session_id", "");
  ASSERT_FALSE(session.empty());

  auto posted = tap->WaitFor("/hook/session-start");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  json request = json::parse(posted->body, nullptr, false);
  EXPECT_EQ(request.value("session_id", ""), session);
  EXPECT_EQ(request.value("cwd", ""), cli->Project());
  EXPECT_EQ(request.value("source", ""), "startup");
  EXPECT_EQ(request.value("transcript_path", ""), cli->TranscriptDir() + "/" + session + ".jsonl");

  // The daemon registers the session under the CLI's own process.
  std::string pid = envValue(cli->HookEnvironment("SessionStart"), "CLAUDE_PID");
  ASSERT_FALSE(pid.empty());
  daemon.WaitForLog("session " + session.substr(0, 8) + " started (claude web, source startup) in process " + pid);

  ASSERT_FALSE(model.Turns().empty());
  std::string first = model.Turns()[0].dump();
  EXPECT_THAT(first, HasSubstr("SessionStart hook additional context: "));
  EXPECT_THAT(first, HasSubstr("End every turn with something worth hearing"));
  EXPECT_EQ(daemon.Stop().code, 0);
}

// A scripted Bash use runs in the project, and the tool hooks tell the
// daemon before and after it.
TEST_F(ClaudeTest, ABashToolUseRunsAndItsToolHooksReachTheDaemon) {
  StartDaemon();
  model.Script({ModelTurn::ToolUse("Bash", R"({"command":"echo made > made.txt","description":"Write a file"})"),
                ModelTurn::Text("I wrote the file made.txt in the project folder.")});
  CLIResult r = cli->Run({"-p", "Write a file", "--allowedTools", "Bash"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(cli->Project() + "/made.txt"), "made\n");
  ASSERT_EQ(model.Turns().size(), 2u);
  EXPECT_THAT(model.Turns()[1].dump(), HasSubstr("tool_result"));

  std::vector<std::string> events;
  for (const auto& t : tap->Requests("/hook/tool")) {
    json body = json::parse(t.body, nullptr, false);
    if (body.value("tool_name", "") == "Bash") events.push_back(body.value("event", ""));
  }
  EXPECT_THAT(events, testing::IsSupersetOf({"PreToolUse", "PostToolUse"}));
  EXPECT_EQ(daemon.Stop().code, 0);
}

// A stop from the app during a turn of several Bash steps: the command that
// runs when it comes is ended, the next step is refused by the PreToolUse
// hook, and the turn ends there without a Stop hook.
TEST_F(ClaudeTest, AnInterruptDeniesTheNextBashStepAndEndsTheTurn) {
  StartDaemon();
  // The first step waits for the test's go-ahead, which always comes: the
  // interrupt ends it, or the test's last word does. Its own bound (five
  // minutes) is only for a test that died.
  model.Script({ModelTurn::ToolUse("Bash", R"({"command":"touch started; i=0; while [ ! -f go ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done; echo one","description":"Wait"})"),
                ModelTurn::ToolUse("Bash", R"({"command":"echo two > two.txt","description":"Write a file"})"),
                ModelTurn::Text("Both steps are done.")});
  // How long the CLI may take is the machine's business: on a busy one its
  // start alone can take most of a minute. The waits below count from what
  // the CLI has done, not from when it was started.
  const base::Duration runLimit = std::chrono::seconds(300);
  CLIResult r;
  std::atomic<bool> ran{false};
  std::thread run([&] {
    r = cli->Run({"-p", "Do the two steps", "--allowedTools", "Bash"}, runLimit);
    ran = true;
  });

  // The first step is running once its file is there and its PreToolUse
  // hook has been answered.
  std::string session;
  for (; !ran && session.empty(); std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    if (!std::filesystem::exists(cli->Project() + "/started")) continue;
    auto pre = cli->HookPayloads("PreToolUse");
    if (!pre.empty()) session = pre[0].value("session_id", "");
  }
  bool stopped = false, ended = false;
  json last;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !session.empty() && !stopped && !ran && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    net::Request post{.method = "POST", .url = "http://unix/interrupt", .body = json{{"session", session}}.dump()};
    auto answer = daemon.Local().Do(base::Context::Background(), post);
    if (!answer || answer->status_code != 200) continue;
    last = json::parse(answer->body, nullptr, false);
    stopped = last.value("ok", false);
    ended = last.value("ended", false);
  }
  std::ofstream(cli->Project() + "/go") << "";
  run.join();
  ASSERT_FALSE(session.empty()) << "the first step never ran\n" << r.out << r.err;
  ASSERT_TRUE(stopped) << "the daemon never took the interrupt: " << last.dump() << "\n" << ReadAll(home.Log());
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_TRUE(ended) << "the waiting command was not ended";

  EXPECT_FALSE(std::filesystem::exists(cli->Project() + "/two.txt"));
  std::string transcript = ReadAll(cli->TranscriptDir() + "/" + session + ".jsonl");
  EXPECT_THAT(transcript, HasSubstr("PreToolUse:Bash hook error: Stopped from Pellora")) << transcript;
  EXPECT_TRUE(cli->HookPayloads("Stop").empty());
  EXPECT_TRUE(tap->Requests("/hook/stop").empty());
  daemon.WaitForLog("interrupt: told " + session.substr(0, 8) + " its turn was stopped, after its Bash failed");
  daemon.WaitForLog("interrupt: stopped " + session.substr(0, 8) + " at its PreToolUse of Bash");
  EXPECT_EQ(daemon.Stop().code, 0);
}

// send_file through the CLI's MCP connection: the file reaches the daemon
// as an upload, the tool's answer names it, and the relay attached under
// the same process the hooks name.
TEST_F(ClaudeTest, SendFileSendsANoteAndTheRelayAttachesUnderTheHooksProcess) {
  StartDaemon();
  std::ofstream(cli->Project() + "/note.txt") << "hello";
  model.Script({ModelTurn::ToolUse("mcp__pellora__send_file", R"({"path":"note.txt"})"),
                ModelTurn::Text("I sent note.txt to your app.")});
  CLIResult r = cli->Run({"-p", "Send me the note", "--allowedTools", "mcp__pellora__send_file"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  ASSERT_EQ(model.Turns().size(), 2u) << r.out;

  std::string result;
  const json second = model.Turns()[1];
  for (const auto& m : second["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const auto& block : m["content"]) {
      if (block.value("type", "") == "tool_result") result = block.dump();
    }
  }
  EXPECT_THAT(result, HasSubstr("Sent note.txt (text/plain, 5 bytes) to the user's Pellora app; ")) << second.dump();
  EXPECT_THAT(result, HasSubstr("pellora-sent-file: ")) << result;
  EXPECT_EQ(tap->Requests("/mcp/send-file").size(), 1u);

  std::string pid = envValue(cli->HookEnvironment("SessionStart"), "CLAUDE_PID");
  ASSERT_FALSE(pid.empty());
  auto attach = tap->WaitFor("/mcp/attach");
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->status, 200);
  json body = json::parse(attach->body, nullptr, false);
  EXPECT_EQ(std::to_string(body.value("claude_pid", 0)), pid) << attach->body;
  EXPECT_EQ(body.value("session_id", ""), cli->HookPayloads("SessionStart").at(0).value("session_id", ""));
  EXPECT_EQ(daemon.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e::claude
