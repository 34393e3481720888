// Drafts and notes in a walkthrough held inside a voice call, end to end:
// the real daemon, a scripted phone in the call, a clone of acme/widgets
// made by the real git in a session's folder, the fake gh answering for its
// pull request 12 (fifty new lines of up/retry.go, line 42 its wait) and
// taking posts, and the fake claude writing a one-stop tour that lights
// line 42.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "e2e/call.h"
#include "e2e/walkclone.h"
#include "walk/widgets_testing.h"

namespace pellora::e2e {
namespace {

using ::testing::HasSubstr;

// One model answer as the claude command line gives it, unstreamed.
std::string modelAnswer(const nlohmann::json& reply) {
  return nlohmann::json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", reply.dump()}}
             .dump() +
         "\n";
}

class LiveDraftE2E : public CallE2E {
 protected:
  void SetUp() override {
    const std::string root = home.State() + "/..";
    ghDir = root + "/gh";
    const std::string model = root + "/model";
    WriteFile(model + "/prompt.by/This first part is the opening/piece.1",
              modelAnswer({{"gist", "It retries an upload when the network drops."},
                           {"chapters",
                            {{{"id", "g1"}, {"title", "The retry"}, {"covers", ""}, {"units", {"f1"}},
                              {"treatment", "tour"}, {"why", ""}}}},
                           {"map", ""}}));
    WriteFile(model + "/prompt.by/now write the stops/piece.1",
              modelAnswer({{"stops",
                            {{{"chapter", "g1"}, {"snippet", "x1"}, {"from", 40}, {"to", 45}, {"title", "The wait"},
                              {"say", "[[L42]]It waits two seconds before it tries again."}, {"deeper", ""},
                              {"visual", ""}}}}}));
    Gh("pr view", walk::testing::RetryPullRequestView(50));
    Gh("pr diff", walk::testing::RetryDiffWithWait());
    Gh("api -X POST repos/acme/widgets/pulls/12/comments",
       R"({"html_url":"https://github.com/acme/widgets/pull/12#discussion_r1"})");

    StartCall("", {"FAKE_GH_DIR=" + ghDir, "FAKE_CLAUDE_DIR=" + model});
    widgets.emplace(home, d, "3333cccc-0000-4000-8000-000000000003", "widgets");
    CloneWidgets(widgets->cwd);
    widgets->Start();
  }
  void Gh(std::string key, const std::string& out) const {
    for (char& c : key) c = c == '/' ? '%' : c;
    WriteFile(ghDir + "/" + key + ".out", out);
  }
  // The runs of the fake gh whose arguments begin with `prefix`.
  std::vector<std::string> GhRuns(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : base::Split(ReadAll(ghDir + "/log"), "\n")) {
      if (base::HasPrefix(line, prefix)) out.push_back(line);
    }
    return out;
  }

