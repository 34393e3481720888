// Gathering whole snapshots of fixture repositories with the fake gh.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "catchup/gitfixture_testing.h"
#include "catchup/sessions_testing.h"
#include "catchup/snapshot.h"

namespace pellora::catchup {
namespace {

// The four listings of acme/widgets, as the fake gh gives them.
struct WidgetsGh {
  testing::FakeGh gh;
  // The two parameters are spliced into the answers, so a test can change one fact and leave the
  // rest alone. Branch thumbs is the head of both the open 21 and the merged 19. The object has to
  // live as long as the gathering, because the fake is found through the environment it sets.
  explicit WidgetsGh(const std::string& checks = "SUCCESS", const std::string& issue_updated = "2026-02-20T00:00:00Z") {
    gh.Answer("pr list --repo acme/widgets --state open",
              R"([{"number":21,"title":"Thumbnails","isDraft":false,"reviewDecision":"","headRefName":"thumbs",)"
              R"("updatedAt":"2026-02-27T10:00:00Z","url":"https://github.com/acme/widgets/pull/21","author":{"login":"ada"},)"
              R"("statusCheckRollup":[{"conclusion":")" + checks + R"(","state":"","status":"COMPLETED"}]}])");
    gh.Answer("pr list --repo acme/widgets --state merged",
              R"([{"number":20,"title":"Landed","headRefName":"20-landed","mergedAt":"2026-02-25T10:00:00Z","url":"u20"},)"
              R"({"number":19,"title":"Thumbnails v1","headRefName":"thumbs","mergedAt":"2026-02-24T10:00:00Z","url":"u19"}])");
    gh.Answer("issue list --repo acme/widgets",
              R"([{"number":12,"title":"Photos crash","url":"u12","body":"","updatedAt":")" + issue_updated + R"(",)"
              R"("createdAt":"2026-01-01T00:00:00Z","labels":[{"name":"bug"}]},)"
              R"({"number":20,"title":"Landed issue","url":"u","body":"","updatedAt":"2026-02-10T00:00:00Z","createdAt":"2026-01-01T00:00:00Z"}])");
    gh.Answer("run list", R"([{"databaseId":5,"name":"CI","conclusion":"failure","status":"completed","createdAt":"2026-02-26T10:00:00Z","url":"r5"}])");
  }
};

// acme/widgets: trunk with a few commits, branches landed (merged pull
// request, naming issue 20), thumbs (open pull request), 12-photos and 12-again (issue 12),
// a linked worktree with a change, and two stashes.
void makeWidgets(testing::Fixture& fx) {
  // The number after commit and at is an age in days, fractions allowed. It decides the branch
  // order: 12-photos (3) comes before 12-again (3.5), thumbs (4) and 20-landed (5), and side,
  // which sits on trunk's last commit (6), comes last. The stashes take the edits out of the main
  // folder, so only the linked worktree has uncommitted changes.
  fx.Sh(R"(git init -q -b trunk widgets && cd widgets && commit 10 "first" a.txt && commit 6 "second" b.txt
setorigin
git switch -q -c 20-landed && commit 5 "landed work" l.txt && git switch -q trunk
git switch -q -c thumbs && commit 4 "thumbs work" t.txt && git switch -q trunk
git switch -q -c 12-again && commit 3.5 "again" g.txt && git switch -q trunk
git switch -q -c 12-photos && commit 3 "photos" p.txt && git switch -q trunk
echo one >> a.txt && at 2 git stash push -q -m "stash one"
echo two >> b.txt && at 1 git stash push -q -m "stash two"
git worktree add -q -b side ../widgets-side
echo changed >> ../widgets-side/a.txt)");
}

// Collects the log lines. The lock is needed because steps log from tasks that run side by side;
// once Gather has returned, lines can be read without it. The object has to outlive the function
// it hands out, which holds a pointer to it.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  base::LogFunc func() {
    return base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
};

// Runs real commands but holds the clock still, so that GatheredAt and the ages of commits are the
// same on each run.
Gatherer fixtureGatherer(Logged* log = nullptr) {
  Gatherer g;
  g.Run = ExecRunner;
  g.Now = [] { return testing::FixtureNow(); };
  if (log != nullptr) g.Logf = log->func();
  return g;
}

// The names come out in alphabetical order, whichever step ended first, and the expected lists are
// written that way.
std::vector<std::string> stepNames(const Snapshot& s) {
  std::vector<std::string> names;
  for (const auto& [name, took] : s.Steps) names.push_back(name);
  return names;
}

// The fake gh has answers ready, yet its log must stay empty: without a repository no GitHub step
// starts. Only the git step reports a failure, which gives one entry in Missing and one log line.
TEST(GatherTest, FolderOutsideGit) {
  testing::Fixture fx;
  WidgetsGh gh;
  Logged log;
  Snapshot s = fixtureGatherer(&log).Gather(testing::Bg(), "loose", fx.Root());
  EXPECT_EQ(s.Project, "loose");
  EXPECT_EQ(s.Dir, fx.Root());
  EXPECT_EQ(s.GatheredAt, testing::FixtureNow());
  EXPECT_EQ(s.Repo, "");
  EXPECT_EQ(s.Missing, std::vector<std::string>{"the git history"});
  EXPECT_EQ(stepNames(s), (std::vector<std::string>{"git", "sessions", "wip"}));
  EXPECT_TRUE(gh.gh.Log().empty());
  EXPECT_TRUE(s.Commits.empty() && s.Branches.empty() && s.WIP.empty() && s.Stashes.empty());
  EXPECT_EQ(s.Fingerprint.size(), 16u);
  EXPECT_EQ(s.Fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Greater than zero although the gatherer's clock stands still, because Elapsed is measured with
  // a steady clock.
  EXPECT_GT(s.Elapsed, base::Duration::zero());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(log.lines[0], "catchup: loose: git for-each-ref --sort=-committerdate ")) << log.lines[0];
}

// Follows one full gathering through the links between branches, pull requests and issues, as well
// as the commands sent to gh.
TEST(GatherTest, WidgetsSnapshot) {
  testing::Fixture fx;
  makeWidgets(fx);
  WidgetsGh gh;
  const std::string dir = fx.Path("widgets");
  Snapshot s = fixtureGatherer().Gather(testing::Bg(), "widgets", dir);
  EXPECT_EQ(s.Repo, "acme/widgets");
  EXPECT_EQ(s.DefaultBranch, "trunk");
  EXPECT_TRUE(s.Missing.empty());
  EXPECT_EQ(stepNames(s),
            (std::vector<std::string>{"gh issues", "gh merged", "gh prs", "gh runs", "git", "sessions", "wip"}));
  const std::vector<std::string> log = gh.gh.Log();
  // The full argument line is compared because the fake answers by the start of the arguments and
  // would not notice a changed limit or field list.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "pr list --repo acme/widgets --state open --limit 20 --json "
                      "number,title,isDraft,reviewDecision,headRefName,updatedAt,url,author,statusCheckRollup"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "run list --repo acme/widgets --branch trunk --limit 3 --json "
                      "databaseId,name,conclusion,status,createdAt,url"),
            log.end());
  // One call for each GitHub step, with no repeats.
  EXPECT_EQ(log.size(), 4u);

  // Just trunk's own two commits; those made on the other branches are not among them.
  ASSERT_EQ(s.Commits.size(), 2u);
  EXPECT_EQ(s.Commits[0].Subject, "second");
  // Branches in listing order, with their pull requests: a merged head is
  // merged; an open head's number wins.
  std::vector<std::string> names;
  for (const Branch& b : s.Branches) names.push_back(b.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"12-photos", "12-again", "thumbs", "20-landed", "side"}));
  // thumbs is the head of merged 19 and open 21, so it is marked merged and still carries the open
  // number.
  EXPECT_EQ(s.Branches[2].PR, 21);
  EXPECT_TRUE(s.Branches[2].Merged);
  EXPECT_EQ(s.Branches[3].PR, 20);
  EXPECT_TRUE(s.Branches[3].Merged);
  EXPECT_FALSE(s.Branches[0].Merged);
  // The first unmerged branch naming issue 12 is its branch; a merged one
  // never is.
  ASSERT_EQ(s.Issues.size(), 2u);
  EXPECT_EQ(s.Issues[0].HasBranch, "12-photos");
  // Issue 20 is named only by 20-landed, and that branch is merged.
  EXPECT_EQ(s.Issues[1].HasBranch, "");

  ASSERT_EQ(s.Stashes.size(), 2u);
  // Git numbers the newest stash 0, so the one made a day ago comes before the one made two days
  // ago.
  EXPECT_EQ(s.Stashes[0].ID, "stash:0");
  EXPECT_EQ(s.Stashes[0].Kind, "stash");
  EXPECT_EQ(s.Stashes[0].Detail, "stash@{0}");
  EXPECT_EQ(s.Stashes[0].Title, "On trunk: stash two");
  EXPECT_EQ(s.Stashes[0].When, testing::DaysAgo(1));
  EXPECT_EQ(s.Stashes[1].ID, "stash:1");
  ASSERT_EQ(s.WIP.size(), 1u);
  EXPECT_EQ(s.WIP[0].Dir, fx.Path("widgets-side"));
  ASSERT_EQ(s.OpenPRs.size(), 1u);
  EXPECT_EQ(s.OpenPRs[0].Checks, "passing");
  EXPECT_EQ(s.Runs.size(), 1u);
  // The worktree's change is the newest activity, but never after the
  // gathering time.
  EXPECT_EQ(s.LastActivity, testing::FixtureNow());
}

