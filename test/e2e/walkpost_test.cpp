// Walkthrough drafts posted end to end: a real daemon walking a real clone
// of acme/widgets, the fake `gh` answering for its pull request 12 and
// taking the posts (what it was given on standard input kept), the fake
// `claude` planning a one-stop tour lit at line 42, and spoken answers on
// the local API: approvals, comments, reviews and notes, the post log and
// what GitHub refusing a post sounds like.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "e2e/e2e.h"
#include "e2e/walkclone.h"
#include "e2e/wavspeech.h"
#include "walk/widgets_testing.h"

namespace pellora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests expect this id back as the commit_id of each thing posted on the pull request. It is
// not the clone's own HEAD, which comes from a real commit; the branch test asks git for that one.
constexpr const char* kHead = "0000000000000000000000000000000000000002";
constexpr const char* kReviewURL = "https://github.com/acme/widgets/pull/12#pullrequestreview-7";
constexpr const char* kCommentURL = "https://github.com/acme/widgets/pull/12#discussion_r5";
// The refused-comment test searches the post log for some of these words, so a change of wording
// here has to be made there too.
constexpr const char* kFlagged = "flag this, the timeout is too short";

// up/retry.go as the change adds it: fifty lines, line 42 the wait.
std::string widgetsSource() {
  std::string s = "package up\n\nfunc Retry(send func() error) error {\n";
  for (int i = 4; i <= 50; ++i) {
    s += i == 42 ? "\twait(1) // the timeout\n" : "\t_ = send() // attempt " + std::to_string(i) + "\n";
  }
  return s;
}

// Gives the permission bits in octal: the mask drops the file type, so a regular file with mode
// 0100600 gives "600". A path that can't be read gives "missing", which fails a comparison
// readably.
std::string modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return base::Sprintf("%o", st.st_mode & 0777);
}

