// The drafts of a walkthrough: their numbers, listing and rows in the flow
// event, the actions offered, the place an action points at, the prose of
// their sentences, and the runner of the GitHub command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/speech/speech_testing.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/drafts_testing.h"
#include "daemon/walk/walk.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(DraftProse, CountedNounsTitleWordsAndKindNouns) {
  struct Count {
    int n;
    std::string want;
  };
  // Words run from "one" to "twenty"; 21 and the negative number come out in digits, and 0 becomes
  // "no" with the plural noun.
  for (const Count& c : std::vector<Count>{{0, "no comments"},
                                           {1, "one comment"},
                                           {3, "three comments"},
                                           {20, "twenty comments"},
                                           {21, "21 comments"},
                                           {-1, "-1 comments"}}) {
    EXPECT_EQ(countWord(c.n, "comment"), c.want) << c.n;
  }
  // A tab, a newline and a run of spaces each count as one separator, so the result fits on one
  // spoken line whatever the user's layout was.
  EXPECT_EQ(titleWords("fix\tthe\n  retry", 10), "fix the retry");
  EXPECT_EQ(titleWords("one two three four five six seven eight nine ten eleven", 10),
            "one two three four five six seven eight nine ten");
  EXPECT_EQ(titleWords("   ", 10), "");
  // Three kinds have a noun of their own; "issue" and "review" stand for the kinds that are spoken
  // as they are.
  EXPECT_EQ(draftNoun("ask"), "request");
  EXPECT_EQ(draftNoun("approve"), "approval");
  EXPECT_EQ(draftNoun("comment"), "review comment");
  EXPECT_EQ(draftNoun("issue"), "issue");
  EXPECT_EQ(draftNoun("review"), "review");
}

TEST(GhText, ArgumentsAreMaskedForLogsAndAFailureGivesAShortReason) {
  // The name is the text before the first "=", and it has to match exactly. So "path=src/a=b.go"
  // is kept whole despite its second "=", "bodyx=1" is not taken for a body, and the bare words
  // "body" and "title" carry no value to mask.
  EXPECT_THAT(ghArgsForLog({"api", "-f", "title=Crash on start", "-f", "body=It crashes", "-f", "commit_id=abc123",
                            "-f", "path=src/a=b.go", "body", "bodyx=1", "title"}),
              ElementsAre("api", "-f", "title=…", "-f", "body=…", "-f", "commit_id=abc123", "-f", "path=src/a=b.go",
                          "body", "bodyx=1", "title"));

  struct Reason {
    std::string text, want;
  };
  // The rows follow the order of the search. A string directly inside "errors" beats the message;
  // when "errors" holds objects, the message is taken and both its final dots go. A quote that
  // never closes yields nothing, so the fixed phrases are tried next, and text without any of them
  // ends in the general sentence.
  for (const Reason& c : std::vector<Reason>{
           {R"(gh api: exit status 1 (x {"message":"Unprocessable","errors":["Review Can not approve your own pull request."]}))",
            "Can not approve your own pull request"},
           {R"(gh api: exit status 1 ({"message":"Validation Failed..","errors":[{"code":"invalid"}]}))",
            "Validation Failed"},
           {R"(gh api: exit status 1 ("message":"unterminated)", "it gave an error"},
           {"gh api: exit status 1 (HTTP 404: Not Found)", "Not Found"},
           {"gh api: exit status 1 (Resource not accessible by integration; Not Found)",
            "Resource not accessible by integration"},
           {"gh pr view 12: exit status 4 (to get started with GitHub CLI, run gh auth login)", "it gave an error"},
       }) {
    EXPECT_EQ(ghReason(base::Error(c.text)), c.want) << c.text;
  }
}

class GhRun : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override { Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})"); }
  // Runs with no input and a context that never ends, for the tests where neither matters.
  catchup::Output Run(const std::vector<std::string>& args) {
    return ghRun(*d, base::Context::Background(), std::nullopt, args);
  }
  catchup::testing::FakeGh gh;
};

