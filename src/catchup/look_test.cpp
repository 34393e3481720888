/*
 * Checks the close look at a suggestion without running git or gh: a table of canned replies
 * stands in for the commands, and the exact command lines are part of what is tested. Each test
 * fills the table, calls look with a made-up suggestion and compares the facts, text, points and
 * recorded commands. The fixture pins the time zone to UTC, since the dates in the expected texts
 * are local days. A command missing from the table fails but still prints something, which
 * separates code that checks the result from code that uses the output regardless. firstParagraph
 * is tested on its own at the end.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/detail.h"
#include "catchup/fakegh_testing.h"
#include "json/marshal.h"

namespace pellora::catchup {
namespace {

// A runner that answers each command line (program and arguments joined by
// blanks) from a table, fails every other one, and keeps what ran where.
struct LookRunner {
  // The key is the whole command line, so a changed flag or a different order of arguments makes
  // the lookup miss and the command fail.
  std::map<std::string, std::string> replies;
  std::vector<std::string> ran;  // "dir: command line"

  Gatherer gatherer() {
    Gatherer g;
    // The function holds a pointer to this runner, so the runner must outlive the gatherer and
    // must not be moved in between.
    g.Run = [this](const base::Context&, const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args) {
      std::string line = program;
      for (const std::string& a : args) line += " " + a;
      // Recorded before the lookup, so failed commands are kept too.
      ran.push_back(dir + ": " + line);
      auto found = replies.find(line);
      // The failure still carries output, so a caller that ignores the error shows "partial" in
      // its text.
      if (found == replies.end()) return Output{"partial", base::Error(line + ": exit status 1")};
      return Output{found->second, std::nullopt};
    };
    return g;
  }
};

// The second piece of work has its own directory, to show where its command runs, and seven files,
// one more than the six points allowed.
Snapshot LookSnapshot() {
  Snapshot s;
  s.Project = "widgets";
  s.Dir = "/src/widgets";
  s.Repo = "acme/widgets";
  s.DefaultBranch = "main";
  s.WIP = {WIP{.Dir = "/src/widgets", .Branch = "main", .Files = {"a.go"}},
           WIP{.Dir = "/src/wt", .Branch = "retry", .Files = {"1", "2", "3", "4", "5", "6", "7"},
               .When = base::ParseRFC3339("2025-03-07T12:00:00Z").value()}};
  return s;
}

// The rank of 2 and the texts are fixed so that tests can see them come through unchanged. The
// date gives "Mar 7" wherever a look falls back on the evidence's time.
Item Suggestion(std::string id, std::string kind, int number = 0) {
  return Item{.Rank = 2,
              .Evidence = Evidence{.ID = std::move(id), .Kind = std::move(kind), .Title = "Its title",
                                   .Detail = "its detail", .When = base::ParseRFC3339("2025-03-07T12:00:00Z").value(),
                                   .Number = number},
              .Project = "widgets"};
}

std::vector<std::string> PointIDs(const Close& c) {
  std::vector<std::string> out;
  for (const Point& p : c.Points) out.push_back(p.ID);
  return out;
}

// The members are set up before the constructor's body, so TZ already holds UTC when tzset reads
// it. The destructor goes the other way: it first restores the variable, then has the C library
// read it again.
class LookTest : public ::testing::Test {
 protected:
  LookTest() { ::tzset(); }
  ~LookTest() override {
    tz_.reset();
    ::tzset();
  }
  // Each call makes a new gatherer over the same runner, so replies can be changed between calls
  // and ran keeps growing until a test clears it.
  std::shared_ptr<Close> look(const Item& it) {
    return runner_.gatherer().Look(base::Context::Background(), snap_, it);
  }
  // Optional so that the destructor can end it by hand: left to normal member destruction, TZ
  // would be restored only after the last tzset.
  std::optional<testing::ScopedSetenv> tz_{std::in_place, "TZ", "UTC"};
  LookRunner runner_;
  Snapshot snap_ = LookSnapshot();
};

TEST_F(LookTest, APullRequestWithItsFilesAndChecks) {
  std::string files;
  // Nine files go past the limit of six points, while the text must still list the ninth.
  for (int i = 1; i <= 9; ++i) {
    files += base::Sprintf(R"(%s{"path":"f%d.go","additions":%d,"deletions":2})", i == 1 ? "" : ",", i, i);
  }
  // The four checks cover a failure in upper and in lower case, a cancelled one and one with no
  // conclusion. Only "build" and "unit" may be reported.
  runner_.replies["gh pr view 412 --repo acme/widgets --json "
                  "title,body,state,isDraft,reviewDecision,updatedAt,files,statusCheckRollup"] =
      R"({"title":"Retry uploads","body":"Adds retries.","state":"OPEN","isDraft":true,"reviewDecision":"",)"
      R"("updatedAt":"2025-03-07T12:00:00Z","files":[)" + files +
      R"(],"statusCheckRollup":[{"name":"build","conclusion":"FAILURE"},{"name":"lint","conclusion":"CANCELLED"},)"
      R"({"name":"e2e","conclusion":""},{"name":"unit","conclusion":"failure"}]})";
  auto c = look(Suggestion("pr:412", "pr", 412));
  // One gh call has to supply everything the look shows.
  EXPECT_EQ(runner_.ran.size(), 1u);
  EXPECT_EQ(c->Facts, (std::vector<std::string>{"Draft, updated Mar 7, 9 files changed", "Failing checks: build, unit"}));
  EXPECT_TRUE(base::HasPrefix(c->Text, "Pull request #412 (draft): Retry uploads\n\nAdds retries.\n\nFiles:\nf1.go (+1 -2)\n"))
      << c->Text;
  EXPECT_TRUE(base::HasSuffix(c->Text, "f9.go (+9 -2)\n"));
  EXPECT_EQ(PointIDs(*c), (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5", "f6"}));
  // The point uses the minus sign U+2212, while the text for the model has a plain hyphen, as in
  // "f1.go (+1 -2)".
  EXPECT_EQ(c->Points[2], (Point{"f3", "f3.go", "+3 \u22122"}));
  EXPECT_EQ(c->Kind, "list");
  EXPECT_EQ(c->Quote, "");
  EXPECT_EQ(c->Item.Rank, 2);
}

// The reply table stays empty, so every command fails. What is left are the facts that need no
// command and the one-line text from the evidence.
TEST_F(LookTest, WhatCannotBeReadIsSaid) {
  struct Case {
    Item item;
    std::vector<std::string> facts;
  };
  // The three "wip" ids fail in different ways: 3 is past the two entries of the snapshot, "x" is
  // no number, and -1 is a number below the range. The last case has a kind that Look does not
  // know.
  const Case cases[] = {
      {Suggestion("pr:412", "pr", 412), {"Could not read the pull request from GitHub just now."}},
      {Suggestion("issue:9", "issue", 9), {"Could not read the issue from GitHub just now."}},
      {Suggestion("wip:3", "wip"), {}},
      {Suggestion("wip:x", "wip"), {}},
      {Suggestion("wip:-1", "wip"), {}},
      {Suggestion("session:nomatch", "session"), {}},
      {Suggestion("branch:gone", "branch"), {"Last commit Mar 7"}},
      {Suggestion("thing:1", "thing"), {}},
  };
  for (const Case& c : cases) {
    auto got = look(c.item);
    EXPECT_EQ(got->Facts, c.facts) << c.item.Evidence.ID;
    EXPECT_EQ(got->Text, c.item.Evidence.Kind + ": Its title. its detail") << c.item.Evidence.ID;
    EXPECT_TRUE(got->Points.empty()) << c.item.Evidence.ID;
  }
}

TEST_F(LookTest, AnIssueWithCommentsAndItsQAChecklist) {
  // The paragraphs before the quoted one are each passed over for a different reason: a heading,
  // an opening "*", and fewer than 60 bytes. The ticked task must not become a point.
  std::string body =
      "# QA\n\n**Bold opening line that is long enough to count as prose here, surely.**\n\nShort one, forty bytes "
      "long, no more.\n\nThe upload page must keep working on [Safari](https://x.test/s) and on phones, always.\n\n"
      "- [x] **Done** first\n- [ ] **Safari upload** — on a Mac\n";
  // With the Safari task this makes seven open ones, so the sixth point is "Scenario 6" and the
  // seventh task is left out.
  for (int i = 2; i <= 7; ++i) body += base::Sprintf("- [ ] Scenario %d\n", i);
  std::string comments;
  // Five comments, so that the text must start with the third; the check for "c2" below shows that
  // the second is gone.
  for (int i = 1; i <= 5; ++i) {
    comments += base::Sprintf(R"(%s{"body":"c%d","createdAt":"2025-03-0%dT12:00:00Z","author":{"login":"u%d"}})",
                              i == 1 ? "" : ",", i, i, i);
  }
  runner_.replies["gh issue view 7 --repo acme/widgets --json title,body,createdAt,updatedAt,labels,comments"] =
      R"({"title":" qa: uploads","body":)" + json::Quote(body) +
      R"(,"createdAt":"2025-03-01T12:00:00Z","updatedAt":"2025-03-07T12:00:00Z","labels":[{"name":"bug"},{"name":"ui"}],)"
      R"("comments":[)" + comments + "]}";
  auto c = look(Suggestion("issue:7", "issue", 7));
  EXPECT_EQ(c->Facts, (std::vector<std::string>{"Opened Mar 1, updated Mar 7, 5 comments", "Labels: bug, ui"}));
  EXPECT_EQ(c->Quote, "The upload page must keep working on Safari and on phones, always.");
  EXPECT_EQ(c->Kind, "checklist");
  EXPECT_EQ(PointIDs(*c), (std::vector<std::string>{"q1", "q2", "q3", "q4", "q5", "q6"}));
  // The bold part of the task becomes the title, and what follows the dash becomes the detail.
  EXPECT_EQ(c->Points[0], (Point{"q1", "Safari upload", "on a Mac"}));
  EXPECT_EQ(c->Points[5].Title, "Scenario 6");
  EXPECT_TRUE(base::HasPrefix(c->Text, "Issue #7:  qa: uploads\n\n# QA\n")) << c->Text;
  EXPECT_TRUE(base::HasSuffix(c->Text, "\nComment by u3 on Mar 3:\nc3\n\nComment by u4 on Mar 4:\nc4\n\nComment by u5 on Mar 5:\nc5\n"))
      << c->Text;
  EXPECT_FALSE(base::Contains(c->Text, "c2\n"));

  // This reply has no labels or comments keys at all, so neither a comment count nor a labels fact
  // may appear.
  runner_.replies["gh issue view 8 --repo acme/widgets --json title,body,createdAt,updatedAt,labels,comments"] =
      R"({"title":"Plain","body":"","createdAt":"2025-03-01T12:00:00Z","updatedAt":"2025-03-07T12:00:00Z"})";
  auto plain = look(Suggestion("issue:8", "issue", 8));
  EXPECT_EQ(plain->Facts, std::vector<std::string>{"Opened Mar 1, updated Mar 7"});
  EXPECT_EQ(plain->Kind, "list");
}

TEST_F(LookTest, ABranchItsWorkAndTheOtherKinds) {
  std::string log;
  // The subjects contain a tab themselves, to show that only the first two tabs of a line separate
  // fields. The "broken line" added next has none and must vanish.
  for (int i = 1; i <= 12; ++i) log += base::Sprintf("h%02d\t2025-03-%02dT10:00:00+00:00\tSubject %d\twith a tab\n", i, i, i);
  log += "broken line\n";
  runner_.replies["git log main..feat -n 12 --format=%h%x09%cI%x09%s --"] = log;
  runner_.replies["git diff --stat main...feat --"] = " a.go | 3 ++-\n";
  auto b = look(Suggestion("branch:feat", "branch"));
  // The order counts here: first the log with two dots, then the stat with three.
  EXPECT_EQ(runner_.ran, (std::vector<std::string>{"/src/widgets: git log main..feat -n 12 --format=%h%x09%cI%x09%s --",
                                                   "/src/widgets: git diff --stat main...feat --"}));
  EXPECT_TRUE(base::HasPrefix(b->Text, "Branch feat, commits not in main, newest first:\n[c:h01] Mar 1: Subject 1\twith a tab\n"));
  EXPECT_TRUE(base::HasSuffix(b->Text, "[c:h12] Mar 12: Subject 12\twith a tab\n\n a.go | 3 ++-\n"));
  EXPECT_EQ(b->Points.size(), 6u);
  EXPECT_EQ(b->Points[0], (Point{"c:h01", "Subject 1\twith a tab", "Mar 1"}));
  EXPECT_EQ(b->Facts, std::vector<std::string>{"Last commit Mar 7"});

  // Only the diffstat could be read.
  runner_.replies.erase("git log main..feat -n 12 --format=%h%x09%cI%x09%s --");
  // The text starts with a line break because the stat is appended to a text the failed log left
  // empty.
  EXPECT_EQ(look(Suggestion("branch:feat", "branch"))->Text, "\n a.go | 3 ++-\n");

  // Cleared so that the next comparison sees only the command for the uncommitted work.
  runner_.ran.clear();
  runner_.replies["git diff --stat --"] = " 7 files changed\n";
  auto w = look(Suggestion("wip:1", "wip"));
  EXPECT_EQ(runner_.ran, std::vector<std::string>{"/src/wt: git diff --stat --"});
  EXPECT_EQ(w->Text, "Uncommitted changes in /src/wt on branch retry:\n1\n2\n3\n4\n5\n6\n7\n 7 files changed\n");
  EXPECT_EQ(PointIDs(*w), (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5", "f6"}));
  EXPECT_EQ(w->Points[0], (Point{"f1", "1", ""}));
  EXPECT_EQ(w->Facts, std::vector<std::string>{"On retry, last touched Mar 7"});

  std::string ci;
  for (int i = 1; i <= 100; ++i) ci += base::Sprintf("line %d\r\n", i);
  runner_.replies["gh run view 55 --repo acme/widgets --log-failed"] = ci;
  auto run = look(Suggestion("ci:55", "ci"));
  EXPECT_TRUE(base::HasPrefix(run->Text, "The end of the failed CI run's log:\nline 61\nline 62\n")) << run->Text;
  EXPECT_TRUE(base::HasSuffix(run->Text, "\nline 100"));
  EXPECT_EQ(run->Facts, std::vector<std::string>{"Run Mar 7"});
  // Run 56 has no reply, yet its day is still stated because it comes from the evidence.
  EXPECT_EQ(look(Suggestion("ci:56", "ci"))->Facts, std::vector<std::string>{"Run Mar 7"});

  // A stash's command is not checked: what it printed is used.
  Item stash = Suggestion("stash:1", "stash");
  stash.Evidence.Detail = "stash@{1}";
  EXPECT_EQ(look(stash)->Text, "Stash stash@{1}: Its title\npartial");
  EXPECT_EQ(runner_.ran.back(), "/src/widgets: git stash show --stat stash@{1}");
}

TEST_F(LookTest, SessionsSharingTheirShortID) {
  // Both ids shorten to "abcdefgh", so one suggestion matches two sessions: both days are listed,
  // but only the later entry's text is kept.
  snap_.Sessions = {SessionNote{.ID = "abcdefgh-1", .When = base::ParseRFC3339("2025-03-05T12:00:00Z").value(),
                                .First = "f1", .Ask = "a1", .Answer = "r1"},
                    SessionNote{.ID = "abcdefgh-2", .When = base::ParseRFC3339("2025-03-06T12:00:00Z").value(),
                                .First = "f2", .Ask = "a2", .Answer = "r2"}};
  auto c = look(Suggestion("session:abcdefgh", "session"));
  EXPECT_EQ(c->Facts, (std::vector<std::string>{"Last active Mar 5", "Last active Mar 6"}));
  EXPECT_EQ(c->Text, "A coding session, last active Mar 6.\nIt was first asked: f2\nIt was last asked: a2\n"
                     "Its last turn ended:\nr2\n");
  // Sessions are answered from the snapshot alone, without a command.
  EXPECT_TRUE(runner_.ran.empty());
}

TEST(FirstParagraphTest, Cases) {
  // Seventy bytes clear the 60-byte minimum, so the blocks in the fourth case are refused for
  // their first characters and not for their length. In the last case 300 letters become 259 plus
  // the ellipsis, which shows that the limit of 260 includes it.
  const std::string long_text(70, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"# Title\n\n- a list item that is long enough to be prose if it were not a list\n\n| a | table |", ""},
      {"Too short.\r\n\r\n" + long_text, long_text},
      {"> " + long_text + "\n\n<b>" + long_text + "</b>\n\n1. " + long_text + "\n\n```\n" + long_text + "\n```", ""},
      {"Some **bold** and `code` in a paragraph\nthat runs over two lines, it is long.",
       "Some bold and code in a paragraph that runs over two lines, it is long."},
      {std::string(300, 'y'), std::string(259, 'y') + "…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(firstParagraph(in), want) << in;
}

}  // namespace
}  // namespace pellora::catchup
