// What happens to a walkthrough's drafts: the exact `gh api` calls of each
// kind, the post log, notes at the line, settling (edit, keep, drop, post,
// approve, review), the dispatcher and the spoken answers, on a daemon of
// its own sandbox with the fake `gh` first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "daemon/walk/actions.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/walk.h"
#include "registry/registry.h"
#include "json/parse.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Drives draft actions on a sandboxed daemon and reads back what each leaves behind: the sentence
// said, the draft's state, the `gh` arguments and stdin, the log, the feed, posts.jsonl and the
// notes files. The fixture starts the daemon, Walk makes a walkthrough the current flow, and
// Comment adds drafts to it, so a test that uses drafts of its own calls them in that order. Some
// tests call post, logPost or settleDraft directly, while others go through walkAction or
// walkActionUtterance, as a tap or a spoken answer would. Drafts are shared with the daemon, so
// the helpers read them under the drafts' lock.
constexpr const char* kCommentsKey = "api -X POST repos/acme/widgets/pulls/12/comments";
// A key holds the leading arguments of a `gh` run, without the fields that follow, so one answer
// serves whatever text is posted.
constexpr const char* kReviewsKey = "api -X POST repos/acme/widgets/pulls/12/reviews";
constexpr const char* kIssuesKey = "api -X POST repos/acme/widgets/issues";
// Serves several kinds of post: each takes html_url as its address, and an issue also takes the
// number, as in "Filed as issue 7."
constexpr const char* kCreated = R"({"number":7,"html_url":"https://github.com/acme/widgets/pull/12#r7"})";
// The "message" here is the reason quoted to the user when a post is refused.
constexpr const char* kRefused = R"({"message":"Validation Failed","errors":[{"code":"invalid"}]})";

// The subject most tests walk. Tests that want no pull request copy it, change Kind and set Number
// to 0. Name is what a note quotes in its "[walkthrough of ...]" ending.
walk::Subject prSubject() {
  walk::Subject s;
  s.Kind = "pr";
  s.Repo = "acme/widgets";
  s.Number = 12;
  s.Project = "widgets";
  s.Name = "pull request 12";
  return s;
}

// The shared fixture; gtest builds a new one for each test. `host` and `f` belong to the latest
// Walk only: a second call replaces both, so a test that still needs the former walkthrough must
// keep its own pointer to it.
class WalkActions : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    d->queue->SetEngine(gate);
  }
  // Runs even when an ASSERT has ended the test early, so the gate is let go either way.
  void TearDown() override { gate->let(); }

  // A current walkthrough of `subject` with one stop on src/retry.go, lines
  // 30 to 50, lit at line 42; `planned` false: no tour yet.
  void Walk(const walk::Subject& subject = prSubject(), bool planned = true) {
    // The host is built up first and becomes the daemon's current one only in the last step, when
    // its tour and flow are in place. With `planned` false the tour stays null, the state in which
    // actions are told to try again in a moment.
    host = std::make_shared<walkHost>(d.get(), nullptr);
    if (planned) {
      auto tour = std::make_shared<walk::Tour>();
      tour->Subject = subject;
      walk::Stop st;
      st.N = 1;
      st.Title = "The retry loop";
      st.Path = "src/retry.go";
      st.From = 30;
      st.To = 50;
      walk::Highlight lit;
      lit.ID = "h1";
      lit.Line = 42;
      st.Highlights.push_back(lit);
      tour->Stops.push_back(st);
      // The guard ends with this block, so the host's lock is free again before startFlow runs.
      // Actions must not hold it while calling the flow engine.
      std::lock_guard lock(host->mu);
      host->tour = tour;
    }
    f = d->flows->startFlow("walk", subject.Name, host);
    host->flow = f;
    std::lock_guard lock(d->walks->mu);
    d->walks->host = host;
  }
  // A comment draft on line 42 of the pull request, asked about.
  std::shared_ptr<walkDraft> Comment(const std::string& text, bool inDiff = true, bool resume = false) {
    // Ids count up from d1 within one host, across all kinds of draft, so tests can name "d1" or
    // "d4" outright. A new Walk starts again at d1.
    auto draft = host->acts->newDraft("comment");
    draft->repo = "acme/widgets";
    draft->pr = 12;
    draft->path = "src/retry.go";
    draft->line = 42;
    draft->stop = 1;
    draft->text = text;
    draft->target = "PR #12 on acme/widgets";
    draft->commit = "abc123";
    draft->inDiff = inDiff;
    // Asking comes last, once the draft is filled in; later changes to it are made under the
    // drafts' lock. The newest draft asked about becomes the one an empty id means. `resume` lets
    // settling it set a held tour going again.
    host->acts->ask(draft, resume);
    return draft;
  }
  // Returns a copy made under the lock, so a check sees the fields of one moment and holds no lock
  // while it compares them.
  walkDraft Copy(const std::shared_ptr<walkDraft>& draft) {
    std::lock_guard lock(host->acts->mu);
    return *draft;
  }
  // The id of the draft that an action without an id would act on; empty when no question is open.
  std::string Asking() {
    std::lock_guard lock(host->acts->mu);
    return host->acts->asking;
  }
  std::vector<std::string> Feed() {
    std::vector<std::string> out;
    for (const auto& e : d->pelloraFeed->history()) {
      // Flattens an entry to "kind tool: body". An entry without a tool keeps the blank before the
      // colon, so a spoken "Yes." reads "user_text : Yes.".
      out.push_back(e.kind + " " + e.tool + (e.is_error ? " (error)" : "") + ": " + e.body);
    }
    return out;
  }
  // The lines of posts.jsonl, each parsed.
  std::vector<json::Value> Posts() {
    std::vector<json::Value> out;
    std::ifstream in(cfg->StateDir + "/posts.jsonl");
    // A line that does not parse becomes null instead of being left out, so the size still counts
    // every attempt written. A missing file gives an empty list.
    for (std::string line; std::getline(in, line);) out.push_back(json::Parse(line).value_or(nullptr));
    return out;
  }
  // Builds the control a tap or a voice command would send. An empty draft id means the draft
  // asked about; stop and line are left at 0, meaning none was named, and a test sets them itself
  // when it needs a place.
  protocol::FlowControl Act(const std::string& action, const std::string& draft = "", const std::string& text = "") {
    protocol::FlowControl c;
    c.action = action;
    c.draft = draft;
    c.text = text;
    return c;
  }
  std::string FlowState() {
    // The flow's state is guarded by the lock of the flow list, not by the host's or the drafts'
    // lock.
    std::lock_guard lock(d->flows->mu);
    return f->state;
  }

  catchup::testing::FakeGh gh;
  std::shared_ptr<speechtest::GateEngine> gate = std::make_shared<speechtest::GateEngine>(true);
  std::shared_ptr<walkHost> host;
  flowRef f;
};

// Gives the permission bits in octal, with the file type masked off, so an ordinary private file
// reads "600". A failed stat gives a word, which no expected mode can match.
std::string modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return base::Sprintf("%o", st.st_mode & 0777);
}

