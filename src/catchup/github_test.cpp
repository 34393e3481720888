// The GitHub readers against the fake gh.
#include "catchup/github.h"

#include <gtest/gtest.h>

#include "catchup/fakegh_testing.h"
#include "catchup/snapshot.h"
#include "json/record.h"

namespace pellora::catchup {
namespace {

// Built on the first call and shared by the tests after that; being static, it outlives every
// reference handed out.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Sets the two fields the readers take as input: Repo goes into --repo, while DefaultBranch picks
// the branch for runs and leaves out merged pull requests whose head is that branch.
Snapshot widgets() {
  Snapshot s;
  s.Repo = "acme/widgets";
  s.DefaultBranch = "trunk";
  return s;
}

// Runs commands through ExecRunner, so each test using it sets up its FakeGh before calling a
// reader.
Gatherer ghGatherer() {
  Gatherer g;
  g.Run = ExecRunner;
  return g;
}

// A failing check outranks a pending one, and a pending one outranks passing, wherever they stand
// in the list. The braces fill Conclusion, State and Status in that order.
TEST(GitHubFactsTest, ChecksWord) {
  auto pr = [](std::vector<ghCheck> c) {
    ghPR p;
    p.StatusCheckRollup = std::move(c);
    return checks(p);
  };
  EXPECT_EQ(pr({}), "");
  // The second check says COMPLETED but has neither conclusion nor state, so it counts as pending
  // and outweighs the success beside it.
  EXPECT_EQ(pr({{"SUCCESS", "", ""}, {"", "", "COMPLETED"}}), "pending");
  // The blank first check would be pending by itself; the failure in third place still wins, so
  // the scan may not stop at the first undecided check.
  EXPECT_EQ(pr({{"", "", ""}, {"SUCCESS", "", ""}, {"TIMED_OUT", "", ""}}), "failing");
  EXPECT_EQ(pr({{"TIMED_OUT", "", ""}, {"", "PENDING", ""}}), "failing");
  EXPECT_EQ(pr({{"failure", "", ""}}), "failing");
  // A conclusion of spaces counts as empty, so the state decides, and its lower case makes no
  // difference.
  EXPECT_EQ(pr({{"  ", "error", ""}}), "failing");
  // NEUTRAL and SKIPPED do not hold a pull request back, and the last check passes on its state
  // alone.
  EXPECT_EQ(pr({{"SUCCESS", "", ""}, {"NEUTRAL", "", ""}, {"SKIPPED", "", ""}, {"", "SUCCESS", ""}}), "passing");
  EXPECT_EQ(pr({{"", "QUEUED", "IN_PROGRESS"}}), "pending");
}

TEST(GitHubFactsTest, OpenPullRequests) {
  testing::FakeGh gh;
  // The key is only the beginning of the command; the log comparison below pins the full argument
  // list.
  gh.Answer("pr list --repo acme/widgets --state open",
            R"([{"number":7,"title":"Thumbnails","isDraft":true,"reviewDecision":"APPROVED","headRefName":"thumbs",)"
            R"("updatedAt":"2026-02-28T10:00:00Z","url":"https://github.com/acme/widgets/pull/7","author":{"login":"ada"},)"
            R"("statusCheckRollup":[{"conclusion":"FAILURE","state":"","status":"COMPLETED"}]},)"
            R"({"number":8,"title":"Docs","isDraft":false,"reviewDecision":"","headRefName":"docs",)"
            R"("updatedAt":"2026-02-27T10:00:00Z","url":"u8","author":null,"statusCheckRollup":[]}])");
  Snapshot s = widgets();
  ASSERT_TRUE(ghGatherer().openPRs(bg(), "", s));
  // A single log entry shows that all fields, the checks included, come from one gh call.
  EXPECT_EQ(gh.Log(), std::vector<std::string>{"pr list --repo acme/widgets --state open --limit 20 --json "
                                               "number,title,isDraft,reviewDecision,headRefName,updatedAt,url,"
                                               "author,statusCheckRollup"});
  ASSERT_EQ(s.OpenPRs.size(), 2u);
  const PR& p = s.OpenPRs[0];
  EXPECT_EQ(p.Number, 7);
  EXPECT_EQ(p.Title, "Thumbnails");
  EXPECT_EQ(p.Branch, "thumbs");
  EXPECT_EQ(p.URL, "https://github.com/acme/widgets/pull/7");
  EXPECT_TRUE(p.Draft);
  EXPECT_EQ(p.Review, "APPROVED");
  EXPECT_EQ(p.Checks, "failing");
  EXPECT_EQ(p.Updated, base::ParseRFC3339("2026-02-28T10:00:00Z").value());
  // mergedAt is not among the requested fields, so the time stays zero.
  EXPECT_TRUE(p.MergedAt.IsZero());
  EXPECT_EQ(p.Author, "ada");
  // An empty rollup gives an empty word, not "passing"; the null author likewise reads as an empty
  // login.
  EXPECT_EQ(s.OpenPRs[1].Checks, "");
  EXPECT_EQ(s.OpenPRs[1].Author, "");
}

// The newest merge is number 2 on March 1 at 12:00, so the window opens on February 8 at 12:00.
// Numbers 1 and 5 lie exactly on that limit and stay; number 3 is a day older and goes. Measured
// from number 4 instead, the limit would be February 7 and number 3 would stay.
TEST(GitHubFactsTest, MergedPullRequestsWithinTwentyOneDaysOfTheNewestMerge) {
  testing::FakeGh gh;
  // The newest merge came from the default branch itself: it is left out,
  // but the window is still measured from it.
  gh.Answer("pr list --repo acme/widgets --state merged",
            R"([{"number":1,"title":"twenty","headRefName":"a","mergedAt":"2026-02-08T12:00:00Z","url":"u1","author":{"login":"x"}},)"
            R"({"number":2,"title":"release","headRefName":"trunk","mergedAt":"2026-03-01T12:00:00Z","url":"u2"},)"
            R"({"number":3,"title":"twenty-two","headRefName":"b","mergedAt":"2026-02-07T12:00:00Z","url":"u3"},)"
            R"({"number":4,"title":"one","headRefName":"c","mergedAt":"2026-02-28T12:00:00Z","url":"u4"},)"
            R"({"number":5,"title":"exactly","headRefName":"d","mergedAt":"2026-02-08T12:00:00Z","url":"u5"}])");
  Snapshot s = widgets();
  ASSERT_TRUE(ghGatherer().mergedPRs(bg(), "", s));
  EXPECT_EQ(gh.Log(), std::vector<std::string>{
                          "pr list --repo acme/widgets --state merged --limit 20 --json "
                          "number,title,headRefName,mergedAt,url,author"});
  std::vector<int> numbers;
  for (const PR& p : s.MergedPRs) numbers.push_back(p.Number);
  // Sorted by merge time, newest first; 1 and 5 merged at the same moment and keep the reply's
  // order.
  EXPECT_EQ(numbers, (std::vector<int>{4, 1, 5}));
  EXPECT_EQ(s.MergedPRs[1].Author, "x");
  // updatedAt is not requested for merged pull requests, so Updated stays zero.
  EXPECT_TRUE(s.MergedPRs[1].Updated.IsZero());
}

// Checkboxes count only when the trimmed title starts with QA in either case. Issue 1 has an open
// box but no such title, and issue 4 has QA in the middle, so both end with zero counts.
TEST(GitHubFactsTest, IssuesWithTheirQAChecklists) {
  testing::FakeGh gh;
  std::string twelve;
  // The doubled backslash puts an escaped line break into the JSON string; a raw one would make
  // the reply invalid JSON.
  for (int i = 1; i <= 12; ++i) twelve += "- [ ] **Case " + std::to_string(i) + "** - detail\\n";
  gh.Answer("issue list --repo acme/widgets",
            R"([{"number":1,"title":"Old bug","url":"u1","body":"- [ ] not QA","updatedAt":"2026-02-01T00:00:00Z",)"
            R"("createdAt":"2026-01-01T00:00:00Z","milestone":null,"labels":[{"name":"bug"},{"name":"ui"}]},)"
            R"({"number":2,"title":"  qa: photos","url":"u2","body":"- [x] one\n- [ ] **two** — more\n- [X] three\n- [ ] four\n- [ ] five",)"
            R"("updatedAt":"2026-02-20T00:00:00Z","createdAt":"2026-01-02T00:00:00Z","milestone":{"title":"M"},"labels":[]},)"
            R"({"number":3,"title":"QA sweep","url":"u3","body":")" + twelve + R"(","updatedAt":"2026-02-20T00:00:00Z",)"
            R"("createdAt":"2026-01-03T00:00:00Z"},)"
            R"({"number":4,"title":"Fix QA login","url":"u4","body":"- [ ] x","updatedAt":"2026-02-25T00:00:00Z","createdAt":"2026-01-04T00:00:00Z"}])");
  Snapshot s = widgets();
  ASSERT_TRUE(ghGatherer().issues(bg(), "", s));
  EXPECT_EQ(gh.Log(), std::vector<std::string>{"issue list --repo acme/widgets --state open --limit 40 --json "
                                               "number,title,url,body,updatedAt,createdAt,milestone,labels"});
  ASSERT_EQ(s.Issues.size(), 4u);
  // Newest update first; equal times keep the reply's order.
  EXPECT_EQ(s.Issues[0].Number, 4);
  EXPECT_EQ(s.Issues[1].Number, 2);
  EXPECT_EQ(s.Issues[2].Number, 3);
  EXPECT_EQ(s.Issues[3].Number, 1);
  EXPECT_EQ(s.Issues[0].QATotal, 0);
  // Both [x] and [X] count as checked, so of five boxes three are open.
  EXPECT_EQ(s.Issues[1].QATotal, 5);
  EXPECT_EQ(s.Issues[1].QAOpen, 3);
  // Where an item has a bold part, just that part is kept: "**two** — more" becomes "two".
  EXPECT_EQ(s.Issues[1].Unchecked, (std::vector<std::string>{"two", "four", "five"}));
  EXPECT_EQ(s.Issues[1].Milestone, "M");
  // QAOpen counts all twelve open boxes while Unchecked stops at eight, so the count can't be
  // taken from the list's size.
  EXPECT_EQ(s.Issues[2].QAOpen, 12);
  ASSERT_EQ(s.Issues[2].Unchecked.size(), 8u);
  EXPECT_EQ(s.Issues[2].Unchecked[7], "Case 8");
  EXPECT_EQ(s.Issues[3].Labels, (std::vector<std::string>{"bug", "ui"}));
  // A null milestone reads as an empty string, and issue 3 shows that leaving out milestone and
  // labels is accepted too.
  EXPECT_EQ(s.Issues[3].Milestone, "");
  EXPECT_EQ(s.Issues[3].QAOpen, 0);
  EXPECT_EQ(s.Issues[3].Created, base::ParseRFC3339("2026-01-01T00:00:00Z").value());
}

TEST(GitHubFactsTest, Runs) {
  testing::FakeGh gh;
  gh.Answer("run list",
            R"([{"databaseId":9000000001,"name":"CI","conclusion":"failure","status":"completed",)"
            R"("createdAt":"2026-02-28T10:00:00Z","url":"r1"},{"databaseId":2,"name":"CI","conclusion":"","status":"in_progress",)"
            R"("createdAt":"2026-02-28T11:00:00Z","url":"r2"}])");
  Snapshot s = widgets();
  ASSERT_TRUE(ghGatherer().runs(bg(), "", s));
  // The branch argument is the snapshot's DefaultBranch.
  EXPECT_EQ(gh.Log(), std::vector<std::string>{"run list --repo acme/widgets --branch trunk --limit 3 --json "
                                               "databaseId,name,conclusion,status,createdAt,url"});
  ASSERT_EQ(s.Runs.size(), 2u);
  // This id is beyond 32 bits, whose unsigned maximum is 4294967295, so it must be read and stored
  // in a wider type.
  EXPECT_EQ(s.Runs[0].ID, 9000000001);
  EXPECT_EQ(s.Runs[0].Conclusion, "failure");
  // The later run stays second: runs keep the order of the reply.
  EXPECT_EQ(s.Runs[1].Status, "in_progress");
  EXPECT_EQ(s.Runs[1].When, base::ParseRFC3339("2026-02-28T11:00:00Z").value());
}

// Covers three ways to fail: a command that exits with an error, a reply that is not JSON, and
// JSON with a wrong type. In each case the reader returns an error and its list stays empty.
TEST(GitHubFactsTest, FailuresAppendNothing) {
  testing::FakeGh gh;
  // This one entry serves both the open and the merged listing, since both commands start with "pr
  // list".
  gh.Fail("pr list", 1, "HTTP 401: Bad credentials\n");
  gh.Answer("issue list", "not json");
  // A string stands where the id must be a number, which fails the whole reply rather than giving
  // a run with id zero.
  gh.Answer("run list", R"([{"databaseId":"x"}])");
  Snapshot s = widgets();
  const Gatherer g = ghGatherer();
  base::Status st = g.openPRs(bg(), "", s);
  // An assertion that ends the test, because the next check reads error(), which needs a failed
  // status.
  ASSERT_FALSE(st);
  // The message joins the full command, the exit status and the command's error text, with the
  // trailing line break removed.
  EXPECT_EQ(st.error().Message(),
            "gh pr list --repo acme/widgets --state open --limit 20 --json "
            "number,title,isDraft,reviewDecision,headRefName,updatedAt,url,author,statusCheckRollup: "
            "exit status 1 (HTTP 401: Bad credentials)");
  EXPECT_FALSE(g.mergedPRs(bg(), "", s));
  EXPECT_FALSE(g.issues(bg(), "", s));
  EXPECT_FALSE(g.runs(bg(), "", s));
  EXPECT_TRUE(s.OpenPRs.empty());
  EXPECT_TRUE(s.MergedPRs.empty());
  EXPECT_TRUE(s.Issues.empty());
  EXPECT_TRUE(s.Runs.empty());
}

}  // namespace
}  // namespace pellora::catchup
