// Evidence items and loose ends of hand-made snapshots.
#include <gtest/gtest.h>

#include "catchup/gitfixture_testing.h"
#include "catchup/snapshot.h"

namespace pellora::catchup {
namespace {

using testing::DaysAgo;

// Fills a snapshot by hand and checks the key, title and detail that Evidence() gives for commits,
// pull requests, issues, branches, working trees, stashes, CI runs and sessions. Several entries
// share a key on purpose, to fix which one stays in the map.
TEST(EvidenceTest, TableOfEveryKind) {
  // With nothing gathered and both times unset, the result must be an empty table and a zero
  // duration, not a gap counted from the zero time.
  Snapshot empty;
  EXPECT_TRUE(empty.Evidence().empty());
  EXPECT_EQ(empty.Dormant(), base::Duration::zero());
  EXPECT_TRUE(empty.LooseEnds().empty());

  Snapshot s;
  s.GatheredAt = testing::FixtureNow();
  s.LastActivity = DaysAgo(2);
  // Both commits map to the key c:abc1234. The later list entry replaces the earlier one, so the
  // title expected below is "Later in the list".
  s.Commits = {{.Short = "abc1234", .When = DaysAgo(3), .Subject = "Old"},
               {.Short = "abc1234", .When = DaysAgo(4), .Subject = "Later in the list"}};
  // Number 5 still carries its draft flag, yet must read as merged: for entries of this list the
  // merge outranks Draft.
  s.MergedPRs = {{.Number = 5, .Title = "Merged once a draft", .URL = "u5", .Draft = true, .MergedAt = DaysAgo(1)},
                 {.Number = 6, .Title = "Merged form", .MergedAt = DaysAgo(1)}};
  // Number 6 is in the merged list as well. The open form has to win, which ties the result to
  // open pull requests being written after merged ones.
  s.OpenPRs = {{.Number = 6, .Title = "Open form", .Draft = true, .Updated = DaysAgo(1)},
               {.Number = 7, .Title = "Plain", .Updated = DaysAgo(1)}};
  s.Issues = {{.Number = 3, .Title = "QA", .Updated = DaysAgo(5), .QAOpen = 0, .QATotal = 3},
              {.Number = 4, .Title = "Plain issue"}};
  s.Branches = {{.Name = "feat", .When = DaysAgo(2), .Subject = "tip", .Ahead = 1}};
  // Working trees are keyed by their position in the list, wip:0 and wip:1, so reordering WIP
  // changes what an id points to.
  s.WIP = {{.Dir = "/w", .Branch = "trunk", .Files = {"a"}}, {.Dir = "/w2", .Branch = "side", .Files = {"a", "b"}}};
  s.Stashes = {{.ID = "stash:0", .Kind = "stash", .Title = "On trunk: x", .Detail = "stash@{0}"}};
  // The run ID is larger than 32 bits can hold, so a narrowing conversion on the way to the key
  // would show up here. The blank Conclusion makes the detail fall back to Status, in lower case.
  s.Runs = {{.ID = 9000000001, .Name = "CI", .Conclusion = "  ", .Status = "IN_PROGRESS", .URL = "r"}};
  // The first two IDs are equal in their first 8 bytes and so share a key. The blank Title and
  // First of the first session push its title on to Ask, whose line break becomes a space.
  s.Sessions = {{.ID = "3f1c2a9e-one", .Title = " ", .First = "  ", .Ask = "the\nask", .Answer = "answer"},
                {.ID = "3f1c2a9e-two", .Title = "Second", .Answer = "second answer", .Briefing = "Briefed."},
                {.ID = "short", .First = "first", .Answer = "a"}};
  const std::map<std::string, Evidence> t = s.Evidence();
  // Sixteen records go in and three are replaced: 1 commit, 3 pull requests, 2 issues, 1 branch, 2
  // working trees, 1 stash, 1 run and 2 sessions make 13.
  EXPECT_EQ(t.size(), 13u);
  EXPECT_EQ(t.at("c:abc1234").Title, "Later in the list");
  EXPECT_EQ(t.at("c:abc1234").Detail, "commit abc1234");
  EXPECT_EQ(t.at("pr:5").Detail, "pull request #5, merged");
  EXPECT_EQ(t.at("pr:5").When, DaysAgo(1));
  EXPECT_EQ(t.at("pr:5").URL, "u5");
  EXPECT_EQ(t.at("pr:5").Number, 5);
  EXPECT_EQ(t.at("pr:6").Title, "Open form");
  EXPECT_EQ(t.at("pr:6").Detail, "pull request #6, draft");
  EXPECT_EQ(t.at("pr:7").Detail, "pull request #7, open");
  EXPECT_EQ(t.at("issue:3").Detail, "issue #3, 0 of 3 QA scenarios unchecked");
  EXPECT_EQ(t.at("issue:4").Detail, "issue #4");
  EXPECT_EQ(t.at("branch:feat").Detail, "1 commits not in the default branch; last: tip");
  EXPECT_EQ(t.at("wip:0").Title, "Uncommitted changes on trunk");
  EXPECT_EQ(t.at("wip:1").Detail, "2 files changed in /w2");
  EXPECT_EQ(t.at("stash:0").Detail, "stash@{0}");
  EXPECT_EQ(t.at("ci:9000000001").Detail, "CI run in_progress");
  // Two session IDs that share their first 8 bytes leave the later one.
  EXPECT_EQ(t.at("session:3f1c2a9e").Title, "Second");
  // A briefing is preferred to the answer as the detail; this session has both.
  EXPECT_EQ(t.at("session:3f1c2a9e").Detail, "Briefed.");
  // An ID shorter than 8 bytes is used whole, and an empty Title falls back to First.
  EXPECT_EQ(t.at("session:short").Title, "first");
  // The first session was replaced in the table, so its fallbacks are checked by calling
  // sessionEvidence directly.
  EXPECT_EQ(sessionEvidence(s.Sessions[0]).Title, "the ask");
  EXPECT_EQ(sessionEvidence(s.Sessions[0]).Detail, "answer");
  // GatheredAt is the fixture's now and the last activity lies two days before it, hence 48 hours.
  EXPECT_EQ(s.Dormant(), std::chrono::hours(48));
}

// Feeds LooseEnds() inputs on both sides of its limits and expects the complete list back in
// order, so a changed score, wording or cut-off fails on a named row.
TEST(LooseEndsTest, TheLadder) {
  Snapshot s;
  s.GatheredAt = testing::FixtureNow();
  s.DefaultBranch = "trunk";
  // Failing checks outrank an approval (90), and an approval outranks the draft state (85). Number
  // 3 spells both values in another case and matches neither, landing on the plain open score of
  // 82.
  s.OpenPRs = {{.Number = 1, .Title = "approved draft", .Draft = true, .Review = "APPROVED"},
               {.Number = 2, .Title = "failing approved", .Review = "APPROVED", .Checks = "failing"},
               {.Number = 3, .Title = "lower approved", .Review = "approved", .Checks = "Failing"},
               {.Number = 4, .Title = "draft", .Draft = true}};
  // Here the case of Conclusion does not matter: "FAILURE" counts as failed. The front entry is
  // the latest run.
  s.Runs = {{.ID = 7, .Name = "CI", .Conclusion = "FAILURE"}, {.ID = 6, .Name = "CI", .Conclusion = "success"}};
  // The two ages straddle the limit of a week: exactly 7 days gives 62, while 6.99 days still
  // counts as fresh and gives 74.
  s.WIP = {{.Dir = "/w", .Branch = "trunk", .Files = {"a", "b"}, .When = DaysAgo(7)},
           {.Dir = "/s", .Branch = "side", .Files = {"c"}, .When = DaysAgo(6.99)}};
  s.Stashes = {{.ID = "stash:0", .Kind = "stash", .Title = "On trunk: x"}};
  // A branch with a pull request and a merged one give no loose end. Of the other two, the one 20
  // days old drops from 76 to 45.
  s.Branches = {{.Name = "has-pr", .When = DaysAgo(1), .Ahead = 3, .PR = 9},
                {.Name = "lonely", .When = DaysAgo(1), .Ahead = 1},
                {.Name = "old", .When = DaysAgo(20), .Ahead = 2},
                {.Name = "merged", .When = DaysAgo(1), .Ahead = 1, .Merged = true}};
  // A waiting session counts at 13 days and no longer at 14; one that is not waiting gives nothing
  // however recent it is.
  s.Sessions = {{.ID = "waiting-session", .When = DaysAgo(13), .First = " ", .Ask = "which\nway?", .Waiting = true},
                {.ID = "too-old", .When = DaysAgo(14), .First = "x", .Waiting = true},
                {.ID = "not-waiting", .When = DaysAgo(1), .First = "y"}};
  // Number 10 still has an unchecked scenario, so the QA rung applies although it has a branch;
  // number 11 has none left and is reported as started. Number 12 turns red by its label, number
  // 13 because "debug" contains a bug word.
  s.Issues = {{.Number = 10, .Title = "QA pass", .QAOpen = 1, .QATotal = 2, .HasBranch = "10-x"},
              {.Number = 11, .Title = "Started", .QAOpen = 0, .QATotal = 2, .HasBranch = "11-y"},
              {.Number = 12, .Title = "Photos", .Milestone = "M", .Labels = {"Bug"}, .Updated = DaysAgo(10)},
              {.Number = 13, .Title = "Add debug view", .Updated = DaysAgo(2)},
              {.Number = 14, .Title = "Plain"}};
  struct Want {
    std::string id;
    int score;
    std::string why, tone;
    bool needs_you;
  };
  // Rows are in the order LooseEnds() must return, highest score first. The last two both score 40
  // and fix the order of that tie: the stash before the issue.
  const std::vector<Want> want = {
      {"pr:2", 90, "Pull request #2 is open and its checks are failing", "red", false},
      {"ci:7", 88, "The last CI run on trunk failed", "red", false},
      {"pr:1", 85, "Pull request #1 is approved and waiting to be merged", "accent", true},
      {"pr:3", 82, "Pull request #3 is open, waiting on a review or a merge", "accent", true},
      {"session:waiting-", 78, "The last session ended asking you something", "amber", true},
      {"branch:lonely", 76, "Branch lonely has 1 commit not in trunk and no pull request", "amber", false},
      {"wip:1", 74, "1 files changed and never committed in /s", "amber", false},
      {"issue:11", 72, "Started on branch 11-y but not finished", "neutral", false},
      {"issue:13", 65, "Open issue, touched in the last week", "red", false},
      {"wip:0", 62, "2 files changed and never committed in /w", "amber", false},
      {"issue:12", 58, "Open issue, last touched 10 days ago, in milestone M", "red", false},
      {"issue:10", 55, "QA checklist with 1 of 2 scenarios still to try", "amber", true},
      {"pr:4", 50, "Pull request #4 is still a draft", "accent", false},
      {"branch:old", 45, "Branch old has 2 commits not in trunk and no pull request", "amber", false},
      {"stash:0", 40, "Work set aside in a stash and never picked back up", "amber", false},
      {"issue:14", 40, "Open issue", "neutral", false},
  };
  const std::vector<LooseEnd> got = s.LooseEnds();
  // Stops the test on a wrong count, since the loop and the checks on got[4] index without a bound
  // of their own.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].ID, want[i].id) << i;
    EXPECT_EQ(got[i].Score, want[i].score) << want[i].id;
    EXPECT_EQ(got[i].Why, want[i].why) << want[i].id;
    EXPECT_EQ(got[i].Tone, want[i].tone) << want[i].id;
    EXPECT_EQ(got[i].NeedsYou, want[i].needs_you) << want[i].id;
  }
  // Row 4 is the waiting session. Its First is blank, so the title comes from Ask with the line
  // break turned into a space.
  EXPECT_EQ(got[4].Title, "which way?");
  EXPECT_EQ(got[4].Kind, "session");