class WalkPostE2E : public DaemonTest {
 protected:
  void SetUp() override {
    // The clone and the fakes' directories sit beside the state directory. weakly_canonical
    // resolves the ".." and accepts parts of the path that don't exist yet.
    const std::string root = std::filesystem::weakly_canonical(home.State() + "/..").string();
    repo = root + "/widgets";
    model = root + "/model";
    ghDir = root + "/gh";
    CloneWidgets(repo);
    // The branch under review, checked out.
    GitIn(repo, {"checkout", "-q", "-b", "retry"});
    WriteFile(repo + "/up/retry.go", widgetsSource());
    GitIn(repo, {"add", "-A"});
    GitIn(repo, {"commit", "-q", "-m", "Retry uploads when the network drops"});

    WriteFile(ghDir + "/pr view.out", walk::testing::RetryPullRequestView(50, kHead));
    WriteFile(ghDir + "/pr diff.out", walk::testing::RetryDiff(widgetsSource()));
    // Comments and reviews have separate answers, so a test can refuse one and leave the other
    // working. The html_url values are what the tests look for in the log and the post log.
    Answer("api -X POST repos%acme%widgets%pulls%12%comments",
           R"({"id":5,"html_url":")" + std::string(kCommentURL) + R"("})");
    Answer("api -X POST repos%acme%widgets%pulls%12%reviews",
           R"({"id":7,"html_url":")" + std::string(kReviewURL) + R"("})");

    // The two planning calls, answered by a phrase of their prompts.
    const std::string outline = model + "/prompt.by/about to walk Tavi through some code";
    // The outline is cut in the middle of its JSON, after the chapter's id, so neither piece
    // parses alone: the plan has to be put together from the stream. Only the last piece carries
    // kStreamResult.
    WriteFile(outline + "/piece.1",
          StreamedDelta(R"({"gist":"It retries an upload when the network drops.","chapters":[{"id":"g1",)"));
    WriteFile(outline + "/piece.2", StreamedDelta(R"("title":"The retry","covers":"","units":["f1"],"treatment":"tour",)"
                                          R"("why":""}],"map":""})") +
                                    kStreamResult);
    const std::string stops = model + "/prompt.by/The gist and the map have been said";
    // The chapter "g1" is the id given in the outline above, and the two must stay the same. There
    // is a single stop, which is why UntilTheStop waits for stop 1.
    WriteFile(stops + "/piece.1",
          StreamedDelta(R"({"stops":[{"chapter":"g1","snippet":"x1","from":38,"to":46,"title":"The wait",)"
                    R"("say":"[[L42]]It waits a second before it tries again.","deeper":"","visual":""}]})") +
              kStreamResult);
    // The daemon is not started here: a test first changes the fakes' answers if it needs to, then
    // passes this to StartWith.
    env = FakesEnv(model, ghDir);
  }
  // The speech server's address is set by its constructor, so it is known before any test body
  // runs.
  std::string Config() const { return SpokenWalkConfig(speech.addr); }
  // The fake gh answers runs beginning with `key` ("/" written "%").
  void Answer(const std::string& key, const std::string& out) const { WriteFile(ghDir + "/" + key + ".out", out); }
  // A refusal is three files: the error body, the message on standard error and exit status 1. It
  // overwrites the answer from SetUp, so taking it back needs both a new Answer and the removal of
  // the .exit file.
  void Refuse(const std::string& key) const {
    WriteFile(ghDir + "/" + key + ".out", R"({"message":"Validation Failed","errors":[{"code":"invalid"}]})");
    WriteFile(ghDir + "/" + key + ".err", "gh: Validation Failed (HTTP 422)\n");
    WriteFile(ghDir + "/" + key + ".exit", "1");
  }
  // Walks through `text` in the clone; the tour must be planned.
  void WalkThrough(const std::string& text) {
    auto resp = Post(d, "/walk", nlohmann::json{{"text", text}, {"dir", repo}}.dump());
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_EQ(resp.status_code, 200) << resp.body;
    ASSERT_TRUE(nlohmann::json::parse(resp.body).contains("tour")) << resp.body << ReadAll(home.Log());
  }
  // Waits until the listener has reached the tour's stop (or the end).
  void UntilTheStop() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      // Parsing without exceptions turns a bad reply into a value that is not an object, which
      // counts as "not there yet" and is polled again until the deadline.
      auto state = nlohmann::json::parse(Get(d, "GET", "/flow/state").body, nullptr, false);
      const nlohmann::json flow = state.is_object() ? state.value("flow", nlohmann::json()) : nlohmann::json();
      // "done" counts as well, because a tour of one stop may pass it and end between two polls.
      if (flow.is_object() && (flow.value("state", "") == "done" || flow["at"].value("stop", 0) == 1)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << state.dump() << ReadAll(home.Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // What the persona answers an utterance typed on the local API.
  std::string Say(const std::string& text) {
    auto resp = Post(d, "/utterance", nlohmann::json{{"text", text}}.dump());
    // EXPECT, since gtest's fatal assertions can't be used in a function that returns a value. A
    // reply without "spoken" gives an empty string.
    EXPECT_EQ(resp.status_code, 200) << resp.body;
    auto v = nlohmann::json::parse(resp.body, nullptr, false);
    return v.is_object() ? v.value("spoken", "") : "";
  }
  // The fake gh's log lines that begin with `start`.
  std::vector<std::string> GhRuns(const std::string& start) const {
    std::vector<std::string> out;
    // A log that doesn't exist reads as no lines, so a test can ask for runs that never happened.
    // The log has real slashes, unlike the "%" in the answer files' names.
    std::ifstream in(ghDir + "/log");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(start, 0) == 0) out.push_back(line);
    }
    return out;
  }
  // What run N of the fake gh got on standard input.
  std::string GhStdin(int n) const { return ReadAll(ghDir + "/runs/" + std::to_string(n) + ".stdin"); }
  // Passed to GhStdin, this picks the latest run, so such a check needs the post to be the last
  // thing gh was run for.
  int GhRunCount() const { return std::atoi(ReadAll(ghDir + "/runs/count").c_str()); }
  // The draft rows of the current flow.
  nlohmann::json Drafts() {
    auto state = nlohmann::json::parse(Get(d, "GET", "/flow/state").body, nullptr, false);
    // No current flow reads as no drafts, so a size check fails cleanly.
    if (!state.is_object() || !state.contains("flow")) return nlohmann::json::array();
    return state["flow"].value("drafts", nlohmann::json::array());
  }
  std::vector<nlohmann::json> Posts() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(home.State() + "/posts.jsonl");
    // A line that isn't valid JSON still adds an element, so the size counts the lines of the log.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }

  // Members here are destroyed before those of DaemonTest, so the speech server goes before the
  // daemon's fixture does. The tests therefore end by stopping the daemon themselves.
  WavSpeech speech;
  std::string repo, model, ghDir;
  std::vector<std::string> env;
};

TEST_F(WalkPostE2E, ASpokenApprovalIsReadBackAndAYesPostsTheReview) {
  StartWith(Config(), env);
  WalkThrough("walk me through PR 12");
  EXPECT_EQ(Say("looks good to me"), "Approve pull request 12?");
  EXPECT_EQ(Say("Yes."), "Approved pull request 12.");

  const auto posted = GhRuns("api -X POST repos/acme/widgets/pulls/12/reviews");
  ASSERT_EQ(posted.size(), 1u) << ReadAll(ghDir + "/log");
  EXPECT_EQ(posted[0], "api -X POST repos/acme/widgets/pulls/12/reviews --input -");
  // Compared as text, so the order of the keys and the absence of a body count too.
  EXPECT_EQ(GhStdin(GhRunCount()), std::string(R"({"commit_id":")") + kHead + R"(","event":"APPROVE"})");
  EXPECT_TRUE(d.WaitForLog(std::string("walk: POSTED approve d1 to PR #12 on acme/widgets by voice: ") + kReviewURL));
  EXPECT_EQ(modeOf(home.State() + "/posts.jsonl"), "600");
  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["via"], "voice");
  EXPECT_EQ(posts[0]["kind"], "approve");
  EXPECT_EQ(posts[0]["url"], kReviewURL);
  // nlohmann::json keeps its keys sorted, so this says that no key sorts before "at", not that
  // "at" comes first in the written line.
  EXPECT_EQ(posts[0].begin().key(), "at");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(WalkPostE2E, WhenGitHubRefusesTheApprovalItStaysADraftToPostAgain) {
  Refuse("api -X POST repos%acme%widgets%pulls%12%reviews");
  StartWith(Config(), env);
  WalkThrough("walk me through PR 12");
  EXPECT_EQ(Say("approve it"), "Approve pull request 12?");
  EXPECT_EQ(Say("yes"), "GitHub wouldn't take it: Validation Failed. Nothing was posted; the draft is still here.");
  EXPECT_TRUE(d.WaitForLog("walk: POST FAILED approve d1 to PR #12 on acme/widgets by voice: gh api -X POST "
                           "repos/acme/widgets/pulls/12/reviews --input -: exit status 1"));
  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_THAT(posts[0]["error"].get<std::string>(), HasSubstr("Validation Failed"));
  EXPECT_FALSE(posts[0].contains("url"));

  // Still a draft: posted once GitHub takes it.
  Answer("api -X POST repos%acme%widgets%pulls%12%reviews", R"({"html_url":")" + std::string(kReviewURL) + R"("})");
  // With the exit file gone the new answer counts as a success; the .err file is left in place.
  std::filesystem::remove(ghDir + "/api -X POST repos%acme%widgets%pulls%12%reviews.exit");
  // Posts the draft by its id, with no second spoken approval. The log then says "by terminal"
  // where a spoken yes says "by voice".
  auto again = Post(d, "/flow/control", R"({"action":"post","draft":"d1"})");
  EXPECT_EQ(again.status_code, 200) << again.body;
  EXPECT_TRUE(d.WaitForLog("walk: POSTED approve d1 to PR #12 on acme/widgets by terminal: "));
  // The failed try and the successful one each have a line of their own.
  EXPECT_EQ(Posts().size(), 2u);
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(WalkPostE2E, RememberingALineOfABranchTourWritesTheProjectsNotes) {
  StartWith(Config(), env);
  WalkThrough("walk me through branch retry");
  UntilTheStop();
  EXPECT_EQ(Say("remember this, check the timeout"), "Noted for widgets.");
  const std::string notes = home.State() + "/notes/widgets.md";
  EXPECT_EQ(modeOf(home.State() + "/notes"), "755");
  EXPECT_EQ(modeOf(notes), "644");
  // The note links to the clone's real commit. If git fails this is empty and the match below
  // fails.
  const std::string head = [&] {
    base::RunOptions o;
    o.args = {"git", "rev-parse", "HEAD"};
    o.dir = repo;
    auto r = base::Run(o);
    return r ? std::string(base::TrimSpace(r->stdout_text)) : std::string();
  }();
  // MatchesRegex takes the whole file, so exactly one note may be there. The "remember this," is
  // dropped and the rest capitalized: "check the timeout" becomes "Check the timeout".
  EXPECT_THAT(ReadAll(notes), testing::MatchesRegex("- [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}: Check the timeout "
                                                    "\\(up/retry.go line 42, https://github.com/acme/widgets/blob/" +
                                                    head + "/up/retry.go#L42\\) \\[walkthrough of the branch retry\\]\n"));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(WalkPostE2E, AFlaggedLineIsReadBackAndAYesPostsTheCommentOnIt) {
  StartWith(Config(), env);
  WalkThrough("walk me through PR 12");
  UntilTheStop();
  const std::string readBack = Say(kFlagged);
  EXPECT_THAT(readBack, StartsWith("Flagging line 42. Flagged on line 42: "));
  EXPECT_THAT(readBack, testing::EndsWith(" Post it to pull request 12 now, or keep it for the review?"));
  const nlohmann::json rows = Drafts();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], "d1");
  EXPECT_EQ(rows[0].value("asking", false), true);

  EXPECT_EQ(Say("Yes."), "Posted on pull request 12.");
  const auto posted = GhRuns("api -X POST repos/acme/widgets/pulls/12/comments");
  ASSERT_EQ(posted.size(), 1u) << ReadAll(ghDir + "/log");
  EXPECT_THAT(posted[0], StartsWith(std::string("api -X POST repos/acme/widgets/pulls/12/comments -f commit_id=") +
                                    kHead + " -f path=up/retry.go -f body="));
  // With gh, -F sends 42 as a number where -f would send a string. The body between the two
  // checked ends is left open.
  EXPECT_THAT(posted[0], testing::EndsWith(" -F line=42 -f side=RIGHT"));
  EXPECT_TRUE(d.WaitForLog(std::string("walk: POSTED comment d1 to PR #12 on acme/widgets by voice: ") + kCommentURL));
  EXPECT_EQ(modeOf(home.State() + "/posts.jsonl"), "600");
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0]["via"], "voice");
  EXPECT_EQ(Posts()[0]["line"], 42);
  // The card turns green with the spoken outcome, and the tour carries on.
  EXPECT_TRUE(WaitForFileWith(home.State() + "/pellora-feed.jsonl", "Posted to PR #12"));
  // Waits for the draft to be settled before its state is read below.
  EXPECT_TRUE(d.WaitForLog("walk: the draft is settled; carrying on with walk-1"));
  EXPECT_EQ(Drafts()[0]["state"], "posted");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(WalkPostE2E, ARefusedCommentStaysADraftAndItsBodyIsMaskedInThePostLog) {
  Refuse("api -X POST repos%acme%widgets%pulls%12%comments");
  StartWith(Config(), env);
  WalkThrough("walk me through PR 12");
  UntilTheStop();
  Say(kFlagged);
  EXPECT_EQ(Say("yes"), "GitHub wouldn't take it: Validation Failed. Nothing was posted; the draft is still here.");
  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  const std::string error = posts[0]["error"].get<std::string>();
  // The body is replaced by one ellipsis character, written here as its UTF-8 bytes, while the
  // rest of the command stays readable.
  EXPECT_THAT(error, HasSubstr("-f body=\xe2\x80\xa6 -F line=42"));
  EXPECT_THAT(error, Not(HasSubstr("timeout is too short")));
  // A refusal leaves the draft postable, with the error kept on its row.
  EXPECT_EQ(Drafts()[0]["state"], "draft");
  EXPECT_THAT(Drafts()[0].value("error", ""), HasSubstr("Validation Failed"));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(WalkPostE2E, KeptCommentsArePostedAsOneReview) {
  StartWith(Config(), env);
  WalkThrough("walk me through PR 12");
  UntilTheStop();
  Say(kFlagged);
  EXPECT_EQ(Say("later"), "Kept. That's one comment for the review.");
  // The tour is still at its one stop, so a second comment can be flagged and kept before both are
  // posted.
  Say("flag this, the retry never stops");
  EXPECT_EQ(Say("later"), "Kept. That's two comments for the review.");
  EXPECT_EQ(Say("post them all"), "Post both comments to pull request 12 as one review?");
  EXPECT_EQ(Say("yes"), "Posted the review, two comments, on pull request 12.");
  const auto posted = GhRuns("api -X POST repos/acme/widgets/pulls/12/reviews");
  ASSERT_EQ(posted.size(), 1u) << ReadAll(ghDir + "/log");
  EXPECT_EQ(posted[0], "api -X POST repos/acme/widgets/pulls/12/reviews --input -");
  auto review = nlohmann::json::parse(GhStdin(GhRunCount()), nullptr, false);
  ASSERT_TRUE(review.is_object()) << GhStdin(GhRunCount());
  EXPECT_EQ(review["event"], "COMMENT");
  EXPECT_EQ(review["commit_id"], kHead);
  ASSERT_EQ(review["comments"].size(), 2u);
  EXPECT_EQ(review["comments"][0]["line"], 42);
  EXPECT_EQ(review["comments"][0]["side"], "RIGHT");
  // Kept comments go out inside the review and not one by one as well.
  EXPECT_TRUE(GhRuns("api -X POST repos/acme/widgets/pulls/12/comments").empty());
  for (const auto& row : Drafts()) EXPECT_EQ(row["state"], "posted") << row.dump();
  // One line of the post log names both drafts, in the order they were made.
  EXPECT_EQ(Posts().back()["comments"], nlohmann::json::array({"d1", "d2"}));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(WalkPostE2E, AYesAndATapTogetherReachGitHubOnce) {
  // Slows the fake gh down, so that the tap below arrives while the spoken yes is still posting.
  WriteFile(ghDir + "/api -X POST repos%acme%widgets%pulls%12%comments.sleep", "1");
  StartWith(Config(), env);
  WalkThrough("walk me through PR 12");
  UntilTheStop();
  Say(kFlagged);
  std::string spoken;
  std::thread yes([&] { spoken = Say("yes"); });
  // The tap must not go out before gh has been started for the yes, or it could be the one that
  // posts.
  ASSERT_TRUE(WaitForFileWith(ghDir + "/log", "api -X POST repos/acme/widgets/pulls/12/comments"));
  auto tap = Post(d, "/flow/control", R"({"action":"post","draft":"d1"})");
  // `spoken` is written by the other thread and may be read only after this.
  yes.join();
  EXPECT_EQ(tap.status_code, 200) << tap.body;
  // The late tap is answered with status 200 and told there is nothing to post; it is not treated
  // as an error.
  EXPECT_THAT(tap.body, HasSubstr("There's nothing waiting to post."));
  EXPECT_EQ(spoken, "Posted on pull request 12.");
  EXPECT_EQ(GhRuns("api -X POST repos/acme/widgets/pulls/12/comments").size(), 1u);
  EXPECT_EQ(Posts().size(), 1u);
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