// ----- posting

TEST_F(WalkActions, EachKindPostsWithItsOwnGhArguments) {
  Walk();
  // The bare key "api" answers the runs for comments, issues and reviews alike, as the cases below
  // mix all three.
  gh.Answer("api", kCreated);
  struct Case {
    std::string name;
    // Changes a draft that the loop has already filled with common values, so each case states
    // only what sets it apart.
    std::function<void(walkDraft&)> fill;
    std::vector<std::string> args;
    std::string stdin;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a comment on a line of the change",
       [](walkDraft& w) { w.kind = "comment"; },
       {"api", "-X", "POST", "repos/acme/widgets/pulls/12/comments", "-f", "commit_id=abc123", "-f",
        "path=src/retry.go", "-f", "body=The timeout is too short.", "-F", "line=42", "-f", "side=RIGHT"},
       "",
       "Posted on pull request 12."},
      {"a comment outside the change goes on the file",
       [](walkDraft& w) {
         w.kind = "comment";
         w.inDiff = false;
       },
       {"api", "-X", "POST", "repos/acme/widgets/pulls/12/comments", "-f", "commit_id=abc123", "-f",
        "path=src/retry.go", "-f", "body=Line 42: The timeout is too short.", "-f", "subject_type=file"},
       "",
       "Posted on pull request 12."},
      {"an issue with code rows and a permalink",
       [](walkDraft& w) {
         w.kind = "issue";
         w.title = "Timeout too short";
         w.permalink = "https://github.com/acme/widgets/blob/abc123/src/retry.go#L42";
         // Rows marked '-' are left out of the issue, so of these three only "for {" and "
         // wait(2)" reach the code block: the code as it stands after the change.
         w.rows = {{' ', 41, 41, "for {"}, {'-', 42, 0, "  wait(1)"}, {'+', 0, 42, "  wait(2)"}};
       },
       {"api", "-X", "POST", "repos/acme/widgets/issues", "-f", "title=Timeout too short", "-f",
        "body=The timeout is too short.\n\nhttps://github.com/acme/widgets/blob/abc123/src/retry.go#L42\n\n```go\n"
        "for {\n  wait(2)\n```\n\nRaised by Tavi during a walkthrough of pull request 12.\n"},
       "",
       "Filed as issue 7."},
      {"an issue without rows or permalink",
       [](walkDraft& w) {
         w.kind = "issue";
         w.title = "T";
         w.permalink.clear();
       },
       {"api", "-X", "POST", "repos/acme/widgets/issues", "-f", "title=T", "-f",
        "body=The timeout is too short.\n\n`src/retry.go` line 42\n\nRaised by Tavi during a walkthrough of pull "
        "request 12.\n"},
       "",
       "Filed as issue 7."},
      {"an approval in its own words",
       [](walkDraft& w) {
         // Reviews and approvals go as JSON on stdin, which is why their arguments end in "--input
         // -" and the text shows up in the stdin column.
         w.kind = "approve";
         w.text = "Nice work on the retries.";
       },
       {"api", "-X", "POST", "repos/acme/widgets/pulls/12/reviews", "--input", "-"},
       R"({"body":"Nice work on the retries.","commit_id":"abc123","event":"APPROVE"})",
       "Approved pull request 12."},
      {"an approval beginning Approve sends no body",
       [](walkDraft& w) {
         // Words that begin with "Approve" are the read-back's own phrase and not a message from
         // the user, so they are not sent as a body. With the commit cleared too, only the event
         // is left.
         w.kind = "approve";
         w.text = "Approve.";
         w.commit.clear();
       },
       {"api", "-X", "POST", "repos/acme/widgets/pulls/12/reviews", "--input", "-"},
       R"({"event":"APPROVE"})",
       "Approved pull request 12."},
  };
  for (const Case& c : cases) {
    // A new draft for each case, since post may write the place it finds into the draft it is
    // given.
    walkDraft w;
    w.repo = "acme/widgets";
    w.pr = 12;
    w.path = "src/retry.go";
    w.line = 42;
    w.text = "The timeout is too short.";
    w.commit = "abc123";
    w.inDiff = true;
    c.fill(w);
    // The count before the post shows that each one costs exactly one run: the commit is already
    // set, so nothing has to be looked up first.
    const std::size_t before = gh.Runs().size();
    auto posted = post(*d, base::Context::Background(), *host, w);
    ASSERT_TRUE(posted) << c.name << ": " << posted.error().Message();
    EXPECT_EQ(posted->said, c.said) << c.name;
    EXPECT_EQ(posted->url, "https://github.com/acme/widgets/pull/12#r7") << c.name;
    ASSERT_EQ(gh.Runs().size(), before + 1) << c.name;
    EXPECT_EQ(gh.Runs().back(), c.args) << c.name;
    EXPECT_EQ(gh.Stdins().back(), c.stdin) << c.name;
  }
}

