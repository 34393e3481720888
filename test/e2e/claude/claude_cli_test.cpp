// The real Claude Code CLI against a real daemon: its hooks reach the
// daemon as the agent link expects, its transcript reaches the turn road,
// and its MCP registration names pellora's server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/claude/claude_harness.h"

namespace pellora::e2e::claude {
namespace {

using nlohmann::json;
using testing::HasSubstr;

std::string lastUserText(const json& request) {
  std::string text;
  for (const auto& m : request.value("messages", json::array())) {
    if (m.value("role", "") == "user") text = m["content"].dump();
  }
  return text;
}

TEST_F(ClaudeTest, MCPListNamesPellorasServer) {
  StartDaemon();
  CLIResult r = cli->Run({"mcp", "list"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string("pellora: ") + PELLORA_BINARY + " mcp")) << r.out;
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
  EXPECT_THAT(ReadAll(home.State() + "/backlog.json"), HasSubstr("The linter found nothing to fix in web."));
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

  ASSERT_FALSE(model.Turns().empty());
  EXPECT_THAT(model.Turns()[0].dump(), HasSubstr("End every turn with something worth hearing"));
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

}  // namespace
}  // namespace pellora::e2e::claude
