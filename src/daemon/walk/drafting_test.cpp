// Writing a draft at the line on screen: the refusals, the read-backs of
// each kind, the line located in the pull request, the rows the model
// sees, and the session that owns the walked code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "brief/roles.h"
#include "catchup/fakegh_testing.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/routing/routing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/drafts_testing.h"
#include "daemon/walk/walk.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Context rows with equal old and new numbers, so the row at index i is line first + i.
std::vector<walk::Row> rowsFrom(int first, int n) {
  std::vector<walk::Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back(walk::Row{' ', first + i, first + i, "code"});
  return rows;
}

// Reduces rows to their new-side numbers, the side rowsWindow searches, so that failures print
// readable lists.
std::vector<int> numbers(const std::vector<walk::Row>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r.New);
  return out;
}

// Covers the window clipped at the start, whole, clipped at the end, and the fallback for an
// unknown line.
TEST(DraftRows, TheModelSeesUpToEightRowsEitherSideOfTheLine) {
  const auto rows = rowsFrom(100, 30);
  struct Case {
    int line;
    int first, count;
  };
  for (const Case& c : std::vector<Case>{
           {102, 100, 11},  // third row: 2 before, the row, 8 after
           {115, 107, 17},  // in the middle
           {129, 121, 9},   // the last row
           {999, 100, 17},  // not found: the first 17
       }) {
    std::vector<int> want;
    for (int i = 0; i < c.count; ++i) want.push_back(c.first + i);
    EXPECT_EQ(numbers(rowsWindow(rows, c.line)), want) << c.line;
  }
  // Fewer than 17 rows and no match: the fallback must stop at the last row.
  EXPECT_EQ(numbers(rowsWindow(rowsFrom(1, 5), 99)), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(rowsWindow({}, 1).empty());
}

TEST(DraftOwner, TheMostRecentLiveLocalSessionInTheWalkedCodeOwnsIt) {
  // The defaults describe a live session on this machine; agoSeconds becomes LastActive as an age,
  // so a smaller number is more recent.
  auto candidate = [](const std::string& id, const std::string& cwd, const std::string& project, int agoSeconds,
                      bool live = true, const std::string& host = "") {
    brief::RouteCandidate c;
    c.SessionID = id;
    c.Cwd = cwd;
    c.Project = project;
    c.LastActive = std::chrono::seconds(agoSeconds);
    c.Live = live;
    c.Host = host;
    return c;
  };
  walk::Subject s;
  s.Dir = "/src/widgets";
  s.Project = "widgets";
  // Captures the subject by reference, so clearing its folder further down changes what later
  // calls match.
  auto owner = [&](const std::vector<brief::RouteCandidate>& cs) {
    auto o = ownerAmong(cs, s);
    return o ? o->SessionID : std::string("none");
  };
  // A session in a subfolder counts as in the walked code, and 30 seconds beats 300.
  EXPECT_EQ(owner({candidate("old", "/src/widgets", "", 300), candidate("new", "/src/widgets/api", "", 30)}), "new");
  // Equal ages keep the candidate listed first.
  EXPECT_EQ(owner({candidate("a", "/src/widgets", "", 30), candidate("b", "/src/widgets", "", 30)}), "a");
  // Both would win on age, but one has a host and the other is not live.
  EXPECT_EQ(owner({candidate("far", "/src/widgets", "", 1, true, "mini"), candidate("dead", "/src/widgets", "", 1, false)}),
            "none");
  // Shares the prefix "/src/widgets" but not the folder, which is what the added slash guards
  // against.
  EXPECT_EQ(owner({candidate("sibling", "/src/widgetsmore", "", 1)}), "none");
  // The folder does not match, so only the project name, compared without case, can select it.
  EXPECT_EQ(owner({candidate("named", "/elsewhere", "WIDGETS", 10)}), "named");
  s.Dir.clear();
  // With no folder in the subject, only the project could match, and this candidate has none.
  EXPECT_EQ(owner({candidate("dir", "/src/widgets", "", 1)}), "none");
}

// Runs draftAtLine against a sandboxed daemon with canned GitHub answers and a hand-built tour.
// Each test calls Walk first, as Act uses the host and flow that Walk sets up.
class DraftAtLine : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    d->queue->SetEngine(std::make_shared<speechtest::GateEngine>(true));
    gh.Answer("pr view 12", R"({"headRefOid":"abc123"})");
    gh.Answer("pr diff 12",
              "diff --git a/src/retry.go b/src/retry.go\n--- a/src/retry.go\n+++ b/src/retry.go\n"
              "@@ -40,3 +40,4 @@\n ctx\n+timeout := 2\n ctx\n ctx\n");
  }
  // A playing walkthrough of `subject` whose stop 1 (src/retry.go from
  // line 38) lights line 42.
  void Walk(const walk::Subject& subject) {
    // No planner is given, so the draft text comes from plainDraft and the wording the tests
    // expect is fixed.
    host = std::make_shared<walkHost>(d.get(), nullptr);
    auto tour = std::make_shared<walk::Tour>();
    tour->Subject = subject;
    walk::Stop st;
    st.N = 1;
    st.Title = "The retry loop";
    st.Path = "src/retry.go";
    st.From = 38;
    st.Rows = rowsFrom(38, 12);
    st.Say = "Here the loop waits. Then it tries again.";
    st.Highlights = {{"h1", 42, 1, ""}};
    st.Phrases = {{0, "h1"}};
    tour->Stops = {st};
    host->tour = tour;
    f = d->flows->startFlow("walk", "walk me through it", host);
    host->flow = f;
    {
      std::lock_guard lock(d->walks->mu);
      d->walks->host = host;
    }
    flowPart p;
    p.Kind = "stop";
    p.Say = st.Say;
    p.Stop = 1;
    p.Scene = {{"format", "pellora.scene/0"},
               {"root", {{"type", "code"}, {"id", "code"}, {"first_line", 38}, {"source", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj"}}}};
    p.Speak = [](const std::string&, const sceneDoc&, const flowLine&) { return std::vector<std::string>{}; };
    d->flows->addFlowPart(f, std::move(p));
    // Puts the flow at the first part by hand, as though stop 1 were being spoken; placeFor reads
    // this position under the same lock.
    std::lock_guard lock(d->flows->mu);
    f->at.part = 0;
    f->at.stop = 1;
  }
  std::string Act(const std::string& action, const std::string& text, int line = 0) {
    protocol::FlowControl c;
    c.action = action;
    c.text = text;
    c.line = line;
    return draftAtLine(*d, host, f, host->tourSnapshot(), c);
  }
  std::string State() {
    std::lock_guard lock(d->flows->mu);
    return f->state;
  }
  std::vector<std::string> Feed() {
    std::vector<std::string> out;
    for (const auto& e : d->pelloraFeed->history()) out.push_back(e.body);
    return out;
  }
  catchup::testing::FakeGh gh;
  std::shared_ptr<walkHost> host;
  flowRef f;
};

// Follows one comment through everything it touches: the sentence, the flow's state, the event
// rows, the stored draft, the GitHub calls, the card, the feed and the log.
TEST_F(DraftAtLine, AFlaggedLineInTheChangeIsReadBackAndWaitsForAnAnswer) {
  Walk(drafttest::prSubject());
  {
    std::lock_guard lock(d->mu);
    // A plan waiting beforehand, so that the check at the end can show that drafting dropped it.
    d->plan = std::make_shared<pendingPlan>();
  }
  EXPECT_EQ(Act("flag", "  the timeout is too short "),
            "Flagging line 42. Flagged on line 42: The timeout is too short. Post it to pull request 12 now, or keep "
            "it for the review?");
  EXPECT_EQ(State(), "detour");
  auto [rows, actions] = host->draftsInfo();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "d1");
  EXPECT_EQ(rows[0].kind, "comment");
  EXPECT_TRUE(rows[0].asking);
  EXPECT_EQ(rows[0].target, "PR #12 on acme/widgets");
  EXPECT_EQ(rows[0].path, "src/retry.go");
  EXPECT_EQ(rows[0].line, 42);
  EXPECT_EQ(rows[0].stop, 1);
  // The subject is a pull request with a repository and a project, so all the actions are offered,
  // in the order draftActions adds them.
  EXPECT_THAT(actions, ElementsAre("flag", "issue", "ask_session", "remember", "approve"));

  auto draft = actsOf(*host).draft("d1");
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->said, "the timeout is too short");
  EXPECT_EQ(draft->commit, "abc123");
  EXPECT_TRUE(draft->inDiff);
  EXPECT_EQ(draft->permalink, "https://github.com/acme/widgets/blob/abc123/src/retry.go#L42");
  EXPECT_EQ(numbers(draft->rows), numbers(rowsFrom(38, 12)));
  EXPECT_TRUE(actsOf(*host).resume) << "the tour was playing";
  // Matches the whole log in order: the head first, then the diff, and no further call.
  EXPECT_THAT(gh.Log(), ElementsAre("pr view 12 -R acme/widgets --json headRefOid", "pr diff 12 -R acme/widgets"));

  // The card is on the stop's scene; the held plan gave way.
  {
    std::lock_guard lock(d->flows->mu);
    EXPECT_EQ(f->parts[0].Scene["root"]["comments"][0]["id"], "c-d1");
  }
  {
    std::lock_guard lock(d->mu);
    EXPECT_FALSE(d->plan);
  }
  EXPECT_THAT(Feed(), testing::Contains("Drafted a review comment for PR #12 on acme/widgets (not posted)"));
  EXPECT_THAT(logged(), HasSubstr("walk: draft d1 (comment) at src/retry.go:42 for PR #12 on acme/widgets, in diff "
                                  "true, fallback true: \"The timeout is too short.\""));
}

TEST_F(DraftAtLine, ALineOutsideTheChangeWouldGoOnTheFileAndGitHubFailuresAreLogged) {
  Walk(drafttest::prSubject());
  EXPECT_THAT(Act("flag", "rename this", 47),
              HasSubstr("Flagged on line 47, which isn't part of the change, so it would go on the file: Rename this. "
                        "Post it"));
  gh.Fail("pr view 12", 1, "HTTP 404: Not Found");
  gh.Fail("pr diff 12", 1, "HTTP 404: Not Found");
  EXPECT_THAT(Act("flag", "and this", 41), HasSubstr("line 41, which isn't part of the change"));
  auto second = actsOf(*host).draft("d2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->commit, "");
  // No commit was learned, and so there is no link either.
  EXPECT_EQ(second->permalink, "");
  EXPECT_THAT(logged(), HasSubstr("walk: draft d2: the pull request's head: gh pr view 12"));
  EXPECT_THAT(logged(), HasSubstr("walk: draft d2: the pull request's diff: gh pr diff 12"));
}

// Each case must leave the flow playing and the draft counter at 0, which shows that the refusal
// came before both the hold and newDraft.
TEST_F(DraftAtLine, WhatTheSubjectCannotTakeIsRefusedWithoutADraftOrAHold) {
  walk::Subject branch = drafttest::prSubject();
  branch.Kind = "branch";
  branch.Number = 0;
  walk::Subject local;
  local.Kind = "file";
  // The subject itself would accept a comment; what is missing is a stop, removed below.
  walk::Subject nothing = drafttest::prSubject();
  struct Case {
    walk::Subject subject;
    std::string action, said;
    bool noStop = false;
  };
  for (const Case& c : std::vector<Case>{
           {branch, "flag", "There's no pull request here to comment on. I can make an issue of it instead."},
           {local, "issue",
            "This code isn't on GitHub that I can see, so there's nowhere to file an issue. I can remember it instead."},
           {local, "ask_session", "I don't know which project this is, so I can't tell which session to ask."},
           {nothing, "flag", "There's no code on screen to point at yet.", true},
       }) {
    Walk(c.subject);
    if (c.noStop) {
      // Cleared under the host's lock before Act takes its snapshot, so placeFor finds no stop to
      // show.
      std::lock_guard lock(host->mu);
      host->tour->Stops.clear();
    }
    EXPECT_EQ(Act(c.action, "x"), c.said) << c.action;
    EXPECT_EQ(State(), "playing") << c.action;
    EXPECT_EQ(actsOf(*host).seq, 0) << c.action;
    EXPECT_THAT(logged(), HasSubstr("walk: " + c.action + " refused: " + c.said));
    EXPECT_THAT(Feed(), testing::Contains(c.said));
  }
}

TEST_F(DraftAtLine, AnIssueAndARequestForANewSessionAreReadBackWithTheirTargets) {
  Walk(drafttest::prSubject());
  const std::string issue = Act("issue", "the retry never gives up");
  EXPECT_THAT(issue, testing::StartsWith("Drafting an issue about line 42. An issue for acme/widgets: "));
  EXPECT_THAT(issue, testing::EndsWith(". The retry never gives up. File it?"));
  ASSERT_TRUE(actsOf(*host).draft("d1"));
  EXPECT_EQ(actsOf(*host).draft("d1")->target, "acme/widgets");

  walk::Subject file;
  file.Kind = "file";
  file.Project = "quorvane";
  // Starts a second walkthrough with its own host, so its drafts are separate from the issue
  // above.
  Walk(file);
  EXPECT_EQ(Act("ask_session", "make the timeout configurable"),
            "Writing that up for the session. No quorvane session is running, so I'd start one and ask it: Make the "
            "timeout configurable. Start it?");
  // An empty id looks up the draft whose question is pending.
  ASSERT_TRUE(actsOf(*host).draft(""));
  EXPECT_EQ(actsOf(*host).draft("")->target, "a new quorvane session");
  EXPECT_THAT(Feed(), testing::Contains("Drafted a request for a new quorvane session (not posted)"));
  // Both calls belong to the issue; a subject that is no pull request and has no folder runs no
  // lookup.
  EXPECT_TRUE(gh.Log().size() == 2u) << "a file walkthrough asks GitHub nothing";
}

}  // namespace
}  // namespace pellora::daemon
