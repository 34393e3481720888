// What the real CLI writes, read by the walkthrough's session gatherer: the
// files its Edit and Write tools changed in a git project, through the
// harness set's parser and line test, with the request that began it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catchup/runner.h"
#include "harnesses/harnesses.h"
#include "walk/gather.h"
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

}  // namespace
}  // namespace pellora::e2e::claude
