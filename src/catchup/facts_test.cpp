/*
 * Checks the exact text that Facts builds from a Snapshot, a list of loose ends and code excerpts,
 * and the short form that rangesText gives line ranges. One test fills in a whole project and
 * compares the full text, so a change of wording, order or spacing shows up there. Two more look
 * for single pieces, to pin down which empty sections are said and where long lists are cut. The
 * fixture sets the local time zone through the process environment for as long as a test runs,
 * because the dates in the text are local ones.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/compose.h"
#include "catchup/fakegh_testing.h"

namespace pellora::catchup {
namespace {

using testing::ScopedSetenv;

base::Time FactsAt(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// Central European time, an hour east of UTC: a time late in the UTC day is
// written as the next local day.
class FactsTest : public ::testing::Test {
 protected:
  // tz_ is already built when this body runs, so tzset reads the new TZ.
  FactsTest() { ::tzset(); }
  ~FactsTest() override {
    // Members are destroyed only after this body, so TZ has to be put back here for the tzset
    // below to read the old value.
    tz_.reset();
    ::tzset();
  }
  // POSIX counts zone offsets westward, so the -1 means one hour ahead of UTC; no daylight saving
  // rule is given. It is an optional so that the destructor can end it early.
  std::optional<ScopedSetenv> tz_{std::in_place, "TZ", "CET-1"};
};

TEST_F(FactsTest, TheWholeTextOfAProject) {
  Snapshot s;
  s.Project = "widgets";
  s.Repo = "acme/widgets";
  s.DefaultBranch = "main";
  // 08:05 UTC is expected as 09:05 local time. LastActivity lies 46 hours and 5 minutes earlier
  // and is expected as "yesterday", although the two dates are two days apart.
  s.GatheredAt = FactsAt("2025-03-04T08:05:00Z");
  s.LastActivity = FactsAt("2025-03-02T10:00:00Z");
  s.Missing = {"GitHub", "the git history"};
  // 23:30 UTC on February 28 is 00:30 on March 1 in the fixture's zone, hence "Sat Mar 1" below.
  s.MergedPRs = {PR{.Number = 399, .Title = "Thumbnails for iPhone photos", .Branch = "thumbs",
                    .MergedAt = FactsAt("2025-02-28T23:30:00Z")}};
  // The second commit has no time, which must read as "unknown date" and not as a date made from a
  // zero time.
  s.Commits = {Commit{.Short = "abc1234", .When = FactsAt("2025-03-01T12:00:00Z"), .Subject = "Merge pull request #399",
                      .Merge = true},
               Commit{.Short = "def5678", .Subject = "Fix upload"}};
  // The second pull request leaves its review and checks empty: a missing review is said as "no
  // review yet", while missing checks are not mentioned.
  s.OpenPRs = {PR{.Number = 412, .Title = "Retry uploads", .Branch = "retry", .Draft = true,
                  .Review = "CHANGES_REQUESTED", .Checks = "failing", .Updated = FactsAt("2025-03-03T12:00:00Z")},
               PR{.Number = 413, .Title = "Docs", .Branch = "docs"}};
  // Only retry and spike may appear: old is merged and zero has no commits ahead. Between them
  // they cover "1 commit" and "3 commits", and a branch with and without a pull request.
  s.Branches = {Branch{.Name = "retry", .When = FactsAt("2025-03-03T12:00:00Z"), .Subject = "Back off", .Ahead = 1, .PR = 412},
                Branch{.Name = "old", .Ahead = 2, .Merged = true},
                Branch{.Name = "spike", .When = FactsAt("2025-03-02T12:00:00Z"), .Subject = "Try it", .Ahead = 3},
                Branch{.Name = "zero"}};
  s.WIP = {WIP{.Dir = "/src/widgets", .Branch = "main", .Files = {"a.go", "b.go"}, .When = FactsAt("2025-03-03T12:00:00Z")},
           WIP{.Dir = "/src/widgets-wt", .Branch = "retry", .Files = {"c.go"}, .When = FactsAt("2025-03-02T12:00:00Z")}};
  s.Stashes = {Evidence{.ID = "stash:0", .Kind = "stash", .Title = "On main: try", .When = FactsAt("2025-03-01T12:00:00Z")}};
  // The type is qualified because a bare Run would find the Run method of ::testing::Test, the
  // fixture's base class. Only the first run is written, and its blank conclusion makes the text
  // fall back to the status, in lower case.
  s.Runs = {catchup::Run{.ID = 77, .Name = "CI", .Conclusion = "  ", .Status = "IN_PROGRESS", .When = FactsAt("2025-03-03T12:00:00Z")},
            catchup::Run{.ID = 76, .Name = "CI", .Conclusion = "failure"}, catchup::Run{.ID = 75, .Name = "CI", .Conclusion = "success"}};
  // The order given is the order written: 345, updated March 1, stays ahead of 346, updated March
  // 3. The brackets after the dates appear only where there is a label, checklist, milestone or
  // branch to name.
  s.Issues = {Issue{.Number = 344, .Title = "The importer drops renewals", .Labels = {"bug", "ui"},
                    .Updated = FactsAt("2025-03-03T12:00:00Z"), .Created = FactsAt("2025-02-20T12:00:00Z"), .QAOpen = 2,
                    .QATotal = 5},
              Issue{.Number = 345, .Title = "Plain", .Updated = FactsAt("2025-03-01T12:00:00Z"),
                    .Created = FactsAt("2025-03-01T12:00:00Z")},
              Issue{.Number = 346, .Title = "QA: uploads", .Milestone = "v2", .Updated = FactsAt("2025-03-03T12:00:00Z"),
                    .Created = FactsAt("2025-03-01T12:00:00Z"), .HasBranch = "346-qa"}};
  // The first note has the same First and Ask, so the request is written once, as the first one.
  // Its briefing is used instead of its answer, with line breaks and runs of blanks folded into
  // one blank. The ID is cut to eight characters; "short" is kept whole.
  s.Sessions = {SessionNote{.ID = "0123456789ab", .When = FactsAt("2025-03-03T12:00:00Z"), .Title = "Fix \"login\"",
                            .First = "Make login work", .Ask = "Make login work", .Answer = "ignored",
                            .Briefing = "It\nfixed   it.", .Waiting = true, .Branch = "retry"},
                SessionNote{.ID = "short", .Ask = "Now docs", .Answer = "Done\n  it."}};
  // NeedsYou adds the sentence that only the person can close it; the second loose end shows the
  // line without it.
  const std::vector<LooseEnd> loose = {
      LooseEnd{.ID = "pr:412", .Title = "Retry uploads", .Why = "Its checks fail", .NeedsYou = true},
      LooseEnd{.ID = "issue:344", .Title = "The importer drops renewals", .Why = "Users lose renewals"}};
  // The numbering starts at First, so the three source lines are 98 to 100, right-aligned to a
  // width of four.
  const std::vector<Excerpt> excerpts = {Excerpt{.ID = "x1", .Commit = "abc1234", .Subject = "Fix upload",
                                                 .Path = "up/retry.go", .First = 98, .Source = "a\nb\nc",
                                                 .Added = {{98, 98}, {99, 100}}}};

  EXPECT_EQ(Facts(s, loose, excerpts), R"(Project: widgets
Today: Tuesday March 4 2025, 09:05
GitHub: acme/widgets
Default branch: main
Last activity of any kind: Sun Mar 2 (yesterday)
Could not read: GitHub, the git history. Say you could not check these if they matter.

Pull requests merged recently, newest first:
[pr:399] merged Sat Mar 1, from branch thumbs: Thumbnails for iPhone photos

Commits on the default branch, newest first (merge commits marked):
[c:abc1234] Sat Mar 1 (merge): Merge pull request #399
[c:def5678] unknown date: Fix upload

Open pull requests:
[pr:412] updated Mon Mar 3, branch retry, draft, review changes requested, checks failing: Retry uploads
[pr:413] updated unknown date, branch docs, no review yet: Docs

Local branches with commits not in the default branch:
[branch:retry] last commit Mon Mar 3, 1 commit ahead, pull request #412; last: Back off
[branch:spike] last commit Sun Mar 2, 3 commits ahead, no pull request; last: Try it

[wip:0] Uncommitted changes in /src/widgets on branch main, last touched Mon Mar 3: a.go, b.go

[wip:1] Uncommitted changes in /src/widgets-wt on branch retry, last touched Sun Mar 2: c.go
[stash:0] Stashed Sat Mar 1: On main: try

[ci:77] Latest CI run on main (CI), Mon Mar 3: in_progress

Open issues, most recently touched first:
[issue:344] opened Thu Feb 20, updated Mon Mar 3 (labels bug, ui; QA checklist, 2 of 5 scenarios unchecked): The importer drops renewals
[issue:345] opened Sat Mar 1, updated Sat Mar 1: Plain
[issue:346] opened Sat Mar 1, updated Mon Mar 3 (milestone v2; unmerged branch 346-qa): QA: uploads

The last coding sessions on this project, newest first:
[session:01234567] last active Mon Mar 3, titled "Fix \"login\"", started on branch retry
  It was first asked: Make login work
  Pellora's briefing of its last turn: It fixed it.
  It ended asking the person something.
[session:short] last active unknown date
  It was last asked: Now docs
  Its last turn ended: Done it.

Candidate loose ends, in a rough starting order (the facts behind each are above):
[pr:412] Retry uploads. Its checks fail. Only the person can close it.
[issue:344] The importer drops renewals. Users lose renewals.

Code excerpt [x1], from commit [c:abc1234] (Fix upload), file up/retry.go, lines 98 onward. Lines the commit added: 98, 99-100
  98  a
  99  b
 100  c
)");
}

TEST_F(FactsTest, EmptySectionsAreSaidOnlyWhereTheyWereRead) {
  Snapshot bare;
  bare.Project = "widgets";
  bare.GatheredAt = FactsAt("2025-03-04T08:05:00Z");
  // The three snapshots differ in one field each: github adds a repository to bare, and failed
  // marks GitHub as unread on top of that.
  Snapshot github = bare;
  github.Repo = "acme/widgets";
  Snapshot failed = github;
  failed.Missing = {"GitHub"};
  const std::string none_prs = "\nOpen pull requests: none.\n", none_issues = "\nOpen issues: none.\n";

  // With no repository nobody looked for pull requests or issues, so the text must not claim that
  // there are none.
  const std::string no_repo = Facts(bare, {}, {});
  EXPECT_FALSE(base::Contains(no_repo, "GitHub:"));
  EXPECT_FALSE(base::Contains(no_repo, none_prs));
  EXPECT_FALSE(base::Contains(no_repo, none_issues));
  EXPECT_TRUE(base::Contains(no_repo, "\nDefault branch: \n"));
  EXPECT_FALSE(base::Contains(no_repo, "Last activity"));
  EXPECT_TRUE(base::HasSuffix(no_repo,
                              "\nEvery local branch is merged into the default branch.\n"
                              "\nNo loose ends were found: nothing open, nothing unmerged, nothing uncommitted.\n"));

  const std::string read = Facts(github, {}, {});
  EXPECT_TRUE(base::Contains(read, "GitHub: acme/widgets\n"));
  EXPECT_TRUE(base::Contains(read, none_prs));
  EXPECT_TRUE(base::Contains(read, none_issues));

  // A repository that could not be read gets the warning instead of the "none" lines.
  const std::string unread = Facts(failed, {}, {});
  EXPECT_TRUE(base::Contains(unread, "Could not read: GitHub. Say you could not check these if they matter.\n"));
  EXPECT_FALSE(base::Contains(unread, none_prs));
  EXPECT_FALSE(base::Contains(unread, none_issues));
}

TEST_F(FactsTest, LongListsAreCutAndAnExcerptWithoutRanges) {
  Snapshot s;
  s.Project = "widgets";
  // The cuts expected below are 25 commits (c00 to c24), 30 issues (100 to 129) and 12 loose ends
  // (100 to 111).
  for (int i = 0; i < 40; ++i) s.Commits.push_back(Commit{.Short = base::Sprintf("c%02d", i), .Subject = "s"});
  for (int i = 0; i < 35; ++i) s.Issues.push_back(Issue{.Number = 100 + i, .Title = "t"});
  std::vector<LooseEnd> loose;
  for (int i = 0; i < 15; ++i) loose.push_back(LooseEnd{.ID = base::Sprintf("issue:%d", 100 + i), .Title = "t", .Why = "w"});
  const std::string text =
      Facts(s, loose, {Excerpt{.ID = "x2", .Commit = "c00", .Subject = "s", .Path = "p", .First = 1, .Source = "x"}});
  EXPECT_TRUE(base::Contains(text, "[c:c24]"));
  EXPECT_FALSE(base::Contains(text, "[c:c25]"));
  EXPECT_TRUE(base::Contains(text, "[issue:129] opened"));
  // The word "opened" ties the match to the issues section, since the loose ends use the same IDs.
  EXPECT_FALSE(base::Contains(text, "[issue:130] opened"));
  EXPECT_TRUE(base::Contains(text, "[issue:111] t. w.\n"));
  EXPECT_FALSE(base::Contains(text, "[issue:112] t. w.\n"));
  // Without added ranges the sentence ends in a blank after the colon.
  EXPECT_TRUE(base::Contains(text, "lines 1 onward. Lines the commit added: \n   1  x\n"));
}

TEST(RangesTextTest, Forms) {
  EXPECT_EQ(rangesText({{5, 5}, {8, 12}}), "5, 8-12");
  EXPECT_EQ(rangesText({}), "");
}

}  // namespace
}  // namespace pellora::catchup
