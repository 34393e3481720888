#include "walk/gather.h"

#include <gtest/gtest.h>

#include <mutex>

#include "walk/source.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using testing::RecordingRunner;
using testing::WalkTempDir;
using testing::makeWalkRepo;
using testing::walkGit;
using testing::writeWalkFile;

struct CollectedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  base::LogFunc Func() {
    return base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
};

// A material of units with one role each and snippets of the given sizes,
// each snippet in the unit named by its index.
Material trimFixture(const std::vector<std::string>& roles, const std::vector<std::pair<int, int>>& unitAndRows) {
  Material m;
  m.Subject.Name = "the branch topic";
  for (std::size_t i = 0; i < roles.size(); ++i) {
    m.Units.push_back(std::make_shared<Unit>(Unit{.ID = "f" + std::to_string(i + 1), .Role = roles[i]}));
  }
  for (const auto& [unit, rows] : unitAndRows) {
    auto s = std::make_shared<Snippet>();
    s->ID = "x" + std::to_string(m.Snippets.size() + 1);
    s->Unit = "f" + std::to_string(unit + 1);
    s->Rows.resize(static_cast<std::size_t>(rows), Row{'+', 0, 1, "x"});
    s->code = rows;
    m.Snippets.push_back(s);
  }
  return m;
}

std::vector<std::string> ids(const Material& m) {
  std::vector<std::string> out;
  for (const auto& s : m.Snippets) out.push_back(s->ID);
  return out;
}

TEST(WalkGatherTrim, ThirteenWindowsOfNinetyKeepTwelve) {
  CollectedLog log;
  Gatherer g;
  g.Logf = log.Func();
  std::vector<std::string> roles(13, "source");
  std::vector<std::pair<int, int>> sizes;
  for (int i = 0; i < 13; ++i) sizes.push_back({i, 90});
  Material m = trimFixture(roles, sizes);
  g.trimForModel(m);
  EXPECT_EQ(m.Snippets.size(), 12u);
  EXPECT_EQ(m.Units.size(), 13u) << "units are never trimmed";
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "walk: the branch topic: 12 of 13 snippets fit the planner (1080 of 1170 lines)");
}

TEST(WalkGatherTrim, BudgetEdgeAndTwoPasses) {
  CollectedLog log;
  Gatherer g;
  g.Logf = log.Func();

  Material exact = trimFixture({"source", "source"}, {{0, 600}, {1, 500}});
  g.trimForModel(exact);
  EXPECT_EQ(exact.Snippets.size(), 2u);
  EXPECT_TRUE(log.lines.empty()) << "1100 rows fit without a word";
  Material over = trimFixture({"source", "source"}, {{0, 600}, {1, 501}});
  g.trimForModel(over);
  EXPECT_EQ(ids(over), (std::vector<std::string>{"x1"}));
  log.lines.clear();

  // 501 does not fit after 600, 400 still does; the kept ones keep their order.
  Material skip = trimFixture({"source", "source", "source"}, {{0, 600}, {1, 501}, {2, 400}});
  g.trimForModel(skip);
  EXPECT_EQ(ids(skip), (std::vector<std::string>{"x1", "x3"}));
  EXPECT_EQ(log.lines.at(0), "walk: the branch topic: 2 of 3 snippets fit the planner (1000 of 1501 lines)");

  // Every unit gets its best snippet before any gets a second: the test
  // file's one is taken before the source file's second.
  Material spread = trimFixture({"source", "test"}, {{0, 500}, {0, 400}, {1, 300}});
  g.trimForModel(spread);
  EXPECT_EQ(ids(spread), (std::vector<std::string>{"x1", "x3"}));

  // Richer code first within a rank; docs rank with source; config after other.
  Material ranks = trimFixture({"config", "other", "docs", "source"}, {{0, 400}, {1, 400}, {2, 300}, {3, 350}});
  ranks.Snippets[3]->code = 10;
  g.trimForModel(ranks);
  EXPECT_EQ(ids(ranks), (std::vector<std::string>{"x2", "x3", "x4"}));
}