  // A failed run behind a newer passing one gives nothing.
  s.Runs = {{.ID = 8, .Name = "CI", .Conclusion = "success"}, {.ID = 7, .Name = "CI", .Conclusion = "failure"}};
  for (const LooseEnd& e : s.LooseEnds()) EXPECT_NE(e.Kind, "ci");
}

TEST(LooseEndsTest, BugWordsAndLabels) {
  // Case is ignored and a bug word may sit inside a longer one, as in "Debug". "never" is
  // stricter: "nevertheless" below must not match.
  for (const char* t : {"Debug view", "Photos BROKEN", "Import fails", "crashes on start", "never loads", "Errors"}) {
    EXPECT_TRUE(looksLikeBug(t)) << t;
  }
  for (const char* t : {"Add thumbnails", "nevertheless"}) EXPECT_FALSE(looksLikeBug(t)) << t;
  // Labels are compared whole with case folded, so "BUG" equals "bug" but "bugs" does not.
  EXPECT_TRUE(hasLabel({"ui", "BUG"}, "bug"));
  EXPECT_TRUE(hasLabel({"\u212Aelvin"}, "kelvin"));  // Kelvin sign folds to k
  EXPECT_FALSE(hasLabel({"bugs"}, "bug"));
}

}  // namespace
}  // namespace pellora::catchup
