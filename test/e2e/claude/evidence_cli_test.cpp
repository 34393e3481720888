// Transcripts the real Claude Code CLI wrote, read back as a briefing's
// turn: the task list it kept and the command it wrote out for the user;
// the test run it made and the passage it changed; and the real CLI as the
// daemon's model for a briefing scene's choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "e2e/claude/claude_harness.h"
#include "base/time.h"
#include "evidence/evidence.h"
#include "harnesses/harnesses.h"

namespace pellora::e2e::claude {
namespace {

// The last turn of the transcript the CLI's run wrote, read as a briefing
// reads it; nothing when there is no transcript or no turn in it.
std::optional<evidence::turn> lastTurn(const ClaudeCLI& cli) {
  // Directory order is unspecified and the last .jsonl seen wins, so this relies on a home in
  // which the CLI has written a single session.
  std::string transcript;
  for (const auto& f : std::filesystem::directory_iterator(cli.TranscriptDir())) {
    if (f.path().extension() == ".jsonl") transcript = f.path().string();
  }
  if (transcript.empty()) return std::nullopt;
  return evidence::readTurn(harnesses::Standard().ParserFor(transcript), transcript, "", base::Time::Now());
}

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
  // The CLI's exit alone does not show that its Stop hook reached the daemon; an answered request
  // on the tap does.
  ASSERT_TRUE(tap->WaitFor("/hook/stop"));

  auto turn = lastTurn(*cli);
  ASSERT_TRUE(turn);
  auto tasks = evidence::Builder{}.tasks(*turn);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[1].Text, "Run the tests");
  EXPECT_EQ(tasks[1].Status, "in_progress");
  auto command = evidence::snippetIn(*turn);
  ASSERT_TRUE(command);
  // The fenced block held "$ npm test" marked as bash: the prompt sign is dropped and the language
  // is given as shell.
  EXPECT_EQ(command->Source, "npm test");
  EXPECT_EQ(command->Lang, "shell");
  EXPECT_EQ(daemon.Stop().code, 0);
}

TEST_F(ClaudeTest, ATurnTheCLIWroteGivesItsTestRunAndItsChange) {
  StartDaemon();
  const std::string file = cli->Project() + "/cart.py";
  // Write creates the file with two lines; Edit's old_string has to match the second of them
  // exactly, or the CLI would refuse the edit. Building the inputs as JSON values leaves the
  // escaping of newlines to dump().
  nlohmann::json write = {{"file_path", file}, {"content", "def total(items):\n    return sum(items)\n"}};
  nlohmann::json edit = {{"file_path", file},
                         {"old_string", "    return sum(items)"},
                         {"new_string", "    return sum(i.price for i in items)"}};
  // printf repeats its format for each argument, so this prints two lines, and "&& false" then
  // makes the command fail as a failing test run would. The word pytest stands only in a trailing
  // shell comment, so nothing by that name runs.
  nlohmann::json run = {
      {"command",
       "printf '%s\\n' 'FAILED tests/test_cart.py::test_total - AssertionError' '==== 1 failed, 3 passed in 0.10s ===='"
       " && false  # as pytest prints it"},
      {"description", "Run the tests"}};
  model.Script({ModelTurn::ToolUse("Write", write.dump()), ModelTurn::ToolUse("Bash", run.dump()),
                ModelTurn::ToolUse("Edit", edit.dump()), ModelTurn::Text("One test failed; I fixed the total.")});
  CLIResult r = cli->Run({"-p", "Fix the cart", "--allowedTools", "Bash,Write,Edit"});
  // The failing Bash command is only a tool result for the model; the CLI itself still ends with
  // 0.
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  ASSERT_TRUE(tap->WaitFor("/hook/stop"));

  auto turn = lastTurn(*cli);
  ASSERT_TRUE(turn);
  auto tests = evidence::Builder{}.tests(*turn);
  ASSERT_TRUE(tests);
  EXPECT_EQ(tests->Runner, "pytest");
  EXPECT_TRUE(tests->Failed);
  // The "====" rules and the "in 0.10s" of the printed line are not part of the summary; below,
  // the row's name is just what follows "::" in the FAILED line.
  EXPECT_EQ(tests->Summary, "1 failed, 3 passed");
  ASSERT_EQ(tests->Rows.size(), 1u);
  EXPECT_EQ(tests->Rows[0].Name, "test_total");

  auto edits = evidence::Builder{}.edits(*turn, cli->Project());
  // Write and Edit touched the same file and come back as one entry, marked as created and with
  // its path relative to the project.
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].Path, "cart.py");
  EXPECT_TRUE(edits[0].Created);
  auto diff = evidence::diffPiece(edits);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->line, "a change to cart.py, +1 −1");
  EXPECT_EQ(diff->block("e2")["first_line"], 2);
  EXPECT_EQ(daemon.Stop().code, 0);
}

