// A transcript the real Claude Code CLI wrote, read back as a briefing's
// turn: the task list it kept and the command it wrote out for the user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/claude/claude_harness.h"
#include "evidence/evidence.h"
#include "harnesses/harnesses.h"

namespace pellora::e2e::claude {
namespace {

TEST_F(ClaudeTest, ATurnTheCLIWroteGivesItsTasksAndCommand) {
  StartDaemon();
  model.Script({ModelTurn::ToolUse("TodoWrite", R"({"todos":[
                   {"content":"Read the tests","status":"completed","activeForm":"Reading the tests"},
                   {"content":"Run the tests","status":"in_progress","activeForm":"Running the tests"},
                   {"content":"Report","status":"pending","activeForm":"Reporting"}]})"),
                ModelTurn::ToolUse("Bash", R"({"command":"echo 3 passed","description":"Run the tests"})"),
                ModelTurn::Text("All 3 pass. To run them yourself:\n\n```bash\n$ npm test\n```")});
  CLIResult r = cli->Run({"-p", "Run the tests", "--allowedTools", "Bash,TodoWrite"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  ASSERT_TRUE(tap->WaitFor("/hook/stop"));

  std::string transcript;
  for (const auto& f : std::filesystem::directory_iterator(cli->TranscriptDir())) {
    if (f.path().extension() == ".jsonl") transcript = f.path().string();
  }
  ASSERT_FALSE(transcript.empty());
  auto turn = evidence::readTurn(harnesses::Standard().ParserFor(transcript), transcript, "",
                                 base::Time::Now());
  ASSERT_TRUE(turn);
  auto tasks = evidence::Builder{}.tasks(*turn);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[1].Text, "Run the tests");
  EXPECT_EQ(tasks[1].Status, "in_progress");
  auto command = evidence::snippetIn(*turn);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->Source, "npm test");
  EXPECT_EQ(command->Lang, "shell");
  EXPECT_EQ(daemon.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e::claude