TEST_F(GhRun, ASuccessGivesStandardOutputWithPromptsNoticesAndColourTurnedOff) {
  // The surrounding environment starts with contrary values, so the log below proves that the run
  // replaces inherited settings and does not merely fill in absent ones.
  catchup::testing::ScopedSetenv prompt("GH_PROMPT_DISABLED", "0");
  catchup::testing::ScopedSetenv color("NO_COLOR", "");
  gh.LogEnv("GH_PROMPT_DISABLED GH_NO_UPDATE_NOTIFIER NO_COLOR");
  // The answer is keyed by the leading words of the command; the run below adds a repository and
  // fields after them and still gets it.
  gh.Answer("pr view 12", R"({"headRefOid":"abc"})");
  catchup::Output out = Run({"pr", "view", "12", "-R", "acme/widgets", "--json", "headRefOid"});
  ASSERT_TRUE(out.ok()) << out.err->Message();
  EXPECT_EQ(out.out, R"({"headRefOid":"abc"})");
  EXPECT_THAT(gh.Log(), ElementsAre("pr view 12 -R acme/widgets --json headRefOid", "  GH_PROMPT_DISABLED=1",
                                    "  GH_NO_UPDATE_NOTIFIER=1", "  NO_COLOR=1"));

  // Standard input carries the bytes given, and nothing when none are.
  ASSERT_TRUE(ghRun(*d, base::Context::Background(), std::string(R"({"event":"COMMENT"})"),
                    {"api", "-X", "POST", "repos/acme/widgets/pulls/12/reviews", "--input", "-"})
                  .ok());
  // One entry per run, in order: the first run passed no input and is recorded as an empty string,
  // which shows that its standard input was closed and not left waiting.
  EXPECT_THAT(gh.Stdins(), ElementsAre("", R"({"event":"COMMENT"})"));

  // A stand-in runner takes the place of the program.
  std::vector<std::string> asked;
  d->walks->gh = [&](const base::Context&, const std::string& input, const std::vector<std::string>& args) {
    asked = args;
    asked.push_back(input);
    return catchup::Output{"stood in", std::nullopt};
  };
  EXPECT_EQ(ghRun(*d, base::Context::Background(), std::string("in"), {"pr", "diff", "3"}).out, "stood in");
  EXPECT_THAT(asked, ElementsAre("pr", "diff", "3", "in"));
  EXPECT_EQ(gh.Runs().size(), 2u);
}

TEST_F(GhRun, AFailureNamesTheMaskedCommandAndWhatGitHubAnswered) {
  // Answer and Fail under the same key work together: the JSON goes to standard output, while the
  // exit status and the line of text come from Fail. This is the mixed case, in which the error
  // has to join both streams.
  gh.Answer("api", R"({"message":"Validation Failed","documentation_url":"https://docs","errors":[{"code":"custom","message":"line must be part of the diff"}],"status":"422"})");
  gh.Fail("api", 1, "gh: Validation Failed (HTTP 422)\n");
  catchup::Output out = Run({"api", "-X", "POST", "repos/acme/widgets/pulls/12/comments", "-f", "body=Too short"});
  ASSERT_FALSE(out.ok());
  // The output keeps the full body even on failure; only the error's detail is shortened.
  EXPECT_THAT(out.out, HasSubstr("documentation_url"));
  // The detail is the trimmed standard error, a space, and the body reduced to "message" and
  // "errors"; the documentation link and the status are gone. The comment's text is masked in the
  // command part.
  EXPECT_EQ(out.err->Message(),
            "gh api -X POST repos/acme/widgets/pulls/12/comments -f body=…: exit status 1 (gh: Validation Failed "
            R"((HTTP 422) {"message":"Validation Failed","errors":[{"code":"custom","message":"line must be part of the diff"}]}))");
  // Here "errors" begins with an object, not a string, so the search passes over it and takes the
  // message.
  EXPECT_EQ(ghReason(*out.err), "Validation Failed");

  // Nothing on either stream: an empty pair of parentheses.
  gh.Fail("issue", 2, "");
  catchup::Output quiet = Run({"issue", "view", "3"});
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.err->Message(), "gh issue view 3: exit status 2 ()");

  // Standard output stands in for an empty standard error; a detail is cut
  // past 400 code points, one of exactly 400 stays whole.
  const std::string fourHundred = base::Repeat("é", 400);
  gh.Answer("pr diff 1", fourHundred);
  gh.Fail("pr diff 1", 1, "");
  gh.Answer("pr diff 2", fourHundred + "x");
  gh.Fail("pr diff 2", 1, "");
  catchup::Output whole = Run({"pr", "diff", "1"});
  catchup::Output cut = Run({"pr", "diff", "2"});
  ASSERT_FALSE(whole.ok());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(whole.err->Message(), "gh pr diff 1: exit status 1 (" + fourHundred + ")");
  // The cut text keeps 399 code points and adds the ellipsis, so it is again exactly 400 long.
  EXPECT_EQ(cut.err->Message(), "gh pr diff 2: exit status 1 (" + base::Repeat("é", 399) + "…)");
}