// The review lists one comment of each sort. The open one on the change goes inline, the open one
// outside it becomes a line of the body, and neither the discarded one nor the unknown id "d99" is
// sent.
TEST_F(WalkActions, AReviewCarriesItsOpenCommentsOnTheChangeAndSumsUpTheOthers) {
  Walk();
  gh.Answer("api", R"({"html_url":"https://github.com/acme/widgets/pull/12#review-3"})");
  auto first = Comment("Retry forever?");
  auto outside = Comment("Name this constant.", false);
  auto dropped = Comment("Never mind.");
  {
    // The drafts have already been asked about, so from here on their fields are changed under the
    // lock.
    std::lock_guard lock(host->acts->mu);
    outside->line = 7;
    dropped->state = kDraftDiscarded;
  }
  // The review itself is on no list. post works on the draft it is handed and looks up only the
  // ids in `comments` among the host's drafts.
  walkDraft review;
  review.kind = "review";
  review.repo = "acme/widgets";
  review.pr = 12;
  review.comments = {first->id, outside->id, dropped->id, "d99"};
  auto posted = post(*d, base::Context::Background(), *host, review);
  ASSERT_TRUE(posted) << posted.error().Message();
  EXPECT_EQ(posted->said, "Posted the review, four comments, on pull request 12.")
      << "every id listed counts, open or not";
  EXPECT_EQ(gh.Stdins().back(),
            R"({"body":"src/retry.go line 7: Name this constant.","comments":[{"body":"Retry forever?","line":42,)"
            R"("path":"src/retry.go","side":"RIGHT"}],"event":"COMMENT"})");

  // Approved with comments, and a review whose comments all went: only the event.
  review.kind = "approve";
  review.text = "Approve, with your two comments.";
  // Both ids are still open, because calling post directly does not settle the comments it
  // carries; postMarked does that.
  review.comments = {first->id, outside->id};
  EXPECT_EQ(post(*d, base::Context::Background(), *host, review)->said,
            "Approved pull request 12, with two comments.");
  review.kind = "review";
  review.comments = {dropped->id};
  ASSERT_TRUE(post(*d, base::Context::Background(), *host, review));
  EXPECT_EQ(gh.Stdins().back(), R"({"event":"COMMENT"})");
}

TEST_F(WalkActions, APostThatCannotGoRunsNothingAndAFailedRunIsItsError) {
  Walk();
  walkDraft w;
  // One draft is reused and filled in further for each step, so each post gets past the former
  // obstacle and stops at another.
  w.kind = "frob";
  auto refused = post(*d, base::Context::Background(), *host, w);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "a frob cannot be posted");

  w.kind = "comment";
  w.repo = "acme/widgets";
  w.pr = 12;
  // The draft has a pull request but no commit, so post must first ask for the head commit. The
  // fake has no answer for that, and the post ends before anything is sent.
  auto unlocated = post(*d, base::Context::Background(), *host, w);
  ASSERT_FALSE(unlocated);
  EXPECT_EQ(unlocated.error().Message(), "I could not read the pull request's head commit");

  w.kind = "ask";
  // No session with this id is registered. The id decides whether the request can go; the name
  // only appears in the sentence.
  w.session = "s-gone";
  w.sessionName = "quill";
  auto gone = post(*d, base::Context::Background(), *host, w);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "the quill session has gone");
  // Runs that only look something up are allowed here, so the first argument of each is checked
  // instead of asking for an empty list.
  for (const auto& run : gh.Runs()) EXPECT_NE(run.front(), "api") << "only locating ran";

  // GitHub's refusal: an error, and an answer that does not parse is no failure.
  gh.Answer(kIssuesKey, kRefused);
  // The refusal needs both halves, the JSON answer and the failing exit, because the exit decides
  // whether a post failed. The answer "not json" further down comes with exit 0 and counts as
  // posted.
  gh.Fail(kIssuesKey, 1, "gh: Validation Failed (HTTP 422)");
  w.kind = "issue";
  auto failed = post(*d, base::Context::Background(), *host, w);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("Validation Failed"));
  gh.Answer(kCommentsKey, "not json");
  w.kind = "comment";
  w.commit = "abc123";
  auto odd = post(*d, base::Context::Background(), *host, w);
  ASSERT_TRUE(odd);
  // By the time the answer is read the comment is already on GitHub. Calling that a failure would
  // reopen the draft and invite a second post, so only the address is lost.
  EXPECT_EQ(odd->url, "");
  EXPECT_EQ(odd->said, "Posted on pull request 12.");
}

TEST_F(WalkActions, ARequestQueuedForTheSessionsNextTurnCountsAsPostedAndGoesOnce) {
  Walk();
  const std::string fake = sandbox.root() + "/codex";
  const std::string argv = sandbox.root() + "/argv";
  // The script appends each argument it gets to a file, one per line, and then reports the message
  // as queued. Because it appends, a second delivery would show as a second "--message=" instead
  // of overwriting the first.
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << argv
                      << "; done\necho queued it\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  cfg->CodexPath = fake;
  d->loadCodexReplies();
  // The session has to be in the registry, or the post would end with the "session has gone"
  // error.
  d->reg->Update("s-ana", [](registry::Session& s) {
    s.Harness = "codex";
    s.AppServer = "private";
    s.ClaudePID = 4242;
    s.Identity.name = "Ana";
    s.LastSeen = base::Time::Now();
  });
  auto ask = host->acts->newDraft("ask");
  ask->session = "s-ana";
  ask->sessionName = "Ana";
  ask->text = "Add a backoff.";
  ask->path = "src/retry.go";
  ask->line = 42;
  ask->target = "Ana";
  host->acts->ask(ask, false);
  // Queued is as good as delivered here: the session will get the message at its next turn, so the
  // draft must not stay open for another yes.
  EXPECT_EQ(d->walkAction(Act("post"), "voice"), "Ana has it queued for its next turn.");
  EXPECT_EQ(Copy(ask).state, "posted");
  // The request's words come first, then a blank line and the place in the code, so that the
  // session knows which line is meant.
  EXPECT_THAT(base::ReadFile(argv).value_or(""),
              HasSubstr("--message=Add a backoff.\n\nThe code: src/retry.go line 42.\n"));
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0]["session"], "s-ana");
  // A request to a session has no address and no pull request, and such keys are left out of the
  // record instead of being written empty.
  EXPECT_FALSE(Posts()[0].contains("url"));
  EXPECT_FALSE(Posts()[0].contains("pr"));
  EXPECT_FALSE(Posts()[0].contains("error"));

  // Taken as sent, it is not sent a second time.
  EXPECT_EQ(d->walkAction(Act("post", ask->id), "touch"), "There's nothing waiting to post.");
  const std::string args = base::ReadFile(argv).value_or("");
  // The first and last match are at the same position, so the message went out once. The check of
  // the file above has already shown that there is at least one.
  EXPECT_EQ(args.find("--message="), args.rfind("--message="));
}

// ----- the post log

