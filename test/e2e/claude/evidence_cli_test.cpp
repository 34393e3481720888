// Transcripts the real Claude Code CLI wrote, read back as a briefing's
// turn: the task list it kept and the command it wrote out for the user;
// the test run it made and the passage it changed.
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

TEST_F(ClaudeTest, ATurnTheCLIWroteGivesItsTestRunAndItsChange) {
  StartDaemon();
  const std::string file = cli->Project() + "/cart.py";
  nlohmann::json write = {{"file_path", file}, {"content", "def total(items):\n    return sum(items)\n"}};
  nlohmann::json edit = {{"file_path", file},
                         {"old_string", "    return sum(items)"},
                         {"new_string", "    return sum(i.price for i in items)"}};
  nlohmann::json run = {
      {"command",
       "printf '%s\\n' 'FAILED tests/test_cart.py::test_total - AssertionError' '==== 1 failed, 3 passed in 0.10s ===='"
       " && false  # as pytest prints it"},
      {"description", "Run the tests"}};
  model.Script({ModelTurn::ToolUse("Write", write.dump()), ModelTurn::ToolUse("Bash", run.dump()),
                ModelTurn::ToolUse("Edit", edit.dump()), ModelTurn::Text("One test failed; I fixed the total.")});
  CLIResult r = cli->Run({"-p", "Fix the cart", "--allowedTools", "Bash,Write,Edit"});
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
  auto tests = evidence::Builder{}.tests(*turn);
  ASSERT_TRUE(tests);
  EXPECT_EQ(tests->Runner, "pytest");
  EXPECT_TRUE(tests->Failed);
  EXPECT_EQ(tests->Summary, "1 failed, 3 passed");
  ASSERT_EQ(tests->Rows.size(), 1u);
  EXPECT_EQ(tests->Rows[0].Name, "test_total");

  auto edits = evidence::Builder{}.edits(*turn, cli->Project());
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].Path, "cart.py");
  EXPECT_TRUE(edits[0].Created);
  auto diff = evidence::diffPiece(edits);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->line, "a change to cart.py, +1 −1");
  EXPECT_EQ(diff->block("e2")["first_line"], 2);
  EXPECT_EQ(daemon.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e::claude