TEST_F(GhRun, AMissingGhOrAnEndedContextFailsWithTheCause) {
  gh.Answer("pr view 9", "");
  std::ofstream(gh.Dir() + "/pr view 9.sleep") << "30";
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  const auto began = base::SteadyNow();
  catchup::Output killed = ghRun(*d, ctx, std::nullopt, {"pr", "view", "9"});
  ASSERT_FALSE(killed.ok());
  EXPECT_LT(base::SteadyNow() - began, std::chrono::seconds(20));
  // The exit itself says only that a signal killed the program; the deadline kind is taken from
  // the context, and callers can tell a timeout from a refusal by it.
  EXPECT_EQ(killed.err->Kind(), base::ErrorKind::kDeadline) << killed.err->Message();
  EXPECT_THAT(killed.err->Message(), testing::StartsWith("gh pr view 9: signal: killed"));

  // With the sandbox root as the whole search path no `gh` can be found, so the failure comes from
  // starting the program and not from its exit.
  catchup::testing::ScopedSetenv path("PATH", sandbox.root());
  catchup::Output missing = Run({"pr", "view", "1"});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.err->Message(), testing::StartsWith("gh pr view 1: exec: \"gh\": executable file not found"));
  // A program that never started has no output to quote, so the parentheses stay empty.
  EXPECT_TRUE(base::HasSuffix(missing.err->Message(), " ()")) << missing.err->Message();
}


// Drafts whose clock the test moves.
struct clockedActs {
  clockedActs() {
    // The clock reads `at` on each call, so moving `at` later ages drafts that were made before.
    // The lambda holds `this`, so the struct must stay where it was built.
    acts.now = [this] { return at; };
  }
  // Asking is what lists the draft, so it comes before the state is set; a draft only made would
  // not appear in the rows. Each call also leaves its draft as the one asked about.
  std::shared_ptr<walkDraft> made(const std::string& kind, const std::string& state) {
    auto d = acts.newDraft(kind);
    acts.ask(d, false);
    d->state = state;
    return d;
  }
  // The ids of the rows in order, with "?" behind the one marked as asked about, so one list
  // checks order, selection and mark.
  std::vector<std::string> shown() {
    std::vector<std::string> ids;
    for (const auto& r : acts.rows()) ids.push_back(r.id + (r.asking ? "?" : ""));
    return ids;
  }
  base::Time at = base::Time::Now();
  walkActs acts;
};

TEST(WalkDrafts, DraftsAreNumberedFromOneAndListedOnceWhenAskedAbout) {
  clockedActs c;
  auto first = c.acts.newDraft("comment");
  EXPECT_EQ(first->id, "d1");
  EXPECT_EQ(first->state, "draft");
  EXPECT_EQ(first->kind, "comment");
  EXPECT_EQ(first->created, c.at);
  // Made but never asked about: invisible, yet its number is used.
  EXPECT_TRUE(c.shown().empty());
  EXPECT_EQ(c.acts.draft("d1"), nullptr);
  auto second = c.acts.newDraft("issue");
  EXPECT_EQ(second->id, "d2");

  // The second draft is asked about first, so the rows read d2, d1: the order is that of the first
  // asking, not of the numbers. Asking d2 again moves the mark back to it without listing it
  // twice.
  c.acts.ask(second, false);
  c.acts.ask(first, true);
  c.acts.ask(second, false);
  EXPECT_THAT(c.shown(), ElementsAre("d2?", "d1"));
  EXPECT_EQ(c.acts.asking, "d2");
  EXPECT_TRUE(c.acts.resume) << "a later ask without the flag never clears it";
  EXPECT_EQ(c.acts.draft(""), second);
  EXPECT_EQ(c.acts.draft("d1"), first);
  EXPECT_EQ(c.acts.draft("d9"), nullptr);

  // Each walkthrough numbers its drafts afresh.
  walkActs other;
  EXPECT_EQ(other.newDraft("ask")->id, "d1");
}

