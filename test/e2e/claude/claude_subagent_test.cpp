// What the real CLI writes, read by the Claude Code harness: the transcript
// and description file of a subagent that an Agent call starts, and the
// print-mode session as a past session started by a program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"
#include "claude/past.h"
#include "claude/subagent.h"
#include "e2e/claude/claude_harness.h"

namespace pellora::e2e::claude {
namespace {

namespace cc = pellora::claude;
using testing::HasSubstr;

// The Agent call runs in the foreground, so the stub's script is taken in
// order: the main agent's call, the subagent's two turns, the main's text.
TEST_F(ClaudeTest, AnAgentCallsSubagentTranscriptReadsBack) {
  StartDaemon();
  std::ofstream(cli->Project() + "/notes.md") << "The notes say hello.\n";
  model.Script({ModelTurn::ToolUse("Agent", R"({"description":"Read the notes","prompt":"Read notes.md and say what it says.","subagent_type":"general-purpose","run_in_background":false})"),
                ModelTurn::ToolUse("Read", R"({"file_path":")" + cli->Project() + R"(/notes.md"})"),
                ModelTurn::Text("The notes say hello."), ModelTurn::Text("Done: the notes say hello.")});
  CLIResult r = cli->Run({"-p", "Have a subagent read the notes", "--allowedTools", "Agent,Read"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  auto stops = cli->HookPayloads("Stop");
  ASSERT_EQ(stops.size(), 1u);
  const std::string transcript = stops[0].value("transcript_path", "");
  const std::string dir = cc::SubagentsDir(transcript);
  std::vector<std::string> agents;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".jsonl") agents.push_back(entry.path().string());
  }
  if (agents.empty()) GTEST_SKIP() << "this CLI wrote no subagent transcript under " << dir;
  ASSERT_EQ(agents.size(), 1u);
  const std::string agent = agents[0];
  EXPECT_THAT(base::Base(agent), testing::StartsWith("agent-"));

  EXPECT_EQ(cc::ReadSubagentMeta(agent).description, "Read the notes");
  EXPECT_FALSE(cc::SubagentStarted(agent).IsZero());
  auto tail = cc::ReadSubagentTail(agent);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->Ended);
  EXPECT_FALSE(tail->AwaitingTool);
  EXPECT_EQ(tail->Activity, "The notes say hello.");
  EXPECT_FALSE(tail->LastAt.IsZero());
  // Its tool call, read record by record: the activity of the Read.
  cc::SubagentScanner scanner;
  std::ifstream in(agent);
  bool sawRead = false;
  for (std::string line; std::getline(in, line);) {
    scanner.apply(line);
    if (scanner.Tail().AwaitingTool) {
      EXPECT_EQ(scanner.Tail().Activity, "Read: " + cli->Project() + "/notes.md");
      sawRead = true;
    }
  }
  EXPECT_TRUE(sawRead);
  // Ended: not listed by the watch.
  cc::SubagentWatch watch;
  EXPECT_TRUE(watch.Running(transcript, base::Time::Now()).empty());
}

TEST_F(ClaudeTest, APrintModeSessionIsAPastSessionStartedByAProgram) {
  StartDaemon();
  model.Script({ModelTurn::Text("Nothing to do.")});
  CLIResult r = cli->Run({"-p", "Is there anything to do?"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  auto past = cc::PastSessions(base::Dir(cli->TranscriptDir()), cli->Project(), 8);
  ASSERT_EQ(past.size(), 1u);
  EXPECT_TRUE(past[0].Automated);
  EXPECT_EQ(past[0].First, "Is there anything to do?");
  EXPECT_EQ(past[0].Path, cli->TranscriptDir() + "/" + past[0].ID + ".jsonl");
}

}  // namespace
}  // namespace pellora::e2e::claude
