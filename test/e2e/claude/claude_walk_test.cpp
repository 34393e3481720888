// What the real CLI writes, read by the walkthrough's session gatherer: the
// files its Edit and Write tools changed in a git project, through the
// harness set's parser and line test, with the request that began it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brief/claude.h"
#include "catchup/claudemodel.h"
#include "catchup/fakegh_testing.h"
#include "catchup/runner.h"
#include "harnesses/harnesses.h"
#include "walk/gather.h"
#include "walk/plan.h"
#include "walk/plan_testing.h"
#include "walk/walk_testing.h"
#include "e2e/claude/claude_harness.h"

namespace pellora::e2e::claude {
namespace {

using walk::testing::walkGit;

TEST_F(ClaudeTest, TheSessionGathererReadsTheCLIsEditsFromItsTranscript) {
  StartDaemon();
  const std::string project = cli->Project();
  std::ofstream(project + "/a.go") << "package a\n\nfunc A() int {\n\treturn 1\n}\n";
  std::ofstream(project + "/b.go") << "package a\n\nfunc B() int {\n\treturn 2\n}\n";
  walkGit(project, {"init", "-q"});
  walkGit(project, {"add", "-A"});
  walkGit(project, {"commit", "-q", "-m", "start"});
  // The transcript's times are whole milliseconds; the start is a little
  // before the run.
  const base::Time since = base::Time::Now().Add(-std::chrono::seconds(2));
  // Changed on disk, but not by the session.
  std::ofstream(project + "/b.go") << "package a\n";

  model.Script({
      ModelTurn::ToolUse("Read", R"({"file_path":")" + project + R"(/a.go"})"),
      ModelTurn::ToolUse("Edit", R"({"file_path":")" + project +
                                     R"(/a.go","old_string":"\treturn 1\n","new_string":"\treturn 10\n"})"),
      ModelTurn::ToolUse("Write", R"({"file_path":")" + project + R"(/c.go","content":"package a\n\nfunc C() {}\n"})"),
      ModelTurn::Text("A returns 10 now, and C is new."),
  });
  CLIResult r = cli->Run({"-p", "Make A return ten and add C", "--allowedTools", "Read,Edit,Write"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  ASSERT_EQ(ReadAll(project + "/a.go"), "package a\n\nfunc A() int {\n\treturn 10\n}\n") << "the CLI did not edit";
  ASSERT_TRUE(std::filesystem::exists(project + "/c.go"));
  auto stops = cli->HookPayloads("Stop");
  ASSERT_EQ(stops.size(), 1u);
  const std::string transcript = stops[0].value("transcript_path", "");
  ASSERT_TRUE(std::filesystem::exists(transcript)) << transcript;

  walk::Gatherer g;
  g.Run = catchup::ExecRunner;
  g.Harnesses = std::shared_ptr<const harness::Set>(&harnesses::Standard(), [](const harness::Set*) {});
  const walk::Subject subject{.Kind = "session", .Dir = project, .Path = transcript, .Since = since,
                              .Name = "what the session changed"};
  walk::Material m = g.Gather(base::Context::Background(), subject, walk::Budget{}, nullptr);
  EXPECT_TRUE(m.Missing.empty());
  ASSERT_EQ(m.Units.size(), 2u);
  EXPECT_EQ(m.Units[0]->Path, "a.go");
  EXPECT_EQ(m.Units[0]->Status, "modified");
  EXPECT_EQ(m.Units[0]->Add, 1);
  EXPECT_EQ(m.Units[0]->Del, 1);
  EXPECT_EQ(m.Units[1]->Path, "c.go");
  EXPECT_EQ(m.Units[1]->Status, "new file");
  EXPECT_EQ(m.Units[1]->Add, 3);
  ASSERT_FALSE(m.Facts.empty());
  EXPECT_EQ(m.Facts[0].Text, "The session was asked: Make A return ten and add C");
  EXPECT_EQ(m.Title, "What the session changed");

  // Edits made before the start do not count: with a start after the run
  // the whole working tree's diff shows, b.go among it.
  walk::Subject later = subject;
  later.Since = base::Time::Now().Add(std::chrono::seconds(5));
  m = g.Gather(base::Context::Background(), later, walk::Budget{}, nullptr);
  std::vector<std::string> paths;
  for (const auto& u : m.Units) paths.push_back(u->Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.go", "b.go"}));
}

// The planner's outline through the real CLI, streamed by the API in
// pieces: the gist is said while the rest of the reply is still to come.
TEST_F(ClaudeTest, TheGistReachesThePlannerWhileTheOutlineStreams) {
  const std::string phrase = "about to walk Tavi through some code";
  model.StreamByPrompt(phrase,
                       {R"({"gist":"It retries an upload when the network drops.")", R"(,"chapters":[)", R"(],"map":""})"},
                       std::chrono::milliseconds(200));
  const std::string root = std::filesystem::path(home.Home()).parent_path().string();
  std::filesystem::create_directories(root + "/walk-scratch");
  using catchup::testing::ScopedSetenv;
  ScopedSetenv homeEnv("HOME", home.Home()), url("ANTHROPIC_BASE_URL", model.URL()),
      key("ANTHROPIC_API_KEY", "dummy"), updater("DISABLE_AUTOUPDATER", "1"),
      traffic("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"), search("ENABLE_TOOL_SEARCH", "false"),
      scratch("CLAUDE_CODE_TMPDIR", root + "/walk-scratch");
  auto cmd = std::make_shared<brief::ClaudeCLI>();
  cmd->Binary = ClaudeCLI::Binary();
  cmd->Dir = cli->Project();
  walk::Planner planner;
  planner.Model = std::make_shared<catchup::ClaudeModel>(cmd);
  std::vector<std::string> logs;
  planner.Logf = base::LogFunc([&](std::string_view line) { logs.emplace_back(line); });

  bool gistWhileStreaming = false;
  std::string gist;
  auto tour = planner.Plan(base::Context::Background(), walk::testing::PullRequestMaterial(), walk::Budget{180},
                           [&](const walk::Beat& beat) {
                             if (beat.Kind != "gist") return;
                             gist = beat.Say;
                             gistWhileStreaming = !model.StreamEnded(phrase);
                             model.Release();
                           });
  ASSERT_NE(tour, nullptr);
  EXPECT_EQ(gist, "It retries an upload when the network drops.") << ::testing::PrintToString(logs);
  EXPECT_TRUE(gistWhileStreaming) << "the gist came only after the outline reply ended";
  EXPECT_TRUE(model.StreamEnded(phrase));
}

}  // namespace
}  // namespace pellora::e2e::claude