TEST(WalkDrafts, AReadBackCanBeAnsweredFor180Seconds) {
  struct Case {
    int after;
    bool asking;
  };
  // The window is open-ended at its limit: 179 s is still in time, exactly 180 s is not.
  for (const Case& k : std::vector<Case>{{0, true}, {179, true}, {180, false}, {600, false}}) {
    clockedActs c;
    auto d = c.made("comment", "draft");
    c.at = c.at.Add(std::chrono::seconds(k.after));
    // The row remains after the window because the draft is open; only its mark goes.
    EXPECT_EQ(c.shown(), std::vector<std::string>{k.asking ? "d1?" : "d1"}) << k.after;
    EXPECT_EQ(c.acts.answerable(), k.asking ? d : nullptr) << k.after;
    EXPECT_EQ(c.acts.draft(""), d) << "it is still the draft asked about at " << k.after;
  }
}

TEST(WalkDrafts, RowsShowOpenDraftsAndTheThreeNewestRecentSettledOnes) {
  clockedActs c;
  c.made("comment", "draft");  // d1: open, shown however old
  for (int i = 0; i < 4; ++i) c.made("comment", "posted");  // d2..d5
  c.made("issue", "discarded");  // d6: never shown
  c.made("ask", "failed");       // d7
  // The last draft made, d7, was left as the one asked about; clearing this keeps the mark out of
  // the ids compared below.
  c.acts.asking.clear();
  // Five settled drafts are listed, d2 to d5 and d7, besides the discarded one. The newest three
  // are d4, d5 and d7: d6 does not use up one of the three places, and neither does the open d1.
  EXPECT_THAT(c.shown(), ElementsAre("d1", "d4", "d5", "d7"));

  // Thirty minutes after they were made the settled ones still show; past
  // that only the open one does.
  c.at = c.at.Add(std::chrono::minutes(30));
  EXPECT_THAT(c.shown(), ElementsAre("d1", "d4", "d5", "d7"));
  c.at = c.at.Add(std::chrono::seconds(1));
  EXPECT_THAT(c.shown(), ElementsAre("d1"));
}

TEST(WalkDrafts, ActionsOfferedFollowTheSubject) {
  walk::Subject pr;
  pr.Kind = "pr";
  pr.Repo = "acme/widgets";
  pr.Project = "widgets";
  pr.Number = 12;
  walk::Subject file;
  file.Kind = "file";
  file.Project = "widgets";
  // A copy that differs from the pull request only in its kind, repository and number included.
  // Losing "flag" and "approve" therefore shows that those two depend on the kind, while "issue"
  // does not.
  walk::Subject branch = pr;
  branch.Kind = "branch";
  walk::Subject bare;
  // The right kind alone is not enough: without a repository and a project only "remember" is
  // left.
  bare.Kind = "pr";
  EXPECT_THAT(draftActions(&pr), ElementsAre("flag", "issue", "ask_session", "remember", "approve"));
  EXPECT_THAT(draftActions(&file), ElementsAre("ask_session", "remember"));
  EXPECT_THAT(draftActions(&branch), ElementsAre("issue", "ask_session", "remember"));
  EXPECT_THAT(draftActions(&bare), ElementsAre("remember"));
  EXPECT_TRUE(draftActions(nullptr).empty());
}