// The texts of the user messages' blocks of a request.
std::vector<std::string> userTexts(const nlohmann::json& request) {
  std::vector<std::string> out;
  for (const auto& m : request.value("messages", nlohmann::json::array())) {
    if (m.value("role", "") != "user") continue;
    const nlohmann::json& content = m["content"];
    if (content.is_string()) out.push_back(content.get<std::string>());
    // String content was taken whole above; in an array only the text blocks count, so tool
    // results and other kinds are left out.
    if (!content.is_array()) continue;
    for (const auto& block : content) {
      if (block.is_object() && block.value("type", "") == "text") out.push_back(block.value("text", ""));
    }
  }
  return out;
}

// A briefing waiting from before the start, whose open question makes the
// daemon ask its model: the real CLI brings the stub the choice's prompt
// under the route model, and the stub's buttons come back on the scene.
TEST_F(ClaudeTest, TheBriefingScenesModelCallRunsTheRealCLI) {
  const std::string text = "Tests pass. Shall I merge it now or wait?";
  std::filesystem::create_directories(home.State());
  // The stream is a temporary that closes at the end of this statement, so the whole backlog is on
  // disk before the daemon starts. The time is converted to UTC because the format writes a
  // literal Z.
  std::ofstream(home.State() + "/backlog.json")
      << R"([{"id":"u7","session_id":"x","project":"api","text":")" << text << R"(","ts":")"
      << base::Time::Now().UTC().Format("2006-01-02T15:04:05Z") << R"("}])";
  const std::string phrase = "Answer exactly as asked, with JSON only.";
  // The two pieces join into one JSON object with two options. They are set before the daemon
  // starts, since it asks the model without being prompted by the test.
  model.StreamByPrompt(phrase,
                       {R"({"show": [], "options": [{"label": "Merge now", "reply": "Merge it now."},)",
                        R"( {"label": "Wait", "reply": "Wait for the review."}]})"},
                       base::Duration{});
  // The last piece is held until a release or 30 s; releasing ahead lets every reply finish at
  // once.
  model.Release();
  const std::string scratch = std::filesystem::path(home.Home()).parent_path().string() + "/claude-tmp";
  // summarize_command names the real CLI by path, as the fake `claude` comes first on the daemon's
  // PATH. The environment points that CLI at the stub.
  StartDaemon(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "summarize": false, "route_model": )"
              R"("claude-route-test", "summarize_command": ")" + ClaudeCLI::Binary() + R"("})",
              {"ANTHROPIC_BASE_URL=" + model.URL(), "ANTHROPIC_API_KEY=dummy", "DISABLE_AUTOUPDATER=1",
               "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "ENABLE_TOOL_SEARCH=false",
               "CLAUDE_CODE_TMPDIR=" + scratch});
  // This log line comes once the model's choice is in, so the streamed requests can be read after
  // it without a race.
  ASSERT_TRUE(daemon.WaitForLog("briefing scene u7 (api): scene, chosen model, 2 answers; found [], shown []"));

  auto asked = model.Streamed();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["model"], "claude-route-test");
  // The message is evaluated only on failure, when the key exists, so the lookup adds no null
  // "thinking" to the request.
  EXPECT_FALSE(asked[0].contains("thinking")) << asked[0]["thinking"];
  // Dumping makes the search work whether the system prompt is a string or an array of blocks.
  EXPECT_THAT(asked[0]["system"].dump(), testing::HasSubstr(phrase));
  evidence::Briefing b{.ID = "u7", .Project = "api", .Text = text};
  auto q = evidence::askedIn(text, nullptr);
  ASSERT_TRUE(q);
  // The expected prompt is built by the same builder from the same briefing and question, and one
  // text block must equal it entirely.
  EXPECT_THAT(userTexts(asked[0]), testing::Contains(evidence::Builder::choosePrompt(b, {}, &*q)))
      << asked[0].dump();

  auto built = Post(daemon, "/backlog/scene", R"({"item_id":"u7"})");
  ASSERT_EQ(built.status_code, 200);
  auto out = nlohmann::json::parse(built.body, nullptr, false);
  EXPECT_EQ(out["how"], "model") << built.body << "\n" << ReadAll(home.Log());
  ASSERT_EQ(out["options"].size(), 2u) << built.body;
  EXPECT_EQ(out["options"][0]["label"], "Merge now");
  EXPECT_EQ(out["options"][0]["reply"], "Merge it now.");
  // The second option's scripted reply is checked through its "detail" field, where the first was
  // checked through "reply".
  EXPECT_EQ(out["options"][1]["detail"], "Wait for the review.");
  EXPECT_EQ(out["scene"]["root"]["id"], "decision");
  // One call came from the daemon's own start and one from the POST, so asking for the scene ran
  // the model again.
  EXPECT_EQ(model.Streamed().size(), 2u);
  EXPECT_EQ(daemon.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e::claude