TEST_F(WalkActions, EveryPostAttemptIsLoggedFedAndAppendedToThePostLog) {
  Walk();
  // logPost needs no listed draft and changes none; it records what it is handed. The three drafts
  // cover a success with an address, a failure, and a request to a session.
  walkDraft w;
  w.id = "d1";
  w.kind = "comment";
  w.repo = "acme/widgets";
  w.pr = 12;
  w.path = "src/retry.go";
  w.line = 42;
  w.text = "Retry forever?";
  w.target = "PR #12 on acme/widgets";
  logPost(*d, w, "voice", "https://x/1", std::nullopt);
  walkDraft r;
  r.id = "d2";
  r.kind = "review";
  r.repo = "acme/widgets";
  r.pr = 12;
  r.text = "A review with one comment.";
  r.target = "PR #12 on acme/widgets";
  r.comments = {"d1"};
  logPost(*d, r, "touch", "", base::Error("gh api -X POST repos/acme/widgets/pulls/12/reviews: exit status 1"));
  walkDraft a;
  a.id = "d3";
  a.kind = "ask";
  a.text = "Make it wait longer.";
  a.target = "quill";
  a.session = "s-1";
  logPost(*d, a, "live call", "", std::nullopt);

  const std::string path = cfg->StateDir + "/posts.jsonl";
  EXPECT_EQ(modeOf(path), "600");
  const std::string text = base::ReadFile(path).value_or("");
  // The closing newline is trimmed first, or Split would give a fourth, empty line.
  const std::vector<std::string> lines = base::Split(base::TrimRight(text, "\n"), "\n");
  ASSERT_EQ(lines.size(), 3u) << text;
  const auto posts = Posts();
  // The time cannot be known beforehand, so only its form is checked. The rest of each line is
  // compared as text from the key that follows "at".
  EXPECT_THAT(posts[0]["at"].get<std::string>(),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));
  // The keys are written in alphabetical order, so "draft" comes right after "at" here, while in
  // the review's line "comments" stands between them.
  EXPECT_EQ(lines[0].substr(lines[0].find(",\"draft\"")),
            R"(,"draft":"d1","kind":"comment","line":42,"path":"src/retry.go","pr":12,"repo":"acme/widgets",)"
            R"("target":"PR #12 on acme/widgets","text":"Retry forever?","url":"https://x/1","via":"voice"})");
  EXPECT_EQ(lines[1].substr(lines[1].find(",\"comments\"")),
            R"(,"comments":["d1"],"draft":"d2","error":"gh api -X POST repos/acme/widgets/pulls/12/reviews: exit )"
            R"(status 1","kind":"review","pr":12,"repo":"acme/widgets","target":"PR #12 on acme/widgets",)"
            R"("text":"A review with one comment.","via":"touch"})");
  EXPECT_EQ(lines[2].substr(lines[2].find(",\"draft\"")),
            R"(,"draft":"d3","kind":"ask","repo":"","session":"s-1","target":"quill","text":"Make it wait longer.",)"
            R"("via":"live call"})");
  EXPECT_THAT(logged(), HasSubstr("walk: POSTED comment d1 to PR #12 on acme/widgets by voice: https://x/1"));
  EXPECT_THAT(logged(), HasSubstr("walk: POST FAILED review d2 to PR #12 on acme/widgets by touch: gh api"));
  // A "-" stands in the log line where there is no address to show.
  EXPECT_THAT(logged(), HasSubstr("walk: POSTED ask d3 to quill by live call: -"));
  // Other feed entries and their order do not matter. The entry for the request ends in a blank,
  // because the address that would follow is empty.
  EXPECT_THAT(Feed(), testing::IsSupersetOf({
                          "tool_result walk_action: Posted the review comment to PR #12 on acme/widgets https://x/1",
                          "tool_result walk_action (error): Could not post the review to PR #12 on acme/widgets",
                          "tool_result walk_action: Posted the request to quill ",
                      }));

  // A deleted log comes back 0600; an existing one keeps its mode.
  ASSERT_TRUE(base::Remove(path));
  logPost(*d, w, "voice", "", std::nullopt);
  EXPECT_EQ(modeOf(path), "600");
  ASSERT_TRUE(base::Chmod(path, 0640));
  logPost(*d, w, "voice", "", std::nullopt);
  EXPECT_EQ(modeOf(path), "640");
  // Only the two attempts made since the file was removed are counted; the first three went with
  // it.
  EXPECT_EQ(Posts().size(), 2u);
}

TEST_F(WalkActions, APostLogThatCannotBeWrittenOnlyCostsALogLine) {
  Walk();
  // Opening a folder for writing fails for every user, even root, which taking away write
  // permission would not ensure.
  std::filesystem::create_directories(cfg->StateDir + "/posts.jsonl");  // a folder in the file's place
  walkDraft w;
  w.id = "d1";
  w.kind = "issue";
  w.target = "acme/widgets";
  // The file is only one of three records. With it out of reach the log and the feed still tell of
  // the post, and the caller gets no error.
  logPost(*d, w, "touch", "https://x/2", std::nullopt);
  EXPECT_THAT(logged(), HasSubstr("walk: could not log the post to " + cfg->StateDir + "/posts.jsonl: open "));
  EXPECT_THAT(logged(), HasSubstr("walk: POSTED issue d1 to acme/widgets by touch: https://x/2"));
  EXPECT_THAT(Feed(), testing::Contains("tool_result walk_action: Posted the issue to acme/widgets https://x/2"));
}

// ----- settling

TEST_F(WalkActions, APostedCommentIsLoggedAndSaidAndTheTourCarriesOn) {
  Walk();
  gh.Answer(kCommentsKey, kCreated);
  // Holds the tour the way it is held while a draft waits for an answer; without this there would
  // be nothing to carry on with after the post.
  d->flows->stopFlowAt(f, protocol::FlowControl{}, kFlowHeld);
  auto draft = Comment("The timeout is too short.", true, true);
  EXPECT_EQ(d->walkAction(Act("post"), "voice"), "Posted on pull request 12.");
  const walkDraft now = Copy(draft);
  EXPECT_EQ(now.state, "posted");
  EXPECT_EQ(now.url, "https://github.com/acme/widgets/pull/12#r7");
  EXPECT_EQ(Asking(), "");
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0]["via"], "voice");
  EXPECT_THAT(logged(), HasSubstr("walk: post by voice (draft -, stop 0, line 0, 0 chars)"));
  EXPECT_THAT(logged(), HasSubstr("walk: the draft is settled; carrying on with " + f->id));
  // Checks only that the hold is over, without tying the test to the state that follows it.
  EXPECT_NE(FlowState(), "held");

  // Posted is final: a second yes finds nothing to post.
  EXPECT_EQ(d->walkAction(Act("post", "d1"), "touch"), "There's nothing waiting to post.");
  EXPECT_EQ(gh.Runs().size(), 1u);
}

TEST_F(WalkActions, AFailedPostKeepsTheDraftWithItsErrorAndTheTourHeld) {
  Walk();
  gh.Answer(kCommentsKey, kRefused);
  gh.Fail(kCommentsKey, 1, "gh: Validation Failed (HTTP 422)");
  d->flows->stopFlowAt(f, protocol::FlowControl{}, kFlowHeld);
  auto draft = Comment("Retry forever?", true, true);
  // The user hears just GitHub's message, while the draft and the log keep the longer error. The
  // draft goes back to open, so the same id can be posted again.
  EXPECT_EQ(d->walkAction(Act("post", "d1"), "touch"),
            "GitHub wouldn't take it: Validation Failed. Nothing was posted; the draft is still here.");
  walkDraft now = Copy(draft);
  EXPECT_EQ(now.state, "draft");
  EXPECT_THAT(now.error, HasSubstr("Validation Failed"));
  ASSERT_EQ(Posts().size(), 1u);
  const std::string error = Posts()[0]["error"].get<std::string>();
  // The bytes are an ellipsis in UTF-8. The failed command line is kept in the error, but the
  // comment's words in it are cut, so the log shows which field was sent and not what it said.
  EXPECT_THAT(error, HasSubstr("body=\xe2\x80\xa6"));
  EXPECT_THAT(error, Not(HasSubstr("Retry forever?")));
  EXPECT_EQ(FlowState(), "held") << "a failed post does not resume";
  EXPECT_THAT(logged(), Not(HasSubstr("carrying on")));

  // It can be posted again, and then the resume flag is gone.
  gh.Answer(kCommentsKey, kCreated);
  // Exit status 0 lifts the failure set above, so the same run now succeeds.
  gh.Fail(kCommentsKey, 0, "");
  EXPECT_EQ(d->walkAction(Act("post", "d1"), "touch"), "Posted on pull request 12.");
  EXPECT_EQ(Copy(draft).state, "posted");
  EXPECT_EQ(FlowState(), "held");
}

