// Posting and dropping a live walk's drafts through the walk tools: when a
// read-back is fresh enough, which repository a draft may go to, a failed
// post that can be tried again, a review that takes its comments along,
// two posts at once, and dropping. Drafts are made on the walk host with
// a clock of the test's; GitHub is the fake `gh` first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/eventually_testing.h"
#include "catchup/fakegh_testing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/drafts_testing.h"
#include "daemon/walk/livewalk_testing.h"
#include "daemon/walk/walk.h"
#include "json/parse.h"

namespace pellora::daemon::livepost {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;

// Narrower than the plain "api" that SetUp answers, so a test can make just the comment post fail.
constexpr const char* kCommentsKey = "api -X POST repos/acme/widgets/pulls/12/comments";
// The fake GitHub's reply to a post. The tests look for its parts later: the url on the posted
// draft, and the 7 in "Filed as issue 7."
constexpr const char* kCreated = R"({"number":7,"html_url":"https://github.com/acme/widgets/pull/12#r7"})";
// This and the three messages below repeat the wording in live_post.cpp, so a change there has to
// be made here as well.
constexpr const char* kNoDraftToPost =
    "There is no draft with that id waiting to post. Draft it and read it back first.";
constexpr const char* kTooLongAgo =
    "That draft was read back too long ago. Read it back again (walk_edit with the same words) and ask before "
    "posting.";
constexpr const char* kOtherRepository = "That isn't for the repository being walked through, so it was not posted.";
constexpr const char* kNoDraftWaiting = "There is no draft with that id waiting.";

// Each test starts with walk w1 of pull request 12 on conversation c1, whose host already has a
// tour. Drafts are numbered d1, d2 and so on in the order they are made, and several tests rely on
// those ids.
class LivePost : public livewalktest::LiveWalkTest {
 protected:
  void SetUp() override {
    LiveWalkTest::SetUp();
    host = newWalkHost(*d, nullptr);
    // The host reads the test's clock, so a draft can be minutes old without any waiting.
    host->acts->now = [this] { return clock; };
    auto planned = std::make_shared<walk::Tour>();
    planned->Subject = drafttest::prSubject();
    // With a tour on the host, the repository a post must match comes from the host and not from
    // the walk.
    walkHostTake(*host, nullptr, planned);
    w = liveWalkMake(*d, "c1", "pull request 12", host);
    gh.Answer("api", kCreated);
  }