TEST(WalkGather, ReportsEachKindsStepFirst) {
  RecordingRunner runs([](const base::Context&, const std::string&, const std::string&,
                          const std::vector<std::string>&) { return catchup::Output{"", base::Error("no")}; });
  Gatherer g;
  g.Run = runs.Runner();
  struct Case {
    Subject s;
    std::vector<std::string> steps;
  } cases[] = {
      {{.Kind = "pr"}, {"Reading the pull request"}},
      {{.Kind = "file", .Path = "internal/auth/"}, {"Reading auth"}},
      // The flow gatherer reports its search, which found nothing here.
      {{.Kind = "flow", .Question = "billing"}, {"Searching the code for billing", "Found 0 files that mention it"}},
      {{.Kind = "repo", .Name = "widgets"}, {"Reading the layout of widgets"}},
      {{.Kind = "branch", .Branch = "topic"}, {"Reading the branch"}},
      {{.Kind = "symbol", .Symbol = "Run"}, {"Finding Run and its callers"}},
      {{.Kind = "session"}, {"Reading what the session changed"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> steps;
    Material m = g.Gather(base::Context::Background(), c.s, Budget{}, [&](const std::string& s) { steps.push_back(s); });
    EXPECT_EQ(steps, c.steps) << c.s.Kind.value;
    EXPECT_EQ(m.Subject.Kind, c.s.Kind);
  }
  std::vector<std::string> steps;
  Material other = g.Gather(base::Context::Background(), Subject{.Kind = "poem"}, Budget{},
                            [&](const std::string& s) { steps.push_back(s); });
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(other.Units.empty());
  Material silent = g.Gather(base::Context::Background(), Subject{.Kind = "branch", .Branch = "x"}, Budget{}, nullptr);
  EXPECT_EQ(silent.Missing, (std::vector<std::string>{"where the branch started"}));
  EXPECT_GT(silent.Elapsed.count(), 0);
}

// A clone of a bare origin whose main has one commit, with a branch
// "topic" of `commits` commits.
std::string branchRepo(const WalkTempDir& tmp, int commits) {
  const std::string origin = tmp / "origin.git";
  walkGit(tmp.Path(), {"init", "-q", "--bare", origin});
  const std::string work = tmp / "work";
  makeWalkRepo(work, {{"app.go", "package app\n\nfunc Old() int {\n\treturn 1\n}\n\n// a\n// b\n// c\n// d\n// e\n// f\n"}});
  walkGit(work, {"remote", "add", "origin", origin});
  walkGit(work, {"push", "-q", "origin", "main"});
  walkGit(tmp.Path(), {"clone", "-q", origin, "clone"});
  const std::string clone = tmp / "clone";
  walkGit(clone, {"checkout", "-q", "-b", "topic"});
  for (int i = 1; i <= commits; ++i) {
    if (i <= 2) {
      writeWalkFile(clone + "/notes" + std::to_string(i) + ".go", "package app\n// " + std::to_string(i) + "\n");
      walkGit(clone, {"add", "-A"});
    }
    walkGit(clone, {"commit", "-q", "--allow-empty", "-m", "step " + std::to_string(i)});
  }
  return clone;
}

TEST(WalkGatherBranch, MeasuresFromOriginsDefault) {
  WalkTempDir tmp;
  const std::string clone = branchRepo(tmp, 0);
  std::string body = "package app\n\n";
  for (int i = 0; i < 38; ++i) body += "var v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  writeWalkFile(clone + "/new.go", body);
  walkGit(clone, {"rm", "-q", "app.go"});
  walkGit(clone, {"add", "-A"});
  walkGit(clone, {"commit", "-q", "-m", "one"});
  walkGit(clone, {"commit", "-q", "--allow-empty", "-m", "two"});
  walkGit(clone, {"commit", "-q", "--allow-empty", "-m", "three"});

  Gatherer g;
  g.Run = catchup::ExecRunner;
  Material m = g.Gather(base::Context::Background(), Subject{.Kind = "branch", .Dir = clone, .Branch = "topic"}, Budget{},
                        nullptr);
  EXPECT_TRUE(m.Missing.empty());
  EXPECT_EQ(m.Title, "The branch topic");
  ASSERT_EQ(m.Units.size(), 2u);
  EXPECT_EQ(m.Stats, "3 commits ahead of origin/main \u00b7 2 files \u00b7 +40 \u221212");
  EXPECT_EQ(m.Lines, 52);
  EXPECT_EQ(m.Units[0]->Status, "deleted");
  ASSERT_EQ(m.Groups.size(), 1u);
  EXPECT_EQ(m.Groups[0]->Name, "top level");
  EXPECT_EQ(m.Groups[0]->Units, (std::vector<std::string>{"f1", "f2"}));
  ASSERT_EQ(m.Facts.size(), 3u);
  EXPECT_TRUE(m.Facts[0].ID.starts_with("c:"));
  EXPECT_TRUE(m.Facts[0].Text.starts_with("Commit " + m.Facts[0].ID.substr(2) + ", ")) << m.Facts[0].Text;
  EXPECT_TRUE(m.Facts[0].Text.ends_with(": three")) << "newest first";
  ASSERT_NE(m.Source, nullptr);
  EXPECT_EQ(m.Source->Rev, "topic");
}

TEST(WalkGatherBranch, FortyCommitsGiveFifteenFacts) {
  WalkTempDir tmp;
  const std::string clone = branchRepo(tmp, 40);
  Gatherer g;
  g.Run = catchup::ExecRunner;
  Material m = g.Gather(base::Context::Background(), Subject{.Kind = "branch", .Dir = clone, .Branch = "topic"}, Budget{},
                        nullptr);
  ASSERT_EQ(m.Facts.size(), 15u);
  EXPECT_TRUE(m.Facts[0].Text.ends_with(": step 40"));
  EXPECT_TRUE(m.Facts[14].Text.ends_with(": step 26"));
  EXPECT_TRUE(m.Stats.starts_with("15 commits ahead of origin/main \u00b7 2 files")) << m.Stats;
}

TEST(WalkGatherBranch, DefaultBranchWithoutOriginAndOptionShapedNames) {
  WalkTempDir tmp;
  const std::string dir = tmp / "repo";
  makeWalkRepo(dir, {{"a.txt", "a\n"}});
  walkGit(dir, {"branch", "-q", "-m", "main", "master"});
  RecordingRunner runs;
  Gatherer g;
  g.Run = runs.Runner();
  EXPECT_EQ(g.defaultBranch(base::Context::Background(), dir), "master");
  walkGit(dir, {"branch", "-q", "-m", "master", "trunk"});
  EXPECT_EQ(g.defaultBranch(base::Context::Background(), dir), "HEAD");

  runs.Clear();
  Material m = g.Gather(base::Context::Background(), Subject{.Kind = "branch", .Dir = dir, .Branch = "--output=x"}, Budget{},
                        nullptr);
  EXPECT_EQ(m.Missing, (std::vector<std::string>{"where the branch started"}));
  EXPECT_EQ(runs.Count("git merge-base"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
}

TEST(WalkGatherBranch, MalformedCommitDateIsSpokenAsUnknown) {
  Gatherer g;
  g.Run = [](const base::Context&, const std::string&, const std::string&, const std::vector<std::string>& args) {
    if (args[0] == "symbolic-ref") return catchup::Output{"origin/main\n", std::nullopt};
    if (args[0] == "merge-base") return catchup::Output{"abc123\n", std::nullopt};
    if (args[0] == "log") return catchup::Output{"abc1234\tyesterday\tFix it\nbroken line\n", std::nullopt};
    return catchup::Output{"", base::Error("diff failed")};
  };
  Material m = g.Gather(base::Context::Background(), Subject{.Kind = "branch", .Dir = "/x", .Branch = "topic"}, Budget{},
                        nullptr);
  ASSERT_EQ(m.Facts.size(), 1u);
  EXPECT_EQ(m.Facts[0].ID, "c:abc1234");
  EXPECT_EQ(m.Facts[0].Text, "Commit abc1234, on an unknown date: Fix it");
  EXPECT_EQ(m.Stats, "1 commit ahead of origin/main \u00b7 0 files \u00b7 +0 \u22120");
  EXPECT_EQ(m.Lines, 0);
}

}  // namespace
}  // namespace pellora::walk
