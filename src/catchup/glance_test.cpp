// Glances of fixture projects, their tags and facts text.
#include "catchup/glance.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "catchup/gitfixture_testing.h"
#include "catchup/sessions_testing.h"

namespace pellora::catchup {
namespace {

using testing::DaysAgo;

// The projects are passed in unsorted. "loose" is a plain directory, so git log fails there and it
// is dropped; "empty" is a repository without commits and is kept, last.
TEST(GlanceTest, ProjectsSortedAndNonGitLeftOut) {
  testing::Fixture fx;
  fx.Sh(R"sh(mkdir loose
git init -q -b main week && cd week && commit 7 "last week" && cd ..
git init -q -b main yesterday && cd yesterday && commit 1 "yesterday" && cd ..
git init -q -b main empty
git init -q -b main also && cd also && commit 1 "same time" && cd ..)sh");
  // No answers are set up; the fake is here so its log can show that gh was not called.
  testing::FakeGh gh;
  Gatherer g;
  g.Run = ExecRunner;
  std::vector<ProjectRef> projects;
  for (const char* name : {"loose", "week", "yesterday", "empty", "also"}) projects.push_back({name, fx.Path(name)});
  std::vector<Glance> got = g.Glances(testing::Bg(), projects);
  std::vector<std::string> names;
  for (const Glance& x : got) names.push_back(x.Name);
  // Equal times go by name; a repository without commits has no time.
  EXPECT_EQ(names, (std::vector<std::string>{"also", "yesterday", "week", "empty"}));
  EXPECT_EQ(got[1].LastCommit, "yesterday");
  // The number given to commit is the commit's age in days.
  EXPECT_EQ(got[1].LastActivity, DaysAgo(1));
  // None of these repositories has an origin, so no GitHub name is found and gh is skipped.
  EXPECT_TRUE(gh.Log().empty());
  EXPECT_FALSE(got[1].Missing);
}

// One repository covers the edge cases of each count. "merges-only" starts at the base commit and
// then merges trunk, so its only extra commit is a merge. The 51 loose files go past the 50 whose
// times are read.
TEST(GlanceTest, CountsOfOneProject) {
  testing::Fixture fx;
  fx.Sh(R"sh(git init -q -b trunk widgets && cd widgets && commit 10 base a.txt && setorigin
git switch -q -c work && commit 9 "work" w.txt && git switch -q trunk
git branch merges-only
commit 5 "newest" b.txt
git switch -q merges-only && at 4 git merge -q --no-ff trunk -m "m" && git switch -q trunk
for i in $(seq -w 1 51); do echo x > u$i.txt; touch -d 2026-02-20T00:00:00Z u$i.txt; done
touch -d 2026-02-28T00:00:00Z u51.txt
git mv b.txt renamed.txt && touch -d 2026-02-27T00:00:00Z renamed.txt)sh");
  testing::FakeGh gh;
  // The second pull request has no rollup, so it counts as open but not as failing.
  gh.Answer("pr list", R"([{"number":1,"isDraft":true,"statusCheckRollup":[{"conclusion":"FAILURE"}]},{"number":2}])");
  // The first title matches after trimming and without regard to case, giving two open boxes. The
  // box under "Fix QA" is not counted, and the label "Bug" matches "bug".
  gh.Answer("issue list",
            R"([{"title":"  qa pass","body":"- [ ] a\n- [ ] b\n- [x] c","labels":[{"name":"Bug"}]},)"
            R"({"title":"Fix QA","body":"- [ ] z","labels":[]}])");
  Gatherer g;
  g.Run = ExecRunner;
  auto [got, ok] = g.glance(testing::Bg(), {"widgets", fx.Path("widgets")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.Repo, "acme/widgets");
  // The merge on merges-only is 4 days old and newer than trunk's last commit, so it wins although
  // trunk is checked out.
  EXPECT_EQ(got.LastCommit, "m");
  // The rename is read under its new path; the 51st line is not read.
  EXPECT_EQ(got.LastActivity, base::ParseRFC3339("2026-02-27T00:00:00Z").value());
  // The rename plus 51 untracked files. Git lists the rename first, so u01 to u49 fill the rest of
  // the fifty and the February 28 time of u51 is not seen.
  EXPECT_EQ(got.WIP, 52);
  // work has commits of its own; merges-only adds only a merge.
  EXPECT_EQ(got.Unmerged, 1);
  EXPECT_EQ(got.OpenPRs, 2);
  EXPECT_EQ(got.FailingPRs, 1);
  EXPECT_EQ(got.Issues, 2);
  EXPECT_EQ(got.QAOpen, 2);
  EXPECT_EQ(got.BugIssues, 1);
  EXPECT_FALSE(got.Missing);
  const std::vector<std::string> log = gh.Log();
  // Exactly two gh calls, pull requests before issues.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "pr list --repo acme/widgets --state open --limit 20 --json number,isDraft,statusCheckRollup",
                     "issue list --repo acme/widgets --state open --limit 40 --json title,body,labels"}));