  // Sets the host's clock to `ago` before the test's now.
  void at(seconds ago) { clock = start.Add(-ago); }
  // An open draft of pull request 12 on line 42, made `madeAgo` ago and
  // read back `askedAgo` ago; the clock is back at now afterwards.
  std::shared_ptr<walkDraft> draft(const std::string& kind, seconds madeAgo = seconds(0),
                                   seconds askedAgo = seconds(0)) {
    // The clock moves twice. For draft("comment", 240 s, 10 s) it stands at start minus 240 s
    // while the draft is made and at start minus 10 s while it is read back, then returns to
    // start.
    at(madeAgo);
    auto made = host->acts->newDraft(kind);
    made->repo = "acme/widgets";
    made->pr = 12;
    made->target = "PR #12 on acme/widgets";
    if (kind == "comment" || kind == "issue" || kind == "ask") {
      made->path = "src/retry.go";
      made->line = 42;
    }
    if (kind == "comment") {
      made->commit = "abc123";
      made->inDiff = true;
    }
    made->text = "Retry forever?";
    at(askedAgo);
    // Asking makes this the draft asked about in place of the one before, so the order in which a
    // test makes its drafts matters.
    host->acts->ask(made, false);
    at(seconds(0));
    return made;
  }
  // Copied under the lock, because a post on another thread may be changing the draft.
  walkDraft copy(const std::shared_ptr<walkDraft>& draft) {
    std::lock_guard lock(host->acts->mu);
    return *draft;
  }
  void setRepo(const std::shared_ptr<walkDraft>& draft, const std::string& repo) {
    std::lock_guard lock(host->acts->mu);
    draft->repo = repo;
  }
  std::string asking() {
    std::lock_guard lock(host->acts->mu);
    return host->acts->asking;
  }
  // Goes through the tool's name and JSON arguments, so the lookup of the walk and the reading of
  // the id are tested along with the post.
  json::Value post(const std::string& id) { return tool("c1", "walk_post", json::Value{{"draft_id", id}}.dump()); }
  json::Value drop(const std::string& id) { return tool("c1", "walk_drop", json::Value{{"draft_id", id}}.dump()); }
  // One entry for each attempt written to the log, failed ones included. With no file there are no
  // entries, and a line that doesn't parse becomes null instead of being lost.
  std::vector<json::Value> posts() {
    std::vector<json::Value> out;
    std::ifstream in(state("posts.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::Parse(line).value_or(nullptr));
    return out;
  }
  std::vector<std::string> feed() {
    std::vector<std::string> out;
    for (const auto& e : d->pelloraFeed->history()) out.push_back(e.tool + ": " + e.body);
    return out;
  }
  // Empty when the answer holds no error.
  static std::string error(const json::Value& answer) { return answer.value("error", ""); }

  catchup::testing::FakeGh gh;
  // Has to stay above `clock`, which is initialised from it. Both stand still while a test runs,
  // so a slow machine doesn't age the drafts.
  base::Time start = base::Time::Now();
  base::Time clock = start;
  std::shared_ptr<walkHost> host;
  std::shared_ptr<liveWalk> w;
};

// Either of two ages lets a draft go: the time since its read-back, if it is still the draft asked
// about, or the time since it was made. The rows pin the edge at 180 s: a draft made exactly then
// still goes, a read-back of exactly that age no longer counts.
TEST_F(LivePost, ADraftIsPostedWhileItsReadBackOrTheDraftItselfIsFresh) {
  struct Case {
    std::string name;
    int madeAgo, askedAgo;
    bool askedLast;  // still the draft asked about when posted
    bool posted;
  };
  // In the fifth row the read-back is 180 s old, which is not under the window, and the draft 200
  // s old, which is over it, so it is refused. In the last row the read-back is only 10 s old but
  // the question has moved to another draft, and at 240 s the draft's own age doesn't help.
  const std::vector<Case> cases = {
      {"read back 10 s ago, made 4 min ago", 240, 10, true, true},
      {"made a minute ago, another read back since", 60, 60, false, true},
      {"made just 180 s ago", 180, 180, false, true},
      {"made and read back 4 min ago", 240, 240, true, false},
      {"read back 180 s ago, made before", 200, 180, true, false},
      {"read back 10 s ago, made 4 min ago, another read back since", 240, 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = draft("comment", seconds(c.madeAgo), seconds(c.askedAgo));
    // A second draft read back later takes over the question. It is never posted itself.
    if (!c.askedLast) (void)draft("issue", seconds(5), seconds(5));
    // Taken after the second draft and before the post, so that what is compared below is the
    // refusal's own effect.
    const std::string wasAsking = asking();
    const std::size_t runs = gh.Runs().size();
    json::Value answer = post(one->id);
    if (c.posted) {
      EXPECT_EQ(answer.value("posted", false), true) << answer.dump();
      EXPECT_EQ(answer.value("result", ""), "Posted on pull request 12.");
      EXPECT_EQ(answer.value("next", ""),
                "Say that in a few words, then carry on with walk_resume if the tour was playing.");
      EXPECT_EQ(copy(one).state, "posted");
      EXPECT_EQ(copy(one).url, "https://github.com/acme/widgets/pull/12#r7");
      continue;
    }
    // Refused: nothing posted, nothing changed, and the draft can still go
    // once it is read back again.
    EXPECT_EQ(answer, (json::Value{{"error", kTooLongAgo}}));
    EXPECT_EQ(gh.Runs().size(), runs);
    EXPECT_EQ(copy(one).state, "draft");
    EXPECT_EQ(asking(), wasAsking);
    // A new read-back sets the age to zero, and the same draft goes out. This also shows that the
    // refusal took the being-posted mark off again.
    host->acts->ask(one, false);
    EXPECT_EQ(post(one->id).value("posted", false), true);
  }
}

// The repository is checked before anything is sent or the question cleared, so a refused draft
// stays open and still asked about.
TEST_F(LivePost, OnlyDraftsForTheWalkedRepositoryArePostedSaveRequests) {
  auto comment = draft("comment");
  setRepo(comment, "acme/gadgets");
  EXPECT_EQ(post("d1"), (json::Value{{"error", kOtherRepository}}));
  EXPECT_EQ(
      linesWith(
          R"(voice-openai: walkthrough w1: refused to post draft d1 to "acme/gadgets": the walkthrough is of "acme/widgets")"),
      1);
  // A draft that names no repository is refused like one for the wrong repository.
  setRepo(comment, "");
  EXPECT_EQ(error(post("d1")), kOtherRepository);
  EXPECT_EQ(linesWith(R"(refused to post draft d1 to "": the walkthrough is of "acme/widgets")"), 1);
  EXPECT_TRUE(gh.Runs().empty());
  EXPECT_TRUE(posts().empty()) << "a refusal is no attempt";
  EXPECT_EQ(copy(comment).state, "draft");
  EXPECT_EQ(asking(), "d1");

  // Upper and lower case don't matter in the comparison. Once the draft has gone out, the question
  // about it is cleared.
  setRepo(comment, "ACME/Widgets");
  EXPECT_EQ(post("d1").value("posted", false), true);
  EXPECT_EQ(asking(), "");

  // A request goes to the session whatever the repository: here the
  // session is gone, and its own error is the reason said.
  auto ask = draft("ask");
  setRepo(ask, "someone/else");
  {
    std::lock_guard lock(host->acts->mu);
    ask->session = "s-gone";
    ask->sessionName = "quill";
  }
  EXPECT_EQ(post("d2"), (json::Value{{"posted", false},
                                     {"result", "The quill session has gone."},
                                     {"next", "Tell Tavi that in a few words."}}));
}

// Covers the fallback in postSubject: the host names no repository, so the walk's own subject
// decides.
TEST_F(LivePost, AHostWithoutATourPostsForTheWalksSubjectAndLearnsItsTour) {
  // Replaces the host and walk from SetUp, whose host has a tour. The clock has to be set again,
  // as it belongs to the host.
  host = newWalkHost(*d, nullptr);
  host->acts->now = [this] { return clock; };
  w = liveWalkMake(*d, "c1", "pull request 12", host);
  // Neither names a repository yet: a draft of none is not for it either.
  auto none = draft("comment");
  setRepo(none, "");
  // Here the draft's and the subject's repository are both empty, and two empty names don't count
  // as a match.
  EXPECT_EQ(error(post(none->id)), kOtherRepository);
  {
    std::lock_guard lock(w->mu);
    walk::Subject s = drafttest::prSubject();
    // The name turns up in the issue's body below, which shows that the walk's tour reached the
    // host before the post was written.
    s.Name = "the retry change";
    w->subject = s;
  }
  auto issue = draft("issue");
  {
    std::lock_guard lock(host->acts->mu);
    issue->title = "Retry forever";
  }
  EXPECT_EQ(post(issue->id).value("result", ""), "Filed as issue 7.");
  // Just one run, so the refusal above never got as far as GitHub.
  ASSERT_EQ(gh.Runs().size(), 1u);
  EXPECT_EQ(
      gh.Runs()[0].back(),
      "body=Retry forever?\n\n`src/retry.go` line 42\n\nRaised by Tavi during a walkthrough of the retry change.\n");
  // The host keeps the tour it was lent and can now name the repository itself.
  EXPECT_EQ(host->subject().Repo, "acme/widgets");
}

TEST_F(LivePost, AFailedPostKeepsTheDraftWithItsErrorAndCanBeTriedAgain) {
  // The fake both prints GitHub's error body and exits with 1. The sentence to be said carries
  // only GitHub's message, without the status code or the "gh:" in front.
  gh.Answer(kCommentsKey, R"({"message":"Validation Failed"})");
  gh.Fail(kCommentsKey, 1, "gh: Validation Failed (HTTP 422)");
  auto comment = draft("comment");
  EXPECT_EQ(post("d1"),
            (json::Value{
                {"posted", false},
                {"result", "GitHub wouldn't take it: Validation Failed. Nothing was posted; the draft is still here."},
                {"next", "Tell Tavi that in a few words."}}));
  walkDraft now = copy(comment);
  // The draft goes back to waiting with the error kept on it, which is what lets the same id be
  // posted again below.
  EXPECT_EQ(now.state, "draft");
  EXPECT_THAT(now.error, HasSubstr("Validation Failed"));
  // A failed attempt is logged too, marked with the "live call" that liveWalkPost passes along.
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].value("via", ""), "live call");
  EXPECT_THAT(posts()[0].value("error", ""), HasSubstr("Validation Failed"));
  EXPECT_THAT(feed(), testing::Contains("walk_action: Could not post the review comment to PR #12 on acme/widgets"));

  gh.Answer(kCommentsKey, kCreated);
  // Exit code 0 ends the failure. The clock hasn't moved, so the second try needs no new
  // read-back.
  gh.Fail(kCommentsKey, 0, "");
  EXPECT_EQ(post("d1").value("posted", false), true);
  EXPECT_EQ(copy(comment).state, "posted");
  ASSERT_EQ(posts().size(), 2u);
  EXPECT_EQ(posts()[1].value("via", ""), "live call");
  EXPECT_EQ(posts()[1].value("url", ""), "https://github.com/acme/widgets/pull/12#r7");
  EXPECT_EQ(gh.Runs().size(), 2u);
}

// The drafts are d1, d2 and the review d3; d9 was never made, and an id like that must not stop
// the review.
TEST_F(LivePost, APostedReviewTakesItsKeptCommentsAlong) {
  auto kept = draft("comment");
  auto dropped = draft("comment");
  auto review = draft("review");
  {
    std::lock_guard lock(host->acts->mu);
    dropped->state = "discarded";
    review->comments = {kept->id, dropped->id, "d9"};
  }
  EXPECT_EQ(post(review->id).value("result", ""), "Posted the review, three comments, on pull request 12.");
  EXPECT_EQ(copy(review).state, "posted");
  // The kept comment is marked posted with the review's url although it had no post of its own,
  // while the discarded one stays discarded.
  EXPECT_EQ(copy(kept).state, "posted");
  EXPECT_EQ(copy(kept).url, "https://github.com/acme/widgets/pull/12#r7");
  EXPECT_EQ(copy(dropped).state, "discarded");
  // It went out with the review, so posting it alone would put it on GitHub twice.
  EXPECT_EQ(error(post(kept->id)), kNoDraftToPost);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0]["comments"], (json::Value{"d1", "d2", "d9"}));
}