// All four calls fail. The open, merged and issue steps each log a line but share one "GitHub"
// entry, and the runs step only logs, under its own "runs:" prefix: three lines and one make four.
TEST(GatherTest, GhFailingIsNotedOnce) {
  testing::Fixture fx;
  fx.Sh("git init -q -b trunk widgets && cd widgets && commit 1 one && setorigin");
  testing::FakeGh gh;
  gh.Fail("default", 1, "gh: not logged in\n");
  Logged log;
  Snapshot s = fixtureGatherer(&log).Gather(testing::Bg(), "widgets", fx.Path("widgets"));
  EXPECT_EQ(s.Missing, std::vector<std::string>{"GitHub"});
  int gh_lines = 0, run_lines = 0;
  for (const std::string& line : log.lines) {
    if (base::HasPrefix(line, "catchup: widgets: gh ") && base::HasSuffix(line, "(gh: not logged in)")) ++gh_lines;
    if (base::HasPrefix(line, "catchup: widgets: runs: gh run list ")) ++run_lines;
  }
  EXPECT_EQ(gh_lines, 3);
  EXPECT_EQ(run_lines, 1);
  EXPECT_EQ(log.lines.size(), 4u);
}

// Origin's HEAD names a branch called --output=x, which git would read as an option to write a
// file x if it were passed as a plain argument. The default branch has to come out as main, with
// both commits read and no file x in the repository or in the test's own folder.
TEST(GatherTest, OriginHeadThatReadsAsAnOption) {
  testing::Fixture fx;
  fx.Sh("git init -q -b main widgets && cd widgets && commit 1 one && commit 0.5 two && "
        "git remote add origin git@github.com:acme/widgets.git && "
        "git update-ref refs/remotes/origin/--output=x HEAD && "
        "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/--output=x");
  WidgetsGh gh;
  Snapshot s = fixtureGatherer().Gather(testing::Bg(), "widgets", fx.Path("widgets"));
  EXPECT_EQ(s.DefaultBranch, "main");
  EXPECT_EQ(s.Commits.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(fx.Path("widgets/x")));
  EXPECT_FALSE(std::filesystem::exists("x"));
}