  std::string ghDir;
  std::optional<HookSession> widgets;
};

TEST_F(LiveDraftE2E, ACommentIsReadBackPostedOnceAndANoteIsKept) {
  CallApp app(d, addr, "presence=away&scenes=pellora.scene/0");
  app.Mint();
  app.Open();
  nlohmann::json started = app.Tool("walk_start", {{"subject", "PR 12"}, {"project", "widgets"}});
  ASSERT_EQ(started["status"], "planning") << started.dump();
  nlohmann::json ready = app.Next("live_relay");
  ASSERT_TRUE(ready.is_object());
  ASSERT_EQ(ready["kind"], "ready");
  nlohmann::json shown = app.Tool("walk_show", {{"stop", 1}}, "k1");
  ASSERT_EQ(shown["shown"], true) << shown.dump();

  // Flag the line lit on screen: read back, nothing posted yet.
  nlohmann::json drafted = app.Tool("walk_draft", {{"kind", "comment"}, {"text", "the timeout is too short"}});
  EXPECT_EQ(drafted["read_back"],
            "A comment on line 42: The timeout is too short. Post it to pull request 12 now, or keep it for the "
            "review?")
      << drafted.dump();
  EXPECT_EQ(drafted["draft_id"], "d1");
  EXPECT_EQ(drafted["goes_to"], "PR #12 on acme/widgets");
  EXPECT_EQ(drafted["posted"], false);
  EXPECT_EQ(drafted["line"], 42);
  d.WaitForLog("voice-openai: " + app.conversation +
               " walkthrough w1: draft d1 (comment) at up/retry.go:42 for PR #12 on acme/widgets, in diff true");
  EXPECT_TRUE(GhRuns("api").empty()) << "a draft is never posted when it is made";

  // Remember this: one line in the project's notes, at once.
  nlohmann::json noted = app.Tool("walk_draft", {{"kind", "note"}, {"text", "the retry budget"}});
  EXPECT_EQ(noted, (nlohmann::json{{"noted", true},
                                   {"for", "widgets"},
                                   {"next", "Say \"noted\" or the like, in a word or two."}}));
  const std::string notes = ReadAll(home.State() + "/notes/widgets.md");
  EXPECT_TRUE(std::regex_match(notes, std::regex(R"(- \d{4}-\d\d-\d\d \d\d:\d\d: The retry budget )"
                                                 R"(\(up/retry\.go line 42\) \[walkthrough of [^\]\n]+, live call\]\n)")))
      << notes;

  // The yes: posted through gh, once, and logged as the call's.
  nlohmann::json posted = app.Tool("walk_post", {{"draft_id", "d1"}});
  EXPECT_EQ(posted["posted"], true) << posted.dump();
  const std::vector<std::string> runs = GhRuns("api -X POST repos/acme/widgets/pulls/12/comments");
  ASSERT_EQ(runs.size(), 1u) << ReadAll(ghDir + "/log");
  EXPECT_THAT(runs[0], HasSubstr("line=42"));
  EXPECT_THAT(ReadAll(home.State() + "/posts.jsonl"), HasSubstr(R"("via":"live call")"));
  EXPECT_EQ(app.Tool("walk_drop", {{"draft_id", "d1"}}),
            (nlohmann::json{{"error", "There is no draft with that id waiting."}}));
  EXPECT_EQ(app.Tool("walk_edit", {{"draft_id", "d1"}, {"text", "longer"}}),
            (nlohmann::json{{"error", "There is no draft with that id waiting. Draft it again."}}));
}

TEST_F(LiveDraftE2E, APostNeedsAFreshReadBackAndTwoYesesPostOnce) {
  CallApp app(d, addr, "presence=away&scenes=pellora.scene/0");
  app.Mint();
  app.Open();
  ASSERT_EQ(app.Tool("walk_start", {{"subject", "PR 12"}, {"project", "widgets"}})["status"], "planning");
  ASSERT_TRUE(app.Next("live_relay").is_object());
  ASSERT_EQ(app.Tool("walk_show", {{"stop", 1}}, "k1")["shown"], true);
  ASSERT_EQ(app.Tool("walk_draft", {{"kind", "comment"}, {"text", "the timeout is too short"}})["draft_id"], "d1");

  // Four minutes on, the read-back is too old to count as asked.
  MoveCallClock(240);
  EXPECT_EQ(app.Tool("walk_post", {{"draft_id", "d1"}}),
            (nlohmann::json{{"error",
                             "That draft was read back too long ago. Read it back again (walk_edit with the same "
                             "words) and ask before posting."}}));
  EXPECT_TRUE(GhRuns("api").empty());

  // Read back again, and two yeses at once: GitHub gets it once.
  ASSERT_TRUE(app.Tool("walk_edit", {{"draft_id", "d1"}, {"text", "the timeout is too short"}}).contains("read_back"));
  WriteFile(ghDir + "/api -X POST repos%acme%widgets%pulls%12%comments.sleep", "2");
  nlohmann::json first;
  std::thread yes([&] { first = app.Tool("walk_post", {{"draft_id", "d1"}}); });
  EXPECT_TRUE(WaitForFileWith(ghDir + "/log", "api -X POST repos/acme/widgets/pulls/12/comments"));
  EXPECT_EQ(
      app.Tool("walk_post", {{"draft_id", "d1"}}),
      (nlohmann::json{{"error", "There is no draft with that id waiting to post. Draft it and read it back first."}}));
  yes.join();
  EXPECT_EQ(first["posted"], true) << first.dump();
  EXPECT_EQ(first["result"], "Posted on pull request 12.");
  EXPECT_EQ(GhRuns("api -X POST repos/acme/widgets/pulls/12/comments").size(), 1u) << ReadAll(ghDir + "/log");
  const std::vector<std::string> posts = base::Split(base::TrimSpace(ReadAll(home.State() + "/posts.jsonl")), "\n");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_THAT(posts[0], HasSubstr(R"("via":"live call")"));
}

}  // namespace
}  // namespace pellora::e2e