// Holds the first post inside its GitHub call and tries to post, drop and edit the same draft
// meanwhile. All three have to find no waiting draft.
TEST_F(LivePost, TwoPostsAtOnceReachGitHubOnceAndTheDraftIsNotDroppedMeanwhile) {
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  d->walks->gh = [&](const base::Context&, const std::string&, const std::vector<std::string>&) {
    // Only the first run waits. A second one would go straight through and show in the count
    // instead of hanging the test.
    if (++runs == 1) released.wait();
    return catchup::Output{kCreated, std::nullopt};
  };
  auto comment = draft("comment");
  json::Value first;
  std::thread yes([&] { first = post("d1"); });
  // By the time gh is running the draft has been marked as being posted, so what follows doesn't
  // depend on which thread is quicker.
  ASSERT_TRUE(base::Eventually([&] { return runs.load() == 1; }));
  EXPECT_EQ(post("d1"), (json::Value{{"error", kNoDraftToPost}}));
  EXPECT_EQ(drop("d1"), (json::Value{{"error", kNoDraftWaiting}}));
  EXPECT_EQ(tool("c1", "walk_edit", R"({"draft_id":"d1","text":"Other words."})"),
            (json::Value{{"error", "There is no draft with that id waiting. Draft it again."}}));
  release.set_value();
  yes.join();
  EXPECT_EQ(copy(comment).text, "Retry forever?") << "the words posted are the words kept";
  // `first` is written by the other thread and may be read only after the join.
  EXPECT_EQ(first.value("posted", false), true);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(copy(comment).state, "posted");
  EXPECT_EQ(posts().size(), 1u);
}