// Takes a base print, then changes one fact at a time and expects a different print each time.
// Each change is undone before the next, so that no difference can come from an earlier one.
TEST(GatherTest, FingerprintFollowsTheFacts) {
  testing::Fixture fx;
  makeWidgets(fx);
  const std::string dir = fx.Path("widgets");
  testing::Transcripts t(dir);
  // Both sessions have the same time and s-b is put first, so the s-a expected in front below
  // shows that ties have a fixed order.
  t.Put("s-b", "first b", "ask b", "answer b", testing::DaysAgo(1));
  t.Put("s-a", "first a", "ask a", "answer a", testing::DaysAgo(1));
  std::string briefing = "All good.";
  Gatherer g = fixtureGatherer();
  g.Transcripts = t.Root();
  // briefing is captured by reference, so assigning to it later changes what the next gathering
  // sees.
  g.Registry = [&briefing](const std::string&) {
    return std::vector<SessionNote>{{.ID = "s-a", .Briefing = briefing}};
  };
  std::string base_print;
  {
    WidgetsGh gh;
    // Two gatherings of the same facts must agree even if their steps finish in a different order.
    Snapshot first = g.Gather(testing::Bg(), "widgets", dir);
    Snapshot second = g.Gather(testing::Bg(), "widgets", dir);
    ASSERT_EQ(first.Sessions.size(), 2u);
    EXPECT_EQ(first.Sessions[0].ID, "s-a");
    EXPECT_EQ(first.Fingerprint, second.Fingerprint);
    base_print = first.Fingerprint;
  }
  // Builds its own fake gh for the one gathering; what names the change in a failure message.
  const auto changed = [&](const std::string& what, const std::string& checks, const std::string& updated) {
    WidgetsGh gh(checks, updated);
    EXPECT_NE(g.Gather(testing::Bg(), "widgets", dir).Fingerprint, base_print) << what;
  };
  changed("another checks word", "FAILURE", "2026-02-20T00:00:00Z");
  changed("an updated issue", "SUCCESS", "2026-02-21T00:00:00Z");
  briefing = "Something new.";
  changed("a new briefing", "SUCCESS", "2026-02-20T00:00:00Z");
  // Put back so that the changes below are measured against the base facts again.
  briefing = "All good.";
  struct Change {
    const char* what;
    const char* script;
    const char* undo;
  };
  // Each undo has to restore exactly what its script changed. The commit goes to thumbs and not to
  // trunk, so it can be noticed only through the branches.
  const Change changes[] = {
      {"a side-branch commit", "cd widgets && git switch -q thumbs && commit 0.2 more m.txt && git switch -q trunk",
       "cd widgets && git switch -q thumbs && git reset -q --hard HEAD~1 && git switch -q trunk"},
      {"a new stash", "cd widgets && echo three >> a.txt && at 0.1 git stash push -q -m three", "cd widgets && git stash drop -q"},
      {"an edited tracked file", "cd widgets && echo edit >> b.txt", "cd widgets && git checkout -q -- b.txt"},
  };
  for (const Change& c : changes) {
    fx.Sh(c.script);
    changed(c.what, "SUCCESS", "2026-02-20T00:00:00Z");
    fx.Sh(c.undo);
  }
  // With everything undone the first print must come back, which shows that the print depends on
  // the facts alone and that the undo scripts left nothing behind.
  WidgetsGh gh;
  EXPECT_EQ(g.Gather(testing::Bg(), "widgets", dir).Fingerprint, base_print);
}

// A file that does not exist must give an error and not some default time.
TEST(GatherTest, StatTime) {
  testing::Fixture fx;
  fx.Sh("touch -d 2026-02-20T10:00:00Z f");
  EXPECT_EQ(statTime(fx.Path("f")).value(), base::ParseRFC3339("2026-02-20T10:00:00Z").value());
  EXPECT_FALSE(statTime(fx.Path("none")).has_value());
}

}  // namespace
}  // namespace pellora::catchup