class WalkPlace : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    d->queue->SetEngine(std::make_shared<speechtest::GateEngine>(false));
    f = d->flows->startFlow("walk", "A tour", std::make_shared<drafttest::quietHost>());
    // The parts are numbered from 0: a gist, stop 2, stop 3 and a closing gist. The marks in the
    // tests use these numbers, so part 2 is stop 3, and parts 0 and 3 have no stop.
    for (int stop : {0, 2, 3, 0}) {
      flowPart p;
      p.Kind = stop ? "stop" : "gist";
      p.Say = "words";
      p.Stop = stop;
      p.Speak = [](const std::string&, const sceneDoc&, const flowLine&) { return std::vector<std::string>{}; };
      d->flows->addFlowPart(f, std::move(p));
    }
    // Stop 3 lights h1 (line 12) at word 5, h2 (line 20) at word 30 and
    // h3 (no line) at word 50.
    walk::Stop three;
    three.N = 3;
    three.Path = "src/retry.go";
    three.From = 10;
    three.Highlights = {{"h1", 12, 1, ""}, {"h2", 20, 1, ""}, {"h3", 0, 0, ""}};
    // The cue at word 60 names a highlight that does not exist, and h3 has no line; neither may
    // take the line away from an earlier cue.
    three.Phrases = {{5, "h1"}, {30, "h2"}, {50, "h3"}, {60, "gone"}};
    walk::Stop two;
    two.N = 2;
    two.From = 40;
    tour.Stops = {two, three};
  }
  void At(const std::string& state, std::optional<protocol::FlowMark> bookmark, std::int64_t showing = 0) {
    // The lock is released when this returns, before Place runs: placeFor takes the locks it needs
    // and must be called with none held.
    std::lock_guard lock(d->flows->mu);
    f->state = state;
    f->bookmark = bookmark;
    f->showing = showing;
  }
  static protocol::FlowMark Mark(int part, int stop, int word) {
    protocol::FlowMark m;
    m.part = part;
    m.stop = stop;
    m.word = word;
    return m;
  }
  std::pair<int, int> Place(int stop = 0, int line = 0) {
    protocol::FlowControl c;
    c.stop = stop;
    c.line = line;
    auto p = placeFor(*d, f, tour, c);
    // The pair -1 and 0 stands for no place, which no stop of this tour can give.
    return p ? std::make_pair(p->stop.N, p->line) : std::make_pair(-1, 0);
  }
  flowRef f;
  walk::Tour tour;
};

TEST_F(WalkPlace, TheLineIsTheLastHighlightCuedByTheListenersWord) {
  struct Case {
    int word;
    std::pair<int, int> want;
  };
  for (const Case& c : std::vector<Case>{{4, {3, 12}}, {5, {3, 12}}, {29, {3, 12}}, {40, {3, 20}}, {70, {3, 20}}}) {
    At(kFlowHeld, Mark(2, 3, c.word));
    EXPECT_EQ(Place(), c.want) << "word " << c.word;
  }
  // The action's own line wins; its own stop wins over the place.
  EXPECT_EQ(Place(0, 7), std::make_pair(3, 7));
  EXPECT_EQ(Place(2), std::make_pair(2, 40)) << "a stop without cues or highlights: its first line";
  EXPECT_EQ(Place(9).first, -1) << "no such stop";
  At(kFlowHeld, Mark(0, 0, 3));
  EXPECT_EQ(Place().first, -1) << "nothing on screen";
}

TEST_F(WalkPlace, ADetourShowsItsStopAndADoneFlowCountsTheWholeLastStop) {
  // A detour showing stop 3 while the bookmark is on stop 2: no word on
  // stop 3, so every cue counts.
  At(kFlowDetour, Mark(1, 2, 3), 3);
  EXPECT_EQ(Place(), std::make_pair(3, 20));
  // Done, with the place past every stop: the last part with a stop.
  At(kFlowDone, Mark(3, 0, 0));
  EXPECT_EQ(Place(), std::make_pair(3, 20));
  // Done on stop 3 at word 4: a done flow has no word either.
  At(kFlowDone, Mark(2, 3, 4));
  EXPECT_EQ(Place(), std::make_pair(3, 20));
  // No cue gives a line: the first highlight's.
  tour.Stops[1].Phrases = {{1, "h3"}};
  EXPECT_EQ(Place(), std::make_pair(3, 12));
}

}  // namespace
}  // namespace pellora::daemon
