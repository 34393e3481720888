// Starting a live walk on a daemon of its own sandbox, through to its
// planning: an in-process builder whose model answers from a script, over
// a real clone of acme/widgets and the fake `gh` for its pull request 12
// (walkpr_testing.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "daemon/walk/livewalk.h"
#include "daemon/walk/livewalk_testing.h"
#include "daemon/walk/walk.h"
#include "daemon/walk/walk_tools.h"
#include "daemon/walk/walkpr_testing.h"
#include "walk/plan_testing.h"

namespace pellora::daemon {
namespace {

using ::testing::HasSubstr;

// Runs walk_start through the tool entry point against a scripted model, and checks the answers,
// the log lines and the frames queued for a phone. SetUp scripts a quick outline and slow stops,
// so that a start returns while planning still runs. Each test calls StartWithBrain before start,
// which needs the daemon; waitForLine then lets a test catch up with the background task through
// the log.
class LiveWalkStartTest : public walktest::WidgetsPRTest {
 protected:
  void SetUp() override {
    WidgetsPRTest::SetUp();
    model = std::make_shared<walk::testing::ScriptModel>();
    model->replies["walkthrough outline"] = {
        R"({"gist":"It retries an upload when the network drops.","chapters":[{"id":"g1","title":"The retry",)"
        R"("covers":"","units":["f1"],"treatment":"tour","why":""}],"map":""})",
        false, 0, std::chrono::milliseconds(0)};
    // The 3.5 second delay is longer than the 2.5 seconds a start waits, so planning is still
    // running when the first answer comes back.
    model->replies["walkthrough stops"] = {
        R"({"stops":[)" + walk::testing::StopObject("x1", 1, 3, "It tries again.") + "]}", false, 0,
        std::chrono::milliseconds(3500)};
  }
  void TearDown() override {
    // Planning tasks hold a reference to the daemon, so they must end before it is torn down. d is
    // empty when no daemon was started.
    if (d) d->background->Wait();
  }
  void StartWithBrain() { WidgetsPRTest::StartWithBrain(model); }
  json::Value start(const std::string& arguments) {
    auto answer = runOpenAIWalkTool(*d, "c1", "k1", "walk_start", arguments);
    EXPECT_TRUE(answer);
    // A missing answer is reported by the expectation above and becomes null here, so the optional
    // is not read while empty.
    return answer ? *answer : json::Value();
  }
  // Returns without failing when 60 seconds pass; the count a test checks afterwards is what
  // reports the missing line.
  void waitForLine(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (linesWith(text) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::shared_ptr<walk::testing::ScriptModel> model;
};

TEST_F(LiveWalkStartTest, AnswersWhilePlanningAndRelaysTheReadyNoteOnce) {
  StartWithBrain();
  // The phone joins call c1 before the start, so that the ready note has a client queue to land
  // in.
  auto phone = livewalktest::phoneOn(*d, "c1");
  const auto began = std::chrono::steady_clock::now();
  json::Value answer = start(R"({"subject":"PR 12","project":"widgets"})");
  // The bound equals the scripted delay of the stops, so an answer that waited for them would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3500));
  EXPECT_EQ(answer["status"], "planning") << answer.dump();
  EXPECT_EQ(answer["usually_ready_after"], "about 10 to 30 seconds, longer for a big one");
  EXPECT_EQ(answer["about"], "pull request 12") << "the subject is known within the wait";
  EXPECT_EQ(answer["say"], "Sure, pull request 12. Reading it now.");
  // The project is put in front of the subject, giving "widgets PR 12", and the first walk of a
  // new registry is w1.
  EXPECT_EQ(linesWith("voice-openai: c1 walk_start(\"widgets PR 12\"): walkthrough w1 planning (project widgets)"), 1);

  waitForLine(" planned: ");
  EXPECT_EQ(linesWith("voice-openai: c1 walkthrough w1 of pull request 12 planned: 1 stops; gist "), 1);
  // framesOf empties the phone's queue, frames of other types included, so a second call would not
  // see these again.
  std::vector<json::Value> relays = livewalktest::framesOf(*phone, "live_relay");
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0]["kind"], "ready");
  const std::string id = relays[0]["relay_id"];
  EXPECT_TRUE(d->liveWalkRelaySaid(id));
  // The first confirmation uses up the relay id, so the same id is not accepted twice.
  EXPECT_FALSE(d->liveWalkRelaySaid(id));
  EXPECT_EQ(linesWith("voice-openai: walkthrough note " + id + " said in the call"), 1);

  // The same words again pick the walk up; no second planning starts.
  json::Value again = start(R"({"subject":"PR 12","project":"widgets"})");
  // Both starts reduce to the key "widgets pr 12", so pickUp finds w1. Nothing has been shown yet,
  // which is why the advice is to start at stop 0 and not to resume.
  EXPECT_EQ(again["status"], "ready") << again.dump();
  EXPECT_EQ(again["next"], "It is ready: start with walk_show, stop 0.");
  EXPECT_EQ(linesWith("picking up walkthrough w1"), 1);
  json::Value gist = runOpenAIWalkTool(*d, "c1", "", "walk_show", R"({"stop":0})").value();
  EXPECT_THAT(gist["say"].get<std::string>(), ::testing::StartsWith("It retries an upload when the network drops. "));
  EXPECT_EQ(gist["shown"], true);
}

// The refusal comes before liveWalkMake, so no walk is published and no planning task starts.
TEST_F(LiveWalkStartTest, AProjectThatIsNowhereIsRefused) {
  StartWithBrain();
  gh.Fail("repo list", 1, "not logged in");
  gh.Fail("api user/orgs", 1, "not logged in");
  json::Value refused = start(R"({"subject":"the parser","project":"nosuch"})");
  EXPECT_EQ(refused["error"],
            "There is no project called nosuch on this computer, and no repository by that name that Tavi can "
            "reach.");
  EXPECT_THAT(refused["next"].get<std::string>(), HasSubstr("owner/repo #N (for example tavibrenek/pellora #652)"));
  // The key is left out altogether when there are no close names, not sent as an empty list.
  EXPECT_FALSE(refused.contains("close_matches"));
  EXPECT_EQ(linesWith("voice-openai: c1 walk_start(\"nosuch the parser\"): no project or repository \"nosuch\""), 1);
}

}  // namespace
}  // namespace pellora::daemon