  // The issue listing succeeds this time, yet Missing stays true because one failed listing is
  // enough.
  testing::FakeGh broken;
  broken.Fail("pr list", 1, "offline");
  broken.Answer("issue list", "[]");
  auto [partial, partial_ok] = g.glance(testing::Bg(), {"widgets", fx.Path("widgets")});
  ASSERT_TRUE(partial_ok);
  EXPECT_TRUE(partial.Missing);
  EXPECT_EQ(partial.OpenPRs, 0);
  // The branch count follows directly, which shows that the issue count was left out.
  EXPECT_NE(GlanceFacts(testing::FixtureNow(), {partial}).find("; GitHub could not be read; 1 unmerged"),
            std::string::npos)
      << GlanceFacts(testing::FixtureNow(), {partial});
}

// The newer session comes from "sdk-cli" and is skipped as automated. It also must not count as
// activity, so LastActivity is 3 days ago rather than 2; the commit is 20 days old and does not
// interfere.
TEST(GlanceTest, LastSessionIsTheNewestTypedOne) {
  testing::Fixture fx;
  fx.Sh("git init -q -b main p && cd p && commit 20 one");
  const std::string dir = fx.Path("p");
  testing::Transcripts t(dir);
  // There is no title, so the first prompt is used: 500 letters are clipped to 400 characters,
  // that is 399 letters and the ellipsis.
  t.Put("older", std::string(500, 'f'), "ask", "answer", DaysAgo(3));
  t.Put("newest", "by a program", "run", "done", DaysAgo(2), "sdk-cli");
  Gatherer g;
  g.Run = ExecRunner;
  g.Transcripts = t.Root();
  auto [got, ok] = g.glance(testing::Bg(), {"p", dir});
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.LastSession, std::string(399, 'f') + "…");
  EXPECT_EQ(got.SessionWhen, DaysAgo(3));
  EXPECT_EQ(got.LastActivity, DaysAgo(3));
}

TEST(GlanceTest, Tags) {
  const base::Time now = testing::FixtureNow();
  using Tags = std::vector<Tag>;
  // Exactly 72 hours is already quiet; the case below, one hour less, is not.
  Glance g{.LastActivity = now.Add(-std::chrono::hours(72))};
  EXPECT_EQ(g.Tags(now), (Tags{{"quiet 3 days", "amber"}}));
  g.LastActivity = now.Add(-std::chrono::hours(71));
  EXPECT_EQ(g.Tags(now), Tags{});
  g.FailingPRs = 2;
  g.OpenPRs = 5;
  // The five open pull requests are not mentioned once some are failing.
  EXPECT_EQ(g.Tags(now), (Tags{{"2 PRs failing", "red"}}));
  g.FailingPRs = 0;
  g.OpenPRs = 1;
  g.QAOpen = 3;
  EXPECT_EQ(g.Tags(now), (Tags{{"1 PR open", "accent"}, {"QA 3 left", ""}}));
  // Five tags would apply here; the first four fill the limit and QA is dropped. Fifteen days
  // round down to 2 weeks.
  g = Glance{.LastActivity = DaysAgo(15), .FailingPRs = 1, .Unmerged = 2, .WIP = 1, .QAOpen = 3};
  EXPECT_EQ(g.Tags(now), (Tags{{"quiet 2 weeks", "amber"}, {"1 PR failing", "red"}, {"2 branches unmerged", ""},
                               {"uncommitted", "amber"}}));
}

TEST(GlanceTest, Facts) {
  // The heading shows local time, so the zone is set to UTC to make 09:05 hold on any machine.
  const base::Time now = base::ParseRFC3339("2026-03-01T09:05:00Z").value();
  ::setenv("TZ", "UTC", 1);
  const std::vector<Glance> glances = {
      Glance{.Name = "widgets",
             .Repo = "acme/widgets",
             .LastActivity = now.Add(-std::chrono::hours(30)),
             .LastCommit = std::string(110, 'c') + " \"quoted\"",
             .OpenPRs = 1,
             .FailingPRs = 1,
             .Unmerged = 1,
             .WIP = 2,
             .Issues = 3,
             .QAOpen = 4,
             .BugIssues = 2,
             .LastSession = "Fix\tlogin",
             .SessionWhen = now.Add(-std::chrono::hours(5))},
      Glance{.Name = "plain"},
  };
  // The subject is cut to 89 letters and an ellipsis, which removes its quoted end, and the tab in
  // the session title is escaped. "plain" has no times and no repository, so those parts vanish,
  // while the branch count is written even at zero.
  EXPECT_EQ(GlanceFacts(now, glances),
            "Today: Sunday March 1 2026, 09:05\n\nProjects, most recently active first:\n"
            "[project:widgets] last active yesterday; last commit \"" + std::string(89, 'c') + "…\"; "
            "1 pull request open (1 with failing checks); 3 open issues; 2 labelled bugs; 4 QA scenarios unchecked; "
            "1 unmerged local branch; 2 uncommitted files; its last session (5 hours ago) was asked: \"Fix\\tlogin\"\n"
            "[project:plain] no GitHub repository; 0 unmerged local branches\n");
}

}  // namespace
}  // namespace pellora::catchup
