/*
 * Pins how references to pull requests and issues are expected to be drawn from a text and a turn,
 * looked up through gh and told as a piece. Most tests walk one path: turnMaker builds the turn,
 * refs names the numbers with their repositories, and lookup turns one reference into a pull
 * request or an issue. FakeGh supplies canned gh answers and logs the runs, so it has to exist and
 * hold its answers before lookup is called. git runs for real, on repositories made in temporary
 * folders.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "evidence/evidence.h"
#include "evidence/evidence_testing.h"

namespace pellora::evidence {
namespace {

using catchup::testing::FakeGh;
using catchup::testing::ScopedSetenv;
using evtest::turnMaker;
using ::testing::ElementsAre;

base::Context Ctx() { return base::Context::Background(); }

// Compared as one whole string with the --json argument of gh pr view, so a field added, dropped
// or moved in the lookup has to change here too.
const char* const kPRFields =
    "number,title,state,isDraft,additions,deletions,changedFiles,url,mergedAt,statusCheckRollup";

// A builder whose commands run for real, each noted by its program name.
struct recordingBuilder {
  // Shared with the lambda in b.Run, which holds its own pointer instead of this, so copying the
  // struct or b keeps one list and leaves nothing dangling.
  std::shared_ptr<std::vector<std::string>> programs = std::make_shared<std::vector<std::string>>();
  Builder b;
  recordingBuilder() {
    b.Run = [programs = programs](const base::Context& ctx, const std::string& dir, const std::string& program,
                                  const std::vector<std::string>& args) {
      // Noted before the run, so a program that fails still shows up in the list.
      programs->push_back(program);
      return catchup::ExecRunner(ctx, dir, program, args);
    };
  }
};

// A folder that is a git repository with the given origin ("" for none).
struct repoFolder {
  evtest::tempDir dir;
  // The origin and the name go into the shell line as they are, so they have to be plain words
  // without spaces or shell signs.
  explicit repoFolder(const std::string& origin, const std::string& name = "ledger") {
    path = dir.file(name);
    std::string cmd = "git init -q " + path;
    if (!origin.empty()) cmd += " && git -C " + path + " remote add origin " + origin;
    // EXPECT, because ASSERT returns from its function with a statement that a constructor does
    // not allow.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path;
};

// The defaults describe a number that the text names and whose repository is known outright.
// Guessed is set where the repository comes from the folder's origin or from the turn's likely
// one.
ghRef ref(const std::string& repo, std::int64_t n, const std::string& kind, bool named = true, bool guessed = false) {
  return {.Repo = repo, .Number = n, .Kind = kind, .Named = named, .Guessed = guessed};
}

// The turn's own command ties 12 to acme/widgets, so the folder's origin, acme/ledger, has to lose
// and git must not even start. The same reference then goes on through lookup and prPiece.
TEST(EvidenceGitHubTest, ANumberTheTurnsGhCommandNamedNeedsNoGit) {
  FakeGh gh;
  evtest::tempDir tmp;
  // Points the temporary folder at a known path, so that the folder gh ran in can be compared with
  // it further down.
  ScopedSetenv tmpdir("TMPDIR", tmp.path);
  repoFolder folder("https://github.com/acme/ledger.git");
  turnMaker m;
  m.call("Bash", R"({"command":"gh pr checks 12 --repo acme/widgets"})", "all green");
  recordingBuilder rb;
  auto refs = rb.b.refs(Ctx(), "PR #12 is ready.", &m.t, folder.path);
  EXPECT_THAT(refs, ElementsAre(ref("acme/widgets", 12, "pr")));
  EXPECT_THAT(*rb.programs, ElementsAre());

  // The key stops before --json, so the requested fields do not decide whether this answer
  // matches; the comparison of the runs checks them instead.
  gh.Answer("pr view 12 --repo acme/widgets",
            R"({"number":12,"title":"Fix the cart","state":"OPEN","isDraft":true,"additions":12,"deletions":3,)"
            R"("changedFiles":2,"url":"https://github.com/acme/widgets/pull/12","mergedAt":null,"statusCheckRollup":[)"
            R"({"name":"build","conclusion":"FAILURE"},{"name":"","context":"lint","state":"ERROR"},)"
            R"({"name":"e2e","status":"IN_PROGRESS","conclusion":""},{"name":"docs","conclusion":"NEUTRAL"},)"
            R"({"name":"skip","conclusion":"skipped"},{"name":"nothing"}]})");
  auto [pr, is] = rb.b.lookup(Ctx(), refs[0]);
  ASSERT_TRUE(pr);
  EXPECT_FALSE(is);
  EXPECT_THAT(gh.Runs(),
              ElementsAre(std::vector<std::string>{"pr", "view", "12", "--repo", "acme/widgets", "--json", kPRFields}));
  // gh is expected to run in the temporary folder, not in the session's folder, which has an
  // origin of its own.
  std::ifstream pwd(gh.Dir() + "/runs/1.pwd");
  std::string ranIn;
  std::getline(pwd, ranIn);
  EXPECT_EQ(ranIn, tmp.path);
  EXPECT_THAT(*rb.programs, ElementsAre("gh"));

  EXPECT_EQ(pr->Repo, "acme/widgets");
  EXPECT_EQ(pr->Title, "Fix the cart");
  EXPECT_EQ(pr->State, "open");
  EXPECT_TRUE(pr->Draft);
  EXPECT_EQ(pr->Additions, 12);
  EXPECT_EQ(pr->ChangedFiles, 2);
  EXPECT_FALSE(pr->MergedAt);
  EXPECT_TRUE(pr->Named);
  std::vector<std::string> checks;
  for (const check& c : pr->Checks) checks.push_back(c.Name + " " + c.Conclusion);
  // Traced from the answer above: an empty name gives way to the context, so lint appears; FAILURE
  // and ERROR both read as failure; NEUTRAL counts as success; letter case does not matter; and a
  // check with an empty or absent conclusion and no state is pending.
  EXPECT_THAT(checks, ElementsAre("build failure", "lint failure", "e2e pending", "docs success", "skip skipped",
                                  "nothing pending"));

  // Two failed checks, as the piece tells them.
  auto p = prPiece(*pr);
  // Only failures count here: build and lint make 2, while the pending e2e and nothing add none.
  EXPECT_TRUE(p->line.ends_with(", 2 checks failing"));
  json::Value node = p->block("e1");
  EXPECT_EQ(node["children"][0]["items"][0]["tags"][1].dump(), R"({"text":"2 failing","tone":"red"})");
  // Ids inside the block grow out of the id handed to it, with the failing checks numbered from 1.
  EXPECT_EQ(node["children"][1]["id"], "e1-checks");
  EXPECT_EQ(node["children"][1]["items"][0]["id"], "e1-c1");
  EXPECT_EQ(node["children"][1]["items"][1]["id"], "e1-c2");
}

// No turn and no address in the text, so both numbers take the origin's repository and are marked
// as guessed.
TEST(EvidenceGitHubTest, ANumberWithNothingKnownTakesTheFoldersOrigin) {
  repoFolder folder("git@github.com:acme/ledger.git");
  recordingBuilder rb;
  EXPECT_THAT(rb.b.refs(Ctx(), "PR #12 and PR #13 are ready.", nullptr, folder.path),
              ElementsAre(ref("acme/ledger", 12, "pr", true, true), ref("acme/ledger", 13, "pr", true, true)));
  // The guess is made once for the whole briefing.
  EXPECT_THAT(*rb.programs, ElementsAre("git"));
  EXPECT_EQ(rb.b.originRepo(Ctx(), folder.path), "acme/ledger");

  struct tc {
    const char* origin;
    const char* repo;
  };
  // One row for each form of origin. A .git ending goes, also with a slash after it, but a dot
  // inside the name stays, as in led.ger. Another host or no remote gives the empty string.
  const tc origins[] = {
      {"https://github.com/acme/ledger", "acme/ledger"},
      {"https://github.com/acme/ledger.git/", "acme/ledger"},
      {"ssh://git@github.com/acme/led.ger.git", "acme/led.ger"},
      {"https://gitlab.com/acme/ledger.git", ""},
      {"", ""},
  };
  for (const tc& c : origins) {
    SCOPED_TRACE(c.origin);
    repoFolder other(c.origin);
    EXPECT_EQ(rb.b.originRepo(Ctx(), other.path), c.repo);
  }
  // A missing folder and an empty path are expected to give the empty string, the same as a
  // repository without a GitHub origin.
  EXPECT_EQ(rb.b.originRepo(Ctx(), folder.path + "/missing"), "");
  EXPECT_EQ(rb.b.originRepo(Ctx(), ""), "");

  // No GitHub origin: the turn's likely repository; nothing at all: dropped.
  repoFolder plain("");
  turnMaker m;
  // The address sits in a git command and says nothing about number 12, so it can only serve as a
  // guess at the repository.
  m.call("Bash", R"({"command":"git push https://github.com/acme/shop.git"})", "ok");
  EXPECT_THAT(rb.b.refs(Ctx(), "PR #12 is ready.", &m.t, plain.path),
              ElementsAre(ref("acme/shop", 12, "pr", true, true)));
  EXPECT_THAT(rb.b.refs(Ctx(), "PR #12 is ready.", nullptr, plain.path), ElementsAre());
}

// "#7" does not tell a pull request from an issue, so Kind stays empty and lookup is expected to
// try pr view first, then issue view once that has failed.
TEST(EvidenceGitHubTest, ABareNumberIsTriedAsAPullRequestThenAsAnIssue) {
  FakeGh gh;
  // The key carries no number, so each pull request lookup in this test fails.
  gh.Fail("pr view", 1, "no pull requests found");
  gh.Answer("issue view 7 --repo acme/shop",
            R"({"number":7,"title":"Cart totals","state":"OPEN","url":"https://github.com/acme/shop/issues/7",)"
            R"("body":"Done when:\n- [x] **totals** add up\n- [ ] see [the doc](https://x.test/doc)\n"})");
  recordingBuilder rb;
  turnMaker m;
  // The turn names the repository twice, but only together with number 3, so for 7 it remains a
  // guess.
  m.say("Working in github.com/acme/shop and on acme/shop#3 today.");
  auto refs = rb.b.refs(Ctx(), "See #7.", &m.t, "");
  ASSERT_THAT(refs, ElementsAre(ref("acme/shop", 7, "", true, true)));
  auto [pr, is] = rb.b.lookup(Ctx(), refs[0]);
  EXPECT_FALSE(pr);
  ASSERT_TRUE(is);
  EXPECT_THAT(gh.Log(), ElementsAre("pr view 7 --repo acme/shop --json " + std::string(kPRFields),
                                    "issue view 7 --repo acme/shop --json number,title,state,url,body"));
  EXPECT_EQ(is->State, "open");
  EXPECT_TRUE(is->Guessed);
  // The bold marks go, and a link keeps its words but loses its address.
  EXPECT_THAT(is->Boxes,
              ElementsAre(box{.Text = "totals add up", .Checked = true}, box{.Text = "see the doc", .Checked = false}));

  // A kind "pr" is never looked up as an issue; a kind "issue" never as a pull request.
  EXPECT_FALSE(rb.b.lookup(Ctx(), ref("acme/shop", 7, "pr")).second);
  // Two runs came from the bare number and one from this pr view. Falling back to the issue would
  // have made it 4.
  EXPECT_EQ(gh.Log().size(), 3u);
  EXPECT_TRUE(rb.b.lookup(Ctx(), ref("acme/shop", 7, "issue")).second);
  EXPECT_EQ(gh.Log().back(), "issue view 7 --repo acme/shop --json number,title,state,url,body");
}

// An answer is expected to count only when it carries the number asked for: both views of 12 reply
// with 13, so neither is taken. For 14 one view gives text that is no JSON and the other fails,
// which has to end in two empty results, not an error.
TEST(EvidenceGitHubTest, AnAnswerForAnotherNumberOrNotJSONGivesNothing) {
  FakeGh gh;
  gh.Answer("pr view 12", R"({"number":13,"title":"Other"})");
  gh.Answer("issue view 12", R"({"number":13,"title":"Other"})");
  gh.Answer("pr view 14", "not json");
  gh.Fail("issue view 14", 1, "not found");
  gh.Answer("pr view 15", R"({"number":15,"title":"Merged","state":"MERGED","mergedAt":"2026-05-03T22:30:00-05:00"})");
  // Members of other types are read as missing, not as an error.
  gh.Answer("pr view 16", R"({"number":16,"title":["x"],"isDraft":"yes","additions":"12","statusCheckRollup":[1,{}]})");
  recordingBuilder rb;
  auto odd = rb.b.lookup(Ctx(), ref("acme/shop", 16, "pr")).first;
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Title, "");
  EXPECT_FALSE(odd->Draft);
  EXPECT_EQ(odd->Additions, 0);
  // Of [1,{}] the number is no object and is skipped, while the empty object stays as a check
  // without a conclusion, hence pending.
  ASSERT_EQ(odd->Checks.size(), 1u);
  EXPECT_EQ(odd->Checks[0].Conclusion, "pending");
  auto [pr, is] = rb.b.lookup(Ctx(), ref("acme/shop", 12, ""));
  EXPECT_FALSE(pr);
  EXPECT_FALSE(is);
  auto [pr14, is14] = rb.b.lookup(Ctx(), ref("acme/shop", 14, ""));
  EXPECT_FALSE(pr14);
  EXPECT_FALSE(is14);
  auto merged = rb.b.lookup(Ctx(), ref("acme/shop", 15, "pr")).first;
  ASSERT_TRUE(merged);
  ASSERT_TRUE(merged->MergedAt);
  // 22:30 on May 3 at -05:00 is already 03:30 on May 4 in UTC, so "May 3" shows that the time is
  // not converted to UTC.
  EXPECT_EQ(merged->MergedAt->Format("Jan 2"), "May 3");
  EXPECT_EQ(merged->State, "merged");
}

// Each row gets a fresh turn from its own function, and the references are compared whole and in
// order, so a wrong Named or Guessed fails a row as surely as a wrong number.
TEST(EvidenceGitHubTest, ReferencesOfTextAndTurn) {
  const std::string web12 = "https://github.com/acme/shop/pull/12";
  struct tc {
    const char* what;
    std::string text;
    std::function<void(turnMaker&)> turn;
    std::vector<ghRef> refs;
  };
  const tc cases[] = {
      {"a web address, again in the turn",
       "Opened " + web12 + ".",
       [&](turnMaker& m) { m.say("Here: " + web12); },
       {ref("acme/shop", 12, "pr")}},
      {"an issue known only as a pull request takes the guess",
       "Closes issue 7.",
       [](turnMaker& m) {
         // The turn knows 7 only as a pull request of other/lib, which must not answer for issue
         // 7. The guess then goes to tool/box, named by two commands against one.
         m.call("Bash", R"({"command":"gh pr view 7 --repo other/lib"})", "");
         m.call("Bash", R"({"command":"gh issue list --repo tool/box"})", "");
         m.call("Bash", R"({"command":"gh issue list --repo tool/box --state closed"})", "");
       },
       {ref("tool/box", 7, "issue", true, true)}},
      {"a bare number next to an issue's address",
       "Fixed #7 as asked.",
       [](turnMaker& m) { m.say("See https://github.com/acme/shop/issues/7 for it."); },
       {ref("acme/shop", 7, "issue")}},
      {"four at most, in the order of the second stage",
       "PR #1, acme/a#2, issue #3, #4, https://github.com/acme/w/pull/5 and #6.",
       [](turnMaker& m) {
         // Six references stand in the text and four are kept: the full address, the two numbers
         // with a kind word, then the bare 4. acme/a#2 and #6 fall past the limit, and pull
         // request 9 is only in the turn.
         m.say("In acme/a#1 acme/a#3 acme/a#4 acme/a#6.");
         m.say("New: https://github.com/acme/w/pull/9");
       },
       {ref("acme/w", 5, "pr"), ref("acme/a", 1, "pr"), ref("acme/a", 3, "issue"), ref("acme/a", 4, "")}},
      {"created in the turn, the later first",
       "Both are open.",
       [](turnMaker& m) {
         // The text names no number, so the pull requests made in the turn stand in, with Named
         // false. 21 was made after 20 and comes first.
         m.call("Bash", R"({"command":"gh pr create --fill"})", "https://github.com/acme/shop/pull/20\n");
         m.call("Bash", R"({"command":"gh pr create --fill --base next"})", "https://github.com/acme/shop/pull/21\n");
         // Addresses in a command or result that is not gh pr create do not count as created, so
         // 22 and 23 stay out.
         m.call("Bash", R"({"command":"curl https://github.com/acme/shop/pull/22"})",
                "https://github.com/acme/shop/pull/23");
       },
       {ref("acme/shop", 21, "pr", false), ref("acme/shop", 20, "pr", false)}},
      {"each gh command's own flag",
       "PR #5 and PR #6 are ready.",
       [](turnMaker& m) {
         // Two gh commands share one call, and --repo belongs to the first alone. Reading the flag
         // for the whole line would wrongly give 6 to acme/widgets; its repository comes from the
         // -R in the next call.
         m.call("Bash", R"({"command":"gh pr view 5 --repo acme/widgets && gh pr view 6"})", "");
         m.call("Bash", R"({"command":"gh pr diff 6 -R acme/issues"})", "", false, true);
       },
       {ref("acme/widgets", 5, "pr"), ref("acme/issues", 6, "pr")}},
      {"a pull request and an issue of one number count once",
       "PR #8 and issue #8.",
       [](turnMaker& m) { m.say("acme/shop#8"); },
       {ref("acme/shop", 8, "pr")}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    turnMaker m;
    c.turn(m);
    // No folder: a guess can only come from the turn.
    EXPECT_EQ(Builder{}.refs(Ctx(), c.text, &m.t, ""), c.refs);
  }
}

// Runs Build on a transcript of one turn that holds a test run, a task list, a subagent and a gh
// command. Ids follow the order of the pieces, so moving one kind of piece shifts the ids after
// it, and the chosen e4 would name something else.
TEST(EvidenceGitHubTest, BuildGathersThePiecesInOrderWithGitHubsLast) {
  FakeGh gh;
  gh.Answer("pr view 12 --repo acme/widgets",
            R"({"number":12,"title":"Fix the cart","state":"OPEN","additions":4,"deletions":1,"changedFiles":1,)"
            R"("url":"https://github.com/acme/widgets/pull/12","statusCheckRollup":[]})");
  evtest::tempDir dir;
  nlohmann::ordered_json calls = nlohmann::ordered_json::array(
      {{{"id", "c1"}, {"name", "Bash"}, {"input", {{"command", "pytest"}}}},
       {{"id", "c2"}, {"name", "TodoWrite"}, {"input", {{"todos", {{{"content", "fix"}, {"status", "completed"}}}}}}},
       {{"id", "c3"}, {"name", "Task"}, {"input", {{"description", "review"}}}},
       {{"id", "c4"}, {"name", "Bash"}, {"input", {{"command", "gh pr checks 12 --repo acme/widgets"}}}}});
  nlohmann::ordered_json results = nlohmann::ordered_json::array(
      {{{"id", "c1"}, {"content", "FAILED t.py::test_a - x\n==== 1 failed, 2 passed in 0.1s ====\n"}},
       {{"id", "c2"}, {"content", "ok"}},
       {{"id", "c3"}, {"content", "done"}},
       {{"id", "c4"}, {"content", "build fail"}}});
  // The ids tie the lines together: results c1 to c4 answer the calls of the same id, and the last
  // line's uuid, end, is the TurnID passed to Build.
  std::ofstream(dir.file("t.jsonl")) << evtest::line({{"type", "user"}, {"uuid", "p1"}, {"text", "fix it"}})
                                     << evtest::line({{"type", "assistant"}, {"uuid", "a1"}, {"uses", calls}})
                                     << evtest::line({{"type", "user"}, {"uuid", "r1"}, {"results", results}})
                                     << evtest::line({{"type", "assistant"}, {"uuid", "end"}, {"text", "Done."}});
  evtest::testParser parser;
  Builder b;
  // The parser is captured by reference, so it has to live until Build is done.
  b.ParserFor = [&](const std::string&) { return parser.parser(); };
  // Plays the model and picks e4, so one piece is shown although four are found.
  b.Ask = [](const base::Context&, const std::string&) -> base::Result<std::string> { return R"({"show":["e4"]})"; };
  Result r = b.Build(Ctx(), {.ID = "u1",
                             .SessionID = "s",
                             .TurnID = "end",
                             .Name = "shop",
                             .Project = "shop",
                             .Cwd = "",
                             .Transcript = dir.file("t.jsonl"),
                             .Text = "PR #12 still fails.",
                             .NeedsInput = false,
                             .TS = base::Time{}});
  // The sign before the 1 in the last entry is the minus character U+2212, not a hyphen, and the
  // match fails if it is retyped as one.
  EXPECT_THAT(r.Found, ElementsAre("e1 tests: pytest failed: 1 failed, 2 passed; failing: test_a",
                                   "e2 tasks: the session's task list, 1 of 1 done", "e3 agents: 1 agent started",
                                   "e4 pr: pull request acme/widgets#12 \"Fix the cart\", open, +4 −1"));
  EXPECT_EQ(r.How, "model");
  EXPECT_THAT(r.Shown, ElementsAre("e4"));
  EXPECT_EQ(r.Scene["root"]["id"], "e4");
  EXPECT_TRUE(r.Timings.contains("github"));
}

TEST(EvidenceGitHubTest, TheLikelyRepositoryAndTheFoldersName) {
  turnMaker m;
  m.call("Bash", R"({"command":"gh pr list --repo acme/widgets"})", "");
  for (int i = 0; i < 5; ++i) m.call("Bash", R"({"command":"gh issue list --repo other/tool"})", "");
  // A repository named like the folder beats the count, whatever the letter case: acme/widgets
  // wins with one mention against five. No repository is called app, so there the count decides.
  EXPECT_EQ(likelyRepo(&m.t, "/home/u/Widgets"), "acme/widgets");
  EXPECT_EQ(likelyRepo(&m.t, "/home/u/app"), "other/tool");
  EXPECT_EQ(likelyRepo(nullptr, "/home/u/app"), "");

  turnMaker counted;
  counted.say("https://github.com/b/x.git and https://github.com/a/x and github.com/c/.git");
  counted.call("Read", "{}", "-R a/y and -R a/y and github.com/a/.hidden");
  // Results are expected to count as well as texts: the two -R flags in the result give a/y 2
  // mentions, against one each for b/x and a/x.
  EXPECT_EQ(likelyRepo(&counted.t, ""), "a/y");
  turnMaker tie;
  tie.say("github.com/b/x github.com/a/x");
  // One mention each: a/x wins although b/x stands first in the text, so the earlier mention does
  // not settle a tie.
  EXPECT_EQ(likelyRepo(&tie.t, ""), "a/x");
}

// The marks -, * and + each open a box, X counts as checked like x, and a box inside a code fence
// is none. A text of nothing but ** cleans to empty, yet its box stays in the list.
TEST(EvidenceGitHubTest, CheckBoxesAndMarkdown) {
  EXPECT_THAT(
      checkboxes("- [X] **bold** done\n* [ ] a [link](https://x.test) `code`\n```\n- [ ] fenced\n```\n+ [ ] **\n"),
      ElementsAre(box{.Text = "bold done", .Checked = true}, box{.Text = "a link code", .Checked = false},
                  box{.Text = "", .Checked = false}));
  // Two links on one line have to be taken one by one; a match that ran on to the last bracket
  // would swallow the second.
  EXPECT_EQ(cleanMarkdown("  __under__ and [a](b) [c](d)  "), "under and a c");
}

}  // namespace
}  // namespace pellora::evidence