// The first answer marks the draft through takeForPosting before `gh` starts. Until the mark is
// cleared, every other answer finds no open draft, whichever way it tries to settle or change it.
TEST_F(WalkActions, AYesAndATapAtOnceReachGitHubOnce) {
  Walk();
  gh.Answer(kCommentsKey, kCreated);
  // Makes the fake linger over this one call, so the other answers arrive while it is still
  // running. The key's slashes become "%", since a file name cannot hold them.
  std::ofstream(gh.Dir() + "/api -X POST repos%acme%widgets%pulls%12%comments.sleep") << "1";
  auto draft = Comment("Retry forever?");
  std::string first;
  std::thread tap([&] { first = d->walkAction(Act("post", "d1"), "touch"); });
  // Once the fake has logged its run the draft is surely marked. Acting before that could let the
  // main thread take the draft first.
  EXPECT_TRUE(base::Eventually([&] { return gh.Log().size() == 1; }));
  // The yes names the draft too: by then it is no longer asked about.
  EXPECT_EQ(d->walkAction(Act("post", "d1"), "voice"), "There's nothing waiting to post.");
  // Nor can it be kept or dropped while it goes.
  EXPECT_EQ(settleDraft(*d, host, f, "d1", "discarded", "touch"), "There's no draft waiting.");
  EXPECT_EQ(settleDraft(*d, host, f, "d1", "kept", "touch"), "There's no draft waiting.");
  EXPECT_EQ(d->walkAction(Act("edit", "d1", "other words"), "touch"), "There's no draft to change.");
  // `first` is written by the other thread, so it may be read only after this join.
  tap.join();
  EXPECT_EQ(Copy(draft).text, "Retry forever?");
  EXPECT_EQ(first, "Posted on pull request 12.");
  EXPECT_EQ(gh.Runs().size(), 1u);
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(WalkActions, APostForAnotherRepositoryIsRefusedButLetterCaseDoesNotCount) {
  Walk();
  gh.Answer(kCommentsKey, kCreated);
  auto other = Comment("Elsewhere.");
  {
    std::lock_guard lock(host->acts->mu);
    // The draft was listed when it was asked about, so the change needs the lock.
    other->repo = "acme/gadgets";
  }
  // The repository is compared before anything runs, so a refusal leaves the draft open, starts no
  // `gh` and is not recorded as a post attempt.
  EXPECT_EQ(d->walkAction(Act("post", "d1"), "touch"),
            "I won't post that: it isn't for the repository we're walking through.");
  EXPECT_THAT(logged(), HasSubstr(R"(walk: refused to post draft d1 to "acme/gadgets": the walkthrough is of "acme/widgets")"));
  EXPECT_EQ(Copy(other).state, "draft");
  EXPECT_TRUE(gh.Runs().empty());
  EXPECT_TRUE(Posts().empty());
  {
    std::lock_guard lock(host->acts->mu);
    // GitHub treats these two spellings as one repository, so the same draft may now go.
    other->repo = "Acme/Widgets";
  }
  EXPECT_EQ(d->walkAction(Act("post", "d1"), "touch"), "Posted on pull request 12.");
}

TEST_F(WalkActions, EditsKeepsAndDropsChangeOnlyOpenDrafts) {
  Walk();
  auto draft = Comment("Retry forever?");
  // Each of these is nothing but blanks and quotation marks. The last mixes curly and straight
  // ones with blanks between them, so trimming has to go on until neither is left at the ends.
  for (const char* empty : {"", "   ", "\"\"", " \xe2\x80\x9c' \xe2\x80\x9d "}) {
    EXPECT_EQ(d->walkAction(Act("edit", "d1", empty), "touch"), "There's no draft to change.") << empty;
  }
  // The blanks and quotation marks around the words go, and the rest is made a sentence with a
  // capital and a full stop. The read-back is asked again, so the draft stays the one asked about.
  EXPECT_EQ(d->walkAction(Act("edit", "d1", " \"the timeout is too short\" "), "touch"),
            "Now it says: The timeout is too short. Post it now, or keep it for the review?");
  EXPECT_EQ(Copy(draft).text, "The timeout is too short.");
  EXPECT_EQ(Asking(), "d1");
  EXPECT_THAT(logged(), HasSubstr(R"(walk: draft d1 changed by touch: "The timeout is too short.")"));

  // An issue edited by voice takes its title from the first ten words.
  auto issue = host->acts->newDraft("issue");
  issue->title = "Old title";
  host->acts->ask(issue, false);
  EXPECT_EQ(d->walkAction(Act("edit", "d2", "the retry loop never ends when the server keeps answering 503 errors"),
                          "touch"),
            "Now it says: The retry loop never ends when the server keeps answering 503 errors. File it?");
  // This edit came by touch, so the title stays. Only the spoken edit below replaces it.
  EXPECT_EQ(Copy(issue).title, "Old title");
  d->walkAction(Act("edit", "d2", "why? because nothing stops it!"), "voice");
  // The title drops the closing "!" but keeps the "?" inside. Its five words are under the limit
  // of ten, so none are cut.
  EXPECT_EQ(Copy(issue).title, "Why? because nothing stops it");

  // Keeping counts the kept comments; dropping is final.
  auto second = Comment("Name this constant.");
  auto third = Comment("Log the attempt.");
  // The issue took d2, so the new comments are d3 and d4. Every open comment counts as kept,
  // answered or not: d1, d3 and d4 make three.
  EXPECT_EQ(d->walkAction(Act("keep", "d4"), "voice"), "Kept. That's three comments for the review.");
  // An issue is no part of a review, so keeping one gives no count.
  EXPECT_EQ(d->walkAction(Act("keep", "d2"), "voice"), "Kept it as a draft.");
  EXPECT_EQ(d->walkAction(Act("discard", "d3"), "touch"), "Dropped it.");
  EXPECT_EQ(Copy(second).state, "discarded");
  EXPECT_EQ(d->walkAction(Act("discard", "d3"), "touch"), "There's no draft waiting.");
  EXPECT_EQ(d->walkAction(Act("keep", "d9"), "touch"), "There's no draft waiting.");
  EXPECT_EQ(d->walkAction(Act("edit", "d3", "again"), "touch"), "There's no draft to change.");
  // Left out are d2, which is an issue, and d3, which was dropped.
  EXPECT_EQ(keptComments(*host->acts), (std::vector<std::string>{"d1", "d4"}));
  EXPECT_THAT(logged(), HasSubstr("walk: draft d3 discarded by touch"));
  EXPECT_THAT(logged(), HasSubstr("walk: draft d4 kept by voice"));
  EXPECT_THAT(Feed(), testing::Contains("tool_result walk_action: Dropped the review comment draft, nothing posted"));
  (void)third;
}

TEST_F(WalkActions, SettlingADraftNotAskedAboutLeavesTheQuestionAndTheTourAlone) {
  Walk();
  d->flows->stopFlowAt(f, protocol::FlowControl{}, kFlowHeld);
  Comment("First.", true, true);
  Comment("Second.", true, true);
  // The newer draft d2 is the one asked about, so settling d1 must neither close that question nor
  // start the tour, even though d1 was asked with `resume` too.
  EXPECT_EQ(d->walkAction(Act("keep", "d1"), "touch"), "Kept. That's two comments for the review.");
  EXPECT_EQ(Asking(), "d2");
  EXPECT_EQ(FlowState(), "held");
  // Without an id the action falls on d2. The count stays at two, because keeping leaves a draft
  // open and adds none.
  EXPECT_EQ(d->walkAction(Act("keep"), "voice"), "Kept. That's two comments for the review.");
  EXPECT_EQ(Asking(), "");
  EXPECT_THAT(logged(), HasSubstr("walk: the draft is settled; carrying on with " + f->id));
}

TEST_F(WalkActions, AReviewOfTheKeptCommentsIsReadBackAndPostsThemAll) {
  Walk();
  EXPECT_EQ(d->walkAction(Act("post_all"), "voice"), "There are no comments waiting to post.");
  Comment("First.");
  EXPECT_EQ(d->walkAction(Act("post_all"), "voice"), "Post the comment to pull request 12 as one review?");
  // The review just read back took the id d2, so this comment is d3. Each "post_all" makes a new
  // review draft from the comments open at that moment.
  auto kept = Comment("Second.");
  auto review = host->acts->draft("d2");
  ASSERT_TRUE(review);
  EXPECT_EQ(d->walkAction(Act("post_all"), "voice"), "Post both comments to pull request 12 as one review?");
  for (int i = 0; i < 3; ++i) Comment("More.");
  EXPECT_EQ(d->walkAction(Act("post_all"), "voice"), "Post all five comments to pull request 12 as one review?");

  // The review asked about last carries the five; posting it posts them.
  gh.Answer(kReviewsKey, R"({"html_url":"https://github.com/acme/widgets/pull/12#review-9"})");
  // An empty id gives the draft asked about, here the third review, which was made after all five
  // comments.
  auto last = host->acts->draft("");
  ASSERT_TRUE(last);
  EXPECT_EQ(Copy(last).text, "A review with five comments.");
  EXPECT_EQ(Copy(last).target, "PR #12 on acme/widgets");
  EXPECT_EQ(d->walkAction(Act("post"), "voice"), "Posted the review, five comments, on pull request 12.");
  // Posting the review settles the comments it carries as well: each becomes posted with the
  // review's address, so none of them can go out a second time on its own.
  EXPECT_EQ(Copy(kept).state, "posted");
  EXPECT_EQ(Copy(kept).url, "https://github.com/acme/widgets/pull/12#review-9");
  EXPECT_TRUE(keptComments(*host->acts).empty());
  EXPECT_EQ(Copy(review).state, "draft") << "the older review is another draft";
  EXPECT_EQ(Posts().back()["comments"].size(), 5u);
}

TEST_F(WalkActions, AnApprovalIsReadBackWithTheKeptCommentsAndOnlyOnAPullRequest) {
  Walk();
  Comment("First.");
  Comment("Second.");
  d->walkAction(Act("keep", "d2"), "touch");
  // The first comment was never answered and the second was kept; both are open, so both go along.
  EXPECT_EQ(d->walkAction(Act("approve"), "touch"), "Approve pull request 12, with your two comments?");
  auto approval = host->acts->draft("");
  ASSERT_TRUE(approval);
  EXPECT_EQ(Copy(approval).kind, "approve");
  EXPECT_EQ(Copy(approval).text, "Approve, with your two comments.");
  EXPECT_EQ(Copy(approval).comments, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_THAT(Feed(), testing::Contains("tool_call walk_action: Asked whether to approve PR #12 on acme/widgets"));
  // The user's own words become the text of the approval, trimmed but otherwise as said. The
  // question does not repeat them, and the approval asked about is now a new draft.
  EXPECT_EQ(d->walkAction(Act("approve", "", "  ship it  "), "touch"), "Approve pull request 12, with your two comments?");
  EXPECT_EQ(Copy(host->acts->draft("")).text, "ship it");

  walk::Subject branch = prSubject();
  branch.Kind = "branch";
  branch.Number = 0;
  // This second walkthrough has a new host without drafts, so the approvals above cannot be what
  // draft("") finds below.
  Walk(branch);
  EXPECT_EQ(d->walkAction(Act("approve"), "touch"), "There's no pull request here to approve.");
  EXPECT_EQ(host->acts->draft(""), nullptr);
}

TEST_F(WalkActions, TheEndOfAPullRequestTourOffersTheReviewOfItsKeptComments) {
  auto reviewOffered = [&] {
    // Looks at the current `host` on each call, so after another Walk it answers for the new
    // walkthrough.
    auto asked = host->acts->draft("");
    return asked && Copy(asked).kind == "review";
  };
  Walk();
  walkTourEnded(*host, kFlowDone);
  EXPECT_FALSE(reviewOffered()) << "no kept comments";
  Comment("First.");
  Comment("Second.");
  // The comments are there, but the second is still waiting for its answer. An offer now would
  // take over the question, so none is made.
  walkTourEnded(*host, kFlowDone);
  EXPECT_FALSE(reviewOffered()) << "a draft is still asked about";
  d->walkAction(Act("keep"), "voice");
  // A tour that was stopped gets no offer; only one that ran to its end does, as the next call
  // shows.
  walkTourEnded(*host, kFlowStopped);
  EXPECT_FALSE(reviewOffered());
  walkTourEnded(*host, kFlowDone);
  EXPECT_TRUE(reviewOffered());
  EXPECT_EQ(Copy(host->acts->draft("")).comments, (std::vector<std::string>{"d1", "d2"}));

  // A newer walkthrough, or one that is no pull request, is offered nothing.
  std::shared_ptr<walkHost> older = host;
  {
    std::lock_guard lock(older->acts->mu);
    // Clears the open question, so that being replaced by a newer walkthrough is the only thing
    // left to hold the offer back.
    older->acts->asking.clear();
  }
  Walk();
  walkTourEnded(*older, kFlowDone);
  // The older host has given out d1 and d2 for the comments and d3 for the review, so another
  // offer would have been d4.
  EXPECT_EQ(older->acts->draft("d4"), nullptr);
  walk::Subject branch = prSubject();
  branch.Kind = "branch";
  Walk(branch);
  Comment("Kept.");
  // The comment is kept and nothing is asked about, so only the kind of subject can prevent the
  // offer.
  d->walkAction(Act("keep"), "voice");
  walkTourEnded(*host, kFlowDone);
  EXPECT_FALSE(reviewOffered());
}

// ----- dispatch

TEST_F(WalkActions, ActionsNeedACurrentWalkthroughWithATour) {
  EXPECT_EQ(d->walkAction(Act("flag"), "touch"), "There's no walkthrough open to do that in.");
  EXPECT_THAT(logged(), HasSubstr("walk: flag by touch, but no walkthrough is the last flow"));
  Walk(prSubject(), false);
  // The walkthrough is current but has no tour yet, so there is no line or subject to act on.
  EXPECT_EQ(d->walkAction(Act("flag"), "touch"), "I'm still putting the tour together. Try again in a moment.");
  Walk();
  // An unknown action is logged like any other but says nothing. The log gives the length of its
  // text, 4 for "four", and not the words.
  EXPECT_EQ(d->walkAction(Act("frob", "d3", "four"), "terminal"), "");
  EXPECT_THAT(logged(), HasSubstr("walk: frob by terminal (draft d3, stop 0, line 0, 4 chars)"));

  // Once another flow is current, the walkthrough takes no actions.
  d->flows->startFlow("rollup", "Briefings", host);
  // The daemon still holds the host of the walkthrough, but what counts is whether it is the
  // current flow, and that is now the briefing.
  EXPECT_EQ(d->walkAction(Act("post"), "touch"), "There's no walkthrough open to do that in.");
}

// ----- spoken answers

TEST_F(WalkActions, SpokenAnswersToTheDraftReadBack) {
  struct Case {
    std::string said;
    bool claimed;
    std::string reply;  // empty: not checked
    // "draft" with an empty `asking` means kept: still open, but no longer the question. "draft"
    // with "d1" means the question stands.
    std::string state;  // of the comment afterwards
    std::string asking;
  };
  // A bare no drops the draft, but a no followed by new words edits it. A lone "go" is too vague
  // to post on, so the question is put again. Talk about something else is not claimed, and it
  // closes the question without posting.
  const std::vector<Case> cases = {
      {"Yes.", true, "Posted on pull request 12.", "posted", ""},
      {"Okay, so, um, post it please!", true, "Posted on pull request 12.", "posted", ""},
      {"post it now", true, "Posted on pull request 12.", "posted", ""},
      {"No", true, "Dropped it.", "discarded", ""},
      {"NO.", true, "Dropped it.", "discarded", ""},
      {"no, change it to say the timeout is too short", true,
       "Now it says: The timeout is too short. Post it now, or keep it for the review?", "draft", "d1"},
      {"Later", true, "Kept. That's one comment for the review.", "draft", ""},
      {"keep it for the review", true, "Kept. That's one comment for the review.", "draft", ""},
      {"with the others", true, "Kept. That's one comment for the review.", "draft", ""},
      {"go", true, "Say yes to post it, no to drop it, or later to keep it.", "draft", "d1"},
      {"Leave it", false, "", "draft", ""},
      {"Hmm, what does this function return?", false, "", "draft", ""},
      {"approve it", true, "Approve pull request 12, with your one comment?", "draft", "d2"},
      {"post them all", true, "Post the comment to pull request 12 as one review?", "draft", "d2"},
  };
  for (const Case& c : cases) {
    // A new walkthrough for each row, so the comment is d1 every time, and d2 is the approval or
    // review that an answer may add.
    Walk();
    gh.Answer(kCommentsKey, kCreated);
    auto draft = Comment("Retry forever?");
    auto [r, claimed] = d->walkActionUtterance(base::Context::Background(), c.said);
    EXPECT_EQ(claimed, c.claimed) << c.said;
    // What is not claimed here is left for others to answer, so those rows have no reply to
    // compare.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.Spoken, c.reply) << c.said;
    }
    EXPECT_EQ(Copy(draft).state, c.state) << c.said;
    EXPECT_EQ(Asking(), c.asking) << c.said;
    // Only claimed words are put in the feed here; the rest are not checked.
    if (c.claimed) {
      EXPECT_THAT(Feed(), testing::Contains("user_text : " + c.said)) << c.said;
    }
  }
  EXPECT_THAT(logged(), HasSubstr(R"(walk: heard "Leave it" while draft d1 was asked about; it is kept, not posted)"));
}

TEST_F(WalkActions, AReadBackCanBeAnsweredFor180Seconds) {
  Walk();
  gh.Answer(kCommentsKey, kCreated);
  base::Time now = base::Time::Now();
  // The clock is replaced before the draft is asked about, so the start of the question and its
  // age are both taken from `now`.
  host->acts->now = [&now] { return now; };
  auto draft = Comment("Retry forever?");
  // The limit itself is already too late: at 180 seconds a yes is not claimed, and at 179 it still
  // posts.
  now = now.Add(std::chrono::seconds(180));
  EXPECT_FALSE(d->walkActionUtterance(base::Context::Background(), "yes").second);
  EXPECT_EQ(Copy(draft).state, "draft");
  // Turning the clock back makes the same question answerable again, which shows that the late yes
  // neither settled the draft nor closed the question.
  now = now.Add(std::chrono::seconds(-1));
  EXPECT_TRUE(d->walkActionUtterance(base::Context::Background(), "yes").second);
  EXPECT_EQ(Copy(draft).state, "posted");
}

TEST_F(WalkActions, SpokenCommandsAtTheLine) {
  struct Case {
    walk::Kind kind;
    std::string said;
    bool claimed;
    // The length in the log line shows which words were taken as the text: "flag this, the timeout
    // is too short" gives 30, everything after "flag ", and "comment on the retry loop" gives 14.
    std::string logs;  // the dispatcher's line, when claimed
  };
  // Commenting and approving need a pull request, so the same words are not claimed on a file.
  // Flags and notes work on either. A "yes" is not claimed, because no draft is being asked about.
  const std::vector<Case> cases = {
      {"pr", "flag this, the timeout is too short", true, "walk: flag by voice (draft -, stop 0, line 0, 30 chars)"},
      {"pr", "comment on the retry loop", true, "walk: flag by voice (draft -, stop 0, line 0, 14 chars)"},
      {"file", "comment on the retry loop", false, ""},
      {"file", "flag the retry loop", true, "walk: flag by voice (draft -, stop 0, line 0, 14 chars)"},
      {"pr", "make an issue of that: retries never stop", true,
       "walk: issue by voice (draft -, stop 0, line 0, 18 chars)"},
      {"pr", "ask the session to add a backoff", true,
       "walk: ask_session by voice (draft -, stop 0, line 0, 13 chars)"},
      {"file", "make a note: check the cache size", true,
       "walk: remember by voice (draft -, stop 0, line 0, 20 chars)"},
      {"file", "remember this, check the cache size", true,
       "walk: remember by voice (draft -, stop 0, line 0, 20 chars)"},
      {"pr", "looks good to me", true, "walk: approve by voice (draft -, stop 0, line 0, 0 chars)"},
      {"file", "looks good to me", false, ""},
      {"pr", "post them all", true, "walk: post_all by voice (draft -, stop 0, line 0, 0 chars)"},
      {"pr", "yes", false, ""},
      {"pr", "um", false, ""},
  };
  for (const Case& c : cases) {
    walk::Subject s = prSubject();
    s.Kind = c.kind;
    // Only a pull request has a number, so other kinds are walked with 0.
    if (c.kind != walk::Kind("pr")) s.Number = 0;
    Walk(s);
    EXPECT_EQ(d->walkActionUtterance(base::Context::Background(), c.said).second, c.claimed) << c.said;
    if (c.claimed) {
      EXPECT_THAT(logged(), HasSubstr(c.logs)) << c.said;
    }
  }
  // No walkthrough: nothing is claimed.
  d->flows->startFlow("rollup", "Briefings", host);
  EXPECT_FALSE(d->walkActionUtterance(base::Context::Background(), "flag this").second);
}

// ----- notes

TEST_F(WalkActions, NotesFilesAreNamedForTheProject) {
  struct Case {
    std::string project, file;
  };
  // A slash in the name would otherwise make a folder inside the notes folder. In the last row the
  // colon, the backslash and the tab each become "-", while the dot and the blank stay.
  for (const Case& c : std::vector<Case>{{"sorrelby", "sorrelby.md"},
                                         {"quillhaven/tamsel", "quillhaven-tamsel.md"},
                                         {"a:b\\c\td.e f", "a-b-c-d.e f.md"}}) {
    EXPECT_EQ(notesPath(*d, c.project), cfg->StateDir + "/notes/" + c.file) << c.project;
  }
}

TEST_F(WalkActions, ANoteIsOneDatedLineAboutTheLineOnScreen) {
  walk::Subject s = prSubject();
  Walk(s);
  protocol::FlowControl c = Act("remember", "", "  check the cache size ");
  // A stop without a line: the note falls on the line lit at that stop, 42.
  c.stop = 1;
  // Taken before the first note, in local time and to the minute as notes are. Written year first,
  // such times compare as text in their true order.
  const std::string before = base::Time::Now().Local().Format("2006-01-02 15:04");
  EXPECT_EQ(d->walkAction(c, "touch"), "Noted for widgets.");
  // With no words of the user, the note takes the title of the stop on screen.
  c.text = "";
  EXPECT_EQ(d->walkAction(c, "touch"), "Noted for widgets.");
  c.stop = 7;  // no such stop: no place, the subject's name
  EXPECT_EQ(d->walkAction(c, "touch"), "Noted for widgets.");
  const std::string path = cfg->StateDir + "/notes/widgets.md";
  EXPECT_EQ(modeOf(cfg->StateDir + "/notes"), "755");
  EXPECT_EQ(modeOf(path), "644");
  const std::vector<std::string> lines =
      base::Split(base::TrimRight(base::ReadFile(path).value_or(""), "\n"), "\n");
  ASSERT_EQ(lines.size(), 3u);
  // A note begins with "- " and then 16 characters of date and time, which is why the lines after
  // it are compared from position 18. Their times are not compared, as the minute may have changed
  // meanwhile.
  const std::string stamp = lines[0].substr(2, 16);
  EXPECT_GE(stamp, before);
  EXPECT_EQ(lines[0], "- " + stamp + ": Check the cache size (src/retry.go line 42) [walkthrough of pull request 12]");
  EXPECT_EQ(lines[1].substr(18), ": The retry loop (src/retry.go line 42) [walkthrough of pull request 12]");
  EXPECT_EQ(lines[2].substr(18), ": Pull request 12 [walkthrough of pull request 12]");
  EXPECT_THAT(logged(), HasSubstr("walk: noted for widgets by touch in " + path + ": \"- " + stamp +
                                  ": Check the cache size (src/retry.go line 42) [walkthrough of pull request 12]\""));
  EXPECT_THAT(Feed(), testing::Contains("tool_result walk_action: Noted for widgets: Check the cache size"));
  EXPECT_EQ(host->acts->draft(""), nullptr) << "a note is no draft";
}

TEST_F(WalkActions, ANoteOnABranchCheckoutLinksTheLineAtItsCommit) {
  const std::string repo = sandbox.root() + "/widgets";
  std::filesystem::create_directories(repo);
  // A note on a checkout asks git for its commit, so the real program is put among the sandbox's
  // own.
  std::filesystem::create_symlink("/usr/bin/git", sandbox.bin() + "/git");
  // The author is given on the command line, so the commit does not depend on any git settings. It
  // is empty, since the link needs only a commit id and not the file itself.
  const std::string git = "cd " + repo + " && git init -q && git -c user.email=t@t -c user.name=t commit -q "
                          "--allow-empty -m one && git rev-parse HEAD > " + sandbox.root() + "/head";
  ASSERT_EQ(std::system(git.c_str()), 0);
  const std::string head = base::TrimSpace(base::ReadFile(sandbox.root() + "/head").value_or(""));
  walk::Subject s = prSubject();
  s.Kind = "branch";
  s.Number = 0;
  s.Dir = repo;
  s.Name = "the retry branch";
  protocol::FlowControl c = Act("remember", "", "look again");
  c.stop = 1;
  // A line named in the action wins over the line lit at the stop, so the notes say 44 and not 42.
  c.line = 44;
  struct Case {
    std::string project, repo, file;
  };
  // The file is named for the project, then the repository, then "unsorted". A project of blanks
  // counts as none. Each row writes to a file of its own, so the notes do not mix.
  for (const Case& k : std::vector<Case>{{"widgets", "acme/widgets", "widgets.md"},
                                         {"   ", "quillhaven/tamsel", "quillhaven-tamsel.md"},
                                         {"", "", "unsorted.md"}}) {
    s.Project = k.project;
    s.Repo = k.repo;
    Walk(s);
    d->walkAction(c, "voice");
    const std::string note = base::ReadFile(cfg->StateDir + "/notes/" + k.file).value_or("");
    // A link needs the repository's name; without one the note still gives the path and the line.
    const std::string link =
        k.repo.empty() ? "" : ", https://github.com/" + k.repo + "/blob/" + head + "/src/retry.go#L44";
    EXPECT_THAT(note, testing::EndsWith(": Look again (src/retry.go line 44" + link + ") [walkthrough of the retry branch]\n"))
        << k.file;
  }
}

TEST_F(WalkActions, ANoteThatCannotBeSavedIsSaidSoAndNotFed) {
  Walk();
  std::filesystem::create_directories(cfg->StateDir);
  // A plain file where the folder should be makes creating the folder fail, whatever the user's
  // rights. The state directory has to exist first, or this file could not be written.
  std::ofstream(cfg->StateDir + "/notes") << "a file in the folder's place";
  EXPECT_EQ(d->walkAction(Act("remember", "", "check it"), "touch"), "I couldn't save that note.");
  EXPECT_THAT(logged(), HasSubstr("walk: note for widgets: mkdir " + cfg->StateDir + "/notes: not a directory"));
  // The feed tells only of notes that were saved, so it must not show one that the user was told
  // had failed.
  EXPECT_THAT(Feed(), Not(testing::Contains(HasSubstr("Noted for"))));
}

}  // namespace
}  // namespace pellora::daemon
