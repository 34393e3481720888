// The git readers against real repositories with fixed dates.
#include <gtest/gtest.h>

#include <filesystem>

#include "catchup/gitfixture_testing.h"
#include "catchup/snapshot.h"

namespace pellora::catchup {
namespace {

using testing::DaysAgo;
using testing::Fixture;

// The runner taken from `rec` holds a pointer to it, so `rec` must outlive the Gatherer. Without
// one, commands go straight to ExecRunner.
Gatherer gitGatherer(testing::RecordingRunner* rec = nullptr) {
  Gatherer g;
  g.Run = rec != nullptr ? rec->runner() : Runner(ExecRunner);
  return g;
}

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The first check runs before any remote exists, so `git remote get-url` itself fails. The later
// cases change the URL only: another host, or a path that goes on past the repository name, gives
// an empty result.
TEST(GitFactsTest, GithubRepoFromTheOriginRemote) {
  Fixture fx;
  fx.Sh("git init -q -b main r");
  const Gatherer g = gitGatherer();
  const std::string dir = fx.Path("r");
  EXPECT_EQ(g.githubRepo(bg(), dir), "");
  const std::pair<std::string, std::string> cases[] = {
      {"git@github.com:acme/widgets.git", "acme/widgets"},
      {"https://github.com/acme/widgets/", "acme/widgets"},
      {"ssh://git@github.com/acme/widgets", "acme/widgets"},
      {"git@gitlab.com:acme/widgets.git", ""},
      {"https://github.com/acme/widgets/tree/main", ""},
  };
  // set-url works only on a remote that exists, so a placeholder is added once before the loop.
  fx.Sh("git -C r remote add origin x");
  for (const auto& [url, want] : cases) {
    fx.Sh("git -C r remote set-url origin '" + url + "'");
    EXPECT_EQ(g.githubRepo(bg(), dir), want) << url;
  }
}

// Each repository takes away the choice that won before it. In a, origin's HEAD beats both main
// and develop; in b, develop beats main and the checked-out work; in c only master is left of the
// fixed names; in d just the current branch remains.
TEST(GitFactsTest, DefaultBranchRules) {
  Fixture fx;
  const Gatherer g = gitGatherer();
  fx.Sh("git init -q -b trunk a && cd a && commit 1 one && setorigin && git branch main && git branch develop");
  EXPECT_EQ(g.defaultBranch(bg(), fx.Path("a")), "trunk");
  fx.Sh("git init -q -b work b && cd b && commit 1 one && git branch main && git branch develop");
  EXPECT_EQ(g.defaultBranch(bg(), fx.Path("b")), "develop");
  fx.Sh("git init -q -b work c && cd c && commit 1 one && git branch master");
  EXPECT_EQ(g.defaultBranch(bg(), fx.Path("c")), "master");
  fx.Sh("git init -q -b work d && cd d && commit 1 one");
  EXPECT_EQ(g.defaultBranch(bg(), fx.Path("d")), "work");
  // The fixture's root is not a repository, so each git command fails and no name is found.
  EXPECT_EQ(g.defaultBranch(bg(), fx.Path("")), "");
}

TEST(GitFactsTest, DefaultBranchNeverBeginsWithADash) {
  Fixture fx;
  const Gatherer g = gitGatherer();
  // A clone takes its origin HEAD from the remote: one that names a
  // "branch" like an option is passed over.
  fx.Sh("git init -q -b work a && cd a && commit 1 one && git branch main && "
        "git update-ref refs/remotes/origin/--output=x HEAD && "
        "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/--output=x");
  EXPECT_EQ(g.defaultBranch(bg(), fx.Path("a")), "main");
  // With nothing else, the current branch, unless it too is such a name.
  fx.Sh("git init -q -b work b && cd b && commit 1 one && git update-ref refs/heads/--output=y HEAD && "
        "git symbolic-ref HEAD refs/heads/--output=y");
  EXPECT_EQ(g.defaultBranch(bg(), fx.Path("b")), "");
  // Read as an option by git log, --output=x would write a file named x in the repository, so none
  // may be there.
  EXPECT_FALSE(std::filesystem::exists(fx.Path("a/x")));
}

// The order of the fields must match what branches() splits: full ref name, hash, date, subject.
// The subject comes last because it is free text. The sort matters too, as branches() keeps the
// order it is given.
const char* const kListing[] = {"for-each-ref", "--sort=-committerdate",
                                "--format=%(refname)%09%(objectname:short)%09%(committerdate:iso-strict)%09%(subject)",
                                "refs/heads"};

// Calls ExecRunner directly, so the listing does not appear among the calls a RecordingRunner has
// noted.
std::string listing(const std::string& dir) {
  Output got = ExecRunner(base::Context::Background(), dir, "git",
                          std::vector<std::string>(std::begin(kListing), std::end(kListing)));
  EXPECT_TRUE(got.ok());
  return got.out;
}

// The history has one branch of each kind: done was merged into trunk, 12-feature has two commits
// of its own while trunk moved on by one, and merges-only holds nothing but a merge of trunk.
TEST(GitFactsTest, BranchesWithTheirDistanceAndMergeState) {
  Fixture fx;
  fx.Sh(R"(git init -q -b trunk r && cd r && commit 30 base
git switch -q -c done && commit 29 "landed work" && git switch -q trunk && at 28 git merge -q --no-ff done -m "merge done"
git switch -q -c 12-feature && commit 5 "feature one" f.txt && commit 4 "feature two" f.txt two
git switch -q trunk && commit 3 "trunk moves" t.txt
git switch -q -c merges-only HEAD~1 && at 2 git merge -q --no-ff trunk -m "sync trunk"
git switch -q trunk)");
  testing::RecordingRunner rec;
  const Gatherer g = gitGatherer(&rec);
  std::vector<Branch> got = g.branches(bg(), fx.Path("r"), "trunk", listing(fx.Path("r")));
  ASSERT_EQ(got.size(), 3u);
  // Newest tip first; the default branch is not among them.
  EXPECT_EQ(got[0].Name, "merges-only");
  // It is ahead by its one merge commit, so the first count alone would call it unmerged. The
  // second count, without merges, gives 0 and settles it.
  EXPECT_EQ(got[0].Ahead, 1);
  EXPECT_TRUE(got[0].Merged);
  EXPECT_EQ(got[1].Name, "12-feature");
  EXPECT_EQ(got[1].When, DaysAgo(4));
  EXPECT_EQ(got[1].Subject, "feature two");
  EXPECT_EQ(got[1].Ahead, 2);
  EXPECT_EQ(got[1].Behind, 1);
  EXPECT_FALSE(got[1].Merged);
  EXPECT_EQ(got[2].Name, "done");
  EXPECT_EQ(got[2].Ahead, 0);
  EXPECT_TRUE(got[2].Merged);
  const std::vector<std::string> calls = rec.Calls();
  // The branches are measured by parallel tasks, so the order of calls can change from run to run.
  // The test looks for each command anywhere in the list.
  auto has = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
  EXPECT_TRUE(has("git rev-list --left-right --count trunk...12-feature"));
  EXPECT_TRUE(has("git rev-list --no-merges --count trunk..12-feature"));
  EXPECT_TRUE(has("git rev-list --no-merges --count trunk..merges-only"));
  // A merged branch needs no second count.
  EXPECT_FALSE(has("git rev-list --no-merges --count trunk..done"));
}

TEST(GitFactsTest, AtMostFifteenBranches) {
  Fixture fx;
  // Branch b$i has its only commit $i days back, so b1 is the newest and b16 the oldest. Each
  // starts from trunk, not from the branch before it.
  fx.Sh("git init -q -b trunk r && cd r && commit 40 base && "
        "for i in $(seq 1 16); do git switch -q -c b$i trunk && commit $i b$i; done");
  std::vector<Branch> got = gitGatherer().branches(bg(), fx.Path("r"), "trunk", listing(fx.Path("r")));
  // b16 is the one left out: the cap cuts the oldest end of the listing.
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(got.front().Name, "b1");
  EXPECT_EQ(got.back().Name, "b15");
  EXPECT_EQ(got.back().Ahead, 1);
}

TEST(GitFactsTest, CommitsWithinTwentyOneDaysOfTheNewest) {
  Fixture fx;
  // The newest commit is the merge at 98 days, so the window reaches back to 119 days.
  // "twenty-two" at 122 is outside and stops the reading. "five" at 105 lies within the window,
  // but it is the parent of "twenty-two" and comes after it in the log, so it is not reached.
  fx.Sh("git init -q -b trunk r && cd r && commit 105 five && commit 122 twenty-two && commit 110 ten && "
        "commit 100 zero && git switch -q -c side && commit 99 side && git switch -q trunk && "
        "at 98 git merge -q --no-ff side -m merged && git log -1 --format=%cI");
  testing::RecordingRunner rec;
  std::vector<Commit> got = gitGatherer(&rec).commits(bg(), fx.Path("r"), "trunk");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Subject, "merged");
  EXPECT_TRUE(got[0].Merge);
  EXPECT_EQ(got[1].Subject, "side");
  EXPECT_EQ(got[2].Subject, "zero");
  EXPECT_FALSE(got[2].Merge);
  EXPECT_EQ(got[2].When, DaysAgo(100));
  EXPECT_EQ(got[2].Author, "Ada");
  EXPECT_EQ(got[3].Subject, "ten");
  // Comparing the whole list shows that a single git command does all the work, with exactly these
  // arguments.
  EXPECT_EQ(rec.Calls(),
            std::vector<std::string>{"git log trunk -n 40 --format=%h%x09%cI%x09%an%x09%P%x09%s --"});
  // A branch that does not exist makes git log fail, which gives an empty list and not an error.
  EXPECT_TRUE(gitGatherer().commits(bg(), fx.Path("r"), "nope").empty());
}

TEST(GitFactsTest, UncommittedWorkOfEveryWorktree) {
  Fixture fx;
  // The edit is made only in the second worktree, and touch sets the file's time so that When can
  // be compared exactly.
  fx.Sh(R"(git init -q -b trunk r && cd r && commit 3 base a.txt && commit 2 more b.txt && commit 2 old c.txt
git worktree add -q -b side ../side
echo changed > ../side/a.txt
touch -d 2026-02-28T10:00:00Z ../side/a.txt)");
  std::vector<std::string> recorded;
  std::mutex mu;
  auto record = [&](std::string text) {
    std::lock_guard lock(mu);
    recorded.push_back(std::move(text));
  };
  const Gatherer g = gitGatherer();
  std::vector<WIP> got = g.wip(bg(), fx.Path("r"), record);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Dir, fx.Path("side"));
  EXPECT_EQ(got[0].Branch, "side");
  EXPECT_EQ(got[0].Files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(got[0].When, base::ParseRFC3339("2026-02-28T10:00:00Z").value());
  // Both worktrees are recorded, though only side has changes and is returned.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], fx.Path("r") + "\n## trunk\n");

  // A rename, a deleted file, a quoted name and an untracked one in the main
  // worktree; only the paths that exist give the time.
  fx.Sh(R"sh(cd r && git mv b.txt renamed.txt && git rm -q c.txt && printf x > 'sp ace.txt' && printf y > "$(printf 'tab\there')"
touch -d 2026-02-20T10:00:00Z 'sp ace.txt' "$(printf 'tab\there')")sh");
  got = g.wip(bg(), fx.Path("r"), nullptr);
  ASSERT_EQ(got.size(), 2u);
  // The folder passed in is read first, then the other worktrees, so r now comes before side.
  EXPECT_EQ(got[0].Dir, fx.Path("r"));
  // Git lists tracked changes before untracked files and sorts a rename by its new name, which
  // puts c.txt ahead of renamed.txt. Names with blanks or control characters keep git's quotes.
  EXPECT_EQ(got[0].Files,
            (std::vector<std::string>{"c.txt", "b.txt -> renamed.txt", "\"sp ace.txt\"", "\"tab\\there\""}));
  // The time comes from "sp ace.txt", found once its quotes are trimmed. The deleted c.txt and the
  // text "b.txt -> renamed.txt" match no file.
  EXPECT_EQ(got[0].When, base::ParseRFC3339("2026-02-20T10:00:00Z").value());

  // A deletion is the only change here: the work is still reported, but no file is left to give it
  // a time, so When stays zero.
  fx.Sh("git init -q -b trunk d && cd d && commit 1 one gone.txt && rm gone.txt");
  got = g.wip(bg(), fx.Path("d"), nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Files, std::vector<std::string>{"gone.txt"});
  EXPECT_TRUE(got[0].When.IsZero());
  // Outside a repository the worktree list and the status both fail, and the folder is left out.
  EXPECT_TRUE(g.wip(bg(), fx.Root(), nullptr).empty());
}

}  // namespace
}  // namespace pellora::catchup