// A draft can be dropped only while it waits: neither a dropped nor a posted one can be dropped
// again, and a dropped one can't be posted.
TEST_F(LivePost, ADroppedDraftIsGoneAndOnlyOpenDraftsCanBeDropped) {
  auto comment = draft("comment");
  // The blanks around the id are part of the test; the lookup ignores them.
  EXPECT_EQ(drop("  d1 "),
            (json::Value{
                {"dropped", true},
                {"posted", false},
                {"next", "Say \"dropped it\" or the like, then carry on with walk_resume if the tour was playing."}}));
  EXPECT_EQ(copy(comment).state, "discarded");
  EXPECT_EQ(asking(), "");
  EXPECT_EQ(linesWith("voice-openai: walkthrough w1: draft d1 dropped, nothing posted"), 1);
  EXPECT_THAT(feed(), testing::ElementsAre("walk_action: Dropped the review comment draft, nothing posted"));
  EXPECT_EQ(drop("d1"), (json::Value{{"error", kNoDraftWaiting}}));
  EXPECT_EQ(error(post("d1")), kNoDraftToPost);

  auto issue = draft("issue");
  EXPECT_EQ(post(" d2\t").value("posted", false), true) << "an id with blanks around it is found";
  EXPECT_EQ(error(drop("d2")), kNoDraftWaiting);
  // Another draft's drop leaves the question about this one alone.
  auto asked = draft("comment");
  (void)draft("approve");
  // Making d4 moved the question to it. Dropping d3 clears the question only if it is about d3, so
  // d4 stays asked about.
  EXPECT_EQ(drop("d3").value("dropped", false), true);
  EXPECT_EQ(asking(), "d4");
  EXPECT_EQ(error(drop("")), kNoDraftWaiting) << "an empty id is no draft";
  EXPECT_EQ(error(post("")), kNoDraftToPost);
  // Only the post of d2 was an attempt; drops and refusals leave nothing in the log.
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(copy(issue).state, "posted");
  EXPECT_EQ(copy(asked).state, "discarded");
}

}  // namespace
}  // namespace pellora::daemon::livepost
