/*
 * Gatherer::Gather is run here on pull-request subjects against a fake gh, and the Material it
 * returns is checked: title, stats, units, facts and what is missing. viewJSON builds the answer
 * to `gh pr view` and kGhDiff is the answer to `gh pr diff`; a test overrides just the view
 * members it is about. The fake keeps its answers between calls, so within a test the order of
 * Answer and Fail decides what the next Gather sees. The last test adds a real git clone, whose
 * own diff is then expected in place of gh's.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "json/record.h"
#include "walk/gather.h"
#include "walk/source.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using catchup::testing::FakeGh;
using catchup::testing::ScopedSetenv;
using testing::RecordingRunner;
using testing::WalkTempDir;

// Dates of the current year are phrased without a year ("Jan 2"), older ones with it ("Mar 4
// 2001"). The fixtures therefore need a date that stays in the current year whenever the tests
// run.
std::string thisYear() { return std::to_string(base::Time::Now().Local().Year()); }

// A pull-request view as gh prints it, with `extra` members merged in.
std::string viewJSON(json::Value extra = json::Value::object()) {
  // The quotes in the title show up escaped in the first fact, and the heading, checkbox and bold
  // marks in the body must be gone from the description fact: "Why Retries help".
  json::Value v = {{"number", 12},
                   {"title", "Add \"retry\" to the client"},
                   {"body", "## Why\n\n- [ ] **Retries** help"},
                   {"state", "OPEN"},
                   {"isDraft", false},
                   {"url", "https://github.com/acme/widgets/pull/12"},
                   {"createdAt", thisYear() + "-01-02T12:00:00Z"},
                   {"mergedAt", nullptr},
                   {"baseRefName", "main"},
                   {"headRefName", "retry"},
                   {"baseRefOid", "aaaa"},
                   {"headRefOid", "bbbb"},
                   {"additions", 10},
                   {"deletions", 2},
                   {"author", {{"login", "ann"}}},
                   {"files", json::Value::array({{{"path", "a.go"}}, {{"path", "b.go"}}, {{"path", "c.go"}}})},
                   {"commits", json::Value::array()},
                   {"comments", json::Value::array()},
                   {"reviews", json::Value::array()}};
  // The merge is shallow: a member of `extra` replaces the whole value under its key, so passing
  // "comments" swaps out the empty array.
  for (auto& [k, val] : extra.items()) v[k] = val;
  return v.dump();
}

// The path gh.go is not among the files of viewJSON, so a unit with that path can only come from
// this diff.
const char* kGhDiff =
    "diff --git a/gh.go b/gh.go\n--- a/gh.go\n+++ b/gh.go\n@@ -1,1 +1,2 @@\n x := 1\n+func fromGh() {\n";

struct CollectedLines {
  std::vector<std::string> lines;
  // The function keeps a pointer to this object, so the object must stay in place and outlive each
  // call through the function.
  base::LogFunc Func() {
    return base::LogFunc([this](std::string_view line) { lines.emplace_back(line); });
  }
};

// A file that cannot be opened reads as "", so a comparison with the expected text fails instead
// of the test stopping here.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WalkGatherPR, ReadsViewAndDiffFromGhInTheTemporaryFolder) {
  FakeGh gh;
  WalkTempDir tmp;
  // The subject below has no Dir, and gh is then expected to run in TMPDIR; the .pwd files checked
  // further down prove it.
  ScopedSetenv tmpdir("TMPDIR", tmp.Path());
  json::Value comments = json::Value::array();
  for (int i = 1; i <= 10; ++i) {
    comments.push_back({{"author", {{"login", "c" + std::to_string(i)}}}, {"body", "note " + std::to_string(i)},
                        {"createdAt", thisYear() + "-01-03T12:00:00Z"}});
    // The blank comment lands between c3 and c4, so a wrong skip would shift Facts[17] away from
    // c4.
    if (i == 3) comments.push_back({{"author", {{"login", "blank"}}}, {"body", "  \n"}, {"createdAt", ""}});
  }
  // Only one of these two becomes a fact: an approval counts even without text, while a COMMENTED
  // review with a blank body says nothing.
  json::Value reviews = json::Value::array(
      {{{"author", {{"login", "bob"}}}, {"body", ""}, {"state", "APPROVED"}},
       {{"author", {{"login", "cat"}}}, {"body", " "}, {"state", "COMMENTED"}}});
  json::Value commits = json::Value::array();
  for (int i = 1; i <= 20; ++i) {
    // All ids share their first seven characters, so each commit is shown as 0123456 and only the
    // headline tells them apart. The empty date must come out as "an unknown date".
    commits.push_back({{"oid", "0123456789abcdef" + std::to_string(i)}, {"messageHeadline", "c" + std::to_string(i)},
                       {"committedDate", ""}});
  }
  gh.Answer("pr view", viewJSON({{"comments", comments}, {"reviews", reviews}, {"commits", commits}}));
  gh.Answer("pr diff", kGhDiff);
  CollectedLines log;
  Gatherer g;
  g.Run = catchup::ExecRunner;
  g.Logf = log.Func();
  Material m = g.Gather(base::Context::Background(), Subject{.Kind = "pr", .Repo = "acme/widgets", .Number = 12},
                        Budget{}, nullptr);

  const auto runs = gh.Runs();
  ASSERT_EQ(runs.size(), 2u);
  for (std::size_t n = 1; n <= 2; ++n) {
    const auto& args = runs[n - 1];
    // Stops the test before `args.size() - 2` could wrap around on a shorter argument list.
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "-R");
    EXPECT_EQ(args.back(), "acme/widgets");
    EXPECT_EQ(base::TrimSpace(readFile(gh.Dir() + "/runs/" + std::to_string(n) + ".pwd")), tmp.Path());
  }
  EXPECT_TRUE(m.Missing.empty());
  EXPECT_EQ(m.Title, "Add \"retry\" to the client");
  EXPECT_EQ(m.URL, "https://github.com/acme/widgets/pull/12");
  EXPECT_EQ(m.Stats, "Open since Jan 2 \u00b7 3 files \u00b7 +10 \u22122");
  // 10 additions and 2 deletions make 12, although kGhDiff adds a single line.
  EXPECT_EQ(m.Lines, 12) << "the pull request's own totals, whatever the diff holds";
  EXPECT_EQ(m.Source, nullptr);
  ASSERT_EQ(m.Units.size(), 1u);
  EXPECT_EQ(m.Units[0]->Path, "gh.go");

  std::vector<std::string> ids;
  for (const Fact& f : m.Facts) ids.push_back(f.ID);
  // The pull request, its description, the first 12 of 20 commits, the first 8 non-blank comments
  // of 10 and one review: 23 facts, so the last index is 22.
  ASSERT_EQ(ids.size(), 1u + 1u + 12u + 8u + 1u);
  EXPECT_EQ(m.Facts[0].Text,
            "Pull request #12 on acme/widgets by ann, open since jan 2: \"Add \\\"retry\\\" to the client\". open, "
            "3 files, +10 -2. Branch retry into main.");
  EXPECT_EQ(m.Facts[1].Text, "Its description: Why Retries help");
  EXPECT_EQ(m.Facts[2].ID, "c:0123456");
  EXPECT_EQ(m.Facts[2].Text, "Commit 0123456, on an unknown date: c1");
  EXPECT_EQ(m.Facts[13].Text, "Commit 0123456, on an unknown date: c12");
  EXPECT_EQ(m.Facts[14].ID, "comment:1");
  EXPECT_EQ(m.Facts[16].Text, "Comment by c3, Jan 3: note 3");
  EXPECT_EQ(m.Facts[17].Text, "Comment by c4, Jan 3: note 4") << "the blank comment is passed over";
  EXPECT_EQ(m.Facts[21].ID, "comment:8");
  // Reviews carry on the numbering of the comments: after comment:8 comes review:9.
  EXPECT_EQ(m.Facts[22].ID, "review:9");
  EXPECT_EQ(m.Facts[22].Text, "Review by bob (approved): ");
  EXPECT_TRUE(log.lines.empty());
}

TEST(WalkGatherPR, StatusPhrasesAndFailures) {
  FakeGh gh;
  Gatherer g;
  g.Run = catchup::ExecRunner;
  // Neither Repo nor Dir is set; the number alone identifies the pull request to gh.
  const Subject subject{.Kind = "pr", .Number = 12};
  auto gather = [&] { return g.Gather(base::Context::Background(), subject, Budget{}, nullptr); };

  gh.Answer("pr view", viewJSON({{"mergedAt", "2001-03-04T12:00:00Z"}, {"state", "MERGED"}}));
  Material merged = gather();
  EXPECT_TRUE(merged.Stats.starts_with("Merged Mar 4 2001 \u00b7")) << merged.Stats;
  EXPECT_NE(merged.Facts[0].Text.find("by ann, merged mar 4 2001: "), std::string::npos);
  EXPECT_NE(merged.Facts[0].Text.find(". merged, 3 files"), std::string::npos);
  // The default view has no reviews, and that absence is itself stated as the last fact.
  EXPECT_EQ(merged.Facts.back().Text, "No reviews yet.");
  EXPECT_EQ(merged.Missing, std::vector<std::string>{}) << "an empty diff is no failure";

  // Once the markup is stripped nothing is left of this body. With no commits or comments in the
  // view either, the reviews fact moves up to index 1.
  gh.Answer("pr view", viewJSON({{"state", "CLOSED"}, {"body", "# \n- [ ] "}}));
  Material closed = gather();
  EXPECT_TRUE(closed.Stats.starts_with("Closed, opened Jan 2 \u00b7")) << closed.Stats;
  EXPECT_EQ(closed.Facts[1].ID, "reviews") << "a description of only formatting makes no fact";

  gh.Answer("pr view", viewJSON({{"isDraft", true}}));
  EXPECT_TRUE(gather().Stats.starts_with("Draft, opened Jan 2")) << "draft even when open";

  // The draft view set above still answers `pr view`, so only the diff fails and the facts must
  // survive it.
  gh.Fail("pr diff", 1, "no diff");
  Material noDiff = gather();
  EXPECT_EQ(noDiff.Missing, (std::vector<std::string>{"the diff"}));
  EXPECT_FALSE(noDiff.Facts.empty());

  gh.Fail("pr view", 1, "not found");
  CollectedLines log;
  // Logf is set only now, so the single expected line belongs to the failed view and not to the
  // earlier runs.
  g.Logf = log.Func();
  Material none = gather();
  EXPECT_EQ(none.Missing, (std::vector<std::string>{"the pull request"}));
  EXPECT_TRUE(none.Facts.empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("walk: pull request 12: gh pr view 12 --json ")) << log.lines[0];
}

TEST(WalkGatherPR, ACloneWithBothEndsGivesTheLocalDiff) {
  FakeGh gh;
  WalkTempDir tmp;
  const std::string dir = tmp / "clone";
  testing::makeWalkRepo(dir, {{"app.go", "package app\n"}});
  const std::string base = base::TrimSpace(testing::walkGit(dir, {"rev-parse", "HEAD"}));
  // The changed file is already tracked, which is what lets `commit -a` pick it up without a `git
  // add`.
  testing::writeWalkFile(dir + "/app.go", "package app\n\nfunc Local() int {\n\treturn 1\n}\n");
  testing::walkGit(dir, {"commit", "-qam", "local"});
  const std::string head = base::TrimSpace(testing::walkGit(dir, {"rev-parse", "HEAD"}));
  // Both ends are real commits of the clone, so the diff can be made locally. Had kGhDiff been
  // used, the unit would be gh.go rather than app.go.
  gh.Answer("pr view", viewJSON({{"baseRefOid", base}, {"headRefOid", head}}));
  gh.Answer("pr diff", kGhDiff);

  Gatherer g;
  g.Run = catchup::ExecRunner;
  Material m = g.Gather(base::Context::Background(), Subject{.Kind = "pr", .Dir = dir, .Number = 12}, Budget{},
                        nullptr);
  ASSERT_EQ(m.Units.size(), 1u);
  EXPECT_EQ(m.Units[0]->Path, "app.go");
  EXPECT_EQ(m.Units[0]->Defs, (std::vector<std::string>{"Local"}));
  ASSERT_NE(m.Source, nullptr);
  EXPECT_EQ(m.Source->Rev, head);
  for (const auto& args : gh.Runs()) EXPECT_NE(args.back(), "-R") << "no repository, no -R";

  // A head id shaped like an option never reaches git.
  RecordingRunner runs;
  // From here on commands go through the recording runner, which lets the test count the calls to
  // git.
  g.Run = runs.Runner();
  gh.Answer("pr view", viewJSON({{"baseRefOid", "--output=x"}, {"headRefOid", "--output=x"}}));
  Material odd = g.Gather(base::Context::Background(), Subject{.Kind = "pr", .Dir = dir, .Number = 12}, Budget{},
                          nullptr);
  EXPECT_EQ(runs.Count("git"), 0);
  EXPECT_EQ(odd.Source, nullptr);
  EXPECT_EQ(odd.Units.at(0)->Path, "gh.go");
  // git diff reads --output=x as the name of a file to write, so a file x in the clone would mean
  // the id had been taken for an option.
  EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
}

}  // namespace
}  // namespace pellora::walk
