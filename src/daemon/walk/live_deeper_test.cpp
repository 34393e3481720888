// Going deeper in a live walk: a question answered by the walk host's
// planner, whose model answers from a script, from the stops written so
// far; its scene shown as a detour and the exchange kept until the tour
// moves on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "daemon/scenes/scenecaps.h"
#include "daemon/walk/livewalk.h"
#include "daemon/walk/livewalk_testing.h"
#include "daemon/walk/walk.h"
#include "walk/plan.h"
#include "walk/plan_testing.h"

namespace pellora::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Must match the text in `liveWalkDeeper` letter for letter, as the tests compare the whole
// string; change both together.
constexpr const char* kSayIt =
    "Say this answer in your own voice, close to its words, never reading out code or line numbers. Then wait for "
    "Tavi: when he wants to carry on, call walk_resume.";
constexpr const char* kNothingYet = "There's no code in the tour yet to answer from. Say so in a few words.";

// A model that notes how long the context it was handed had left.
class deadlineModel : public catchup::Model {
 public:
  // Measures the time left at the moment of the call, then gives a fixed, well-formed reply so
  // that the detour ends normally and the test can look at `left` afterwards.
  base::Result<std::string> Complete(const base::Context& ctx, const std::string&, const std::string&,
                                     const std::string&) override {
    if (auto until = ctx.Deadline()) left = *until - base::SteadyNow();
    return std::string(R"({"stop":1,"say":"[[L1]]It starts at line one."})");
  }
  // Stays empty if the model was not called or its context had no deadline, so a test has to check
  // it before reading the value.
  std::optional<base::Duration> left;
};

class LiveWalkDeeperTest : public livewalktest::LiveWalkTest {
 protected:
  // The base class is set up first because `hostWith` needs the daemon `d`.
  void SetUp() override {
    LiveWalkTest::SetUp();
    host = hostWith(model);
  }
  // The host gets a planner but no tour or material of its own: a live detour takes only the
  // planner from the host and reads the tour from the walk.
  std::shared_ptr<walkHost> hostWith(std::shared_ptr<catchup::Model> m) {
    auto planner = std::make_shared<walk::Planner>();
    planner->Model = std::move(m);
    return std::make_shared<walkHost>(d.get(), planner);
  }
  // The model's next detour reply.
  void answers(int stop, const std::string& say) {
    // Replaces the scripted replies with a single one. It also serves later calls, which the blank
    // question test relies on by setting it once and asking three times.
    model->replies["detour"] = {json::Value{{"stop", stop}, {"say", say}}.dump()};
  }
  // Goes through the tool call, not `liveWalkDeeper` directly, so the reading of the arguments is
  // tested as well.
  json::Value deeper(const std::string& question) {
    return tool("c1", "walk_deeper", json::Value{{"question", question}}.dump());
  }
  // Returns a copy taken under the walk's lock, so the caller must not be holding `w.mu`.
  static std::vector<walk::Exchange> exchanges(liveWalk& w) {
    std::lock_guard lock(w.mu);
    return w.detour;
  }
  // The last log line about a detour.
  std::string detourLine() {
    std::string found;
    for (const auto& l : lines()) {
      // Each match replaces the one before, so the last wins; with no match the result stays
      // empty, which a test uses to show that no detour was logged.
      if (l.find(": detour on stop ") != std::string::npos) found = l;
    }
    return found;
  }

  std::shared_ptr<walk::testing::ScriptModel> model = std::make_shared<walk::testing::ScriptModel>();
  std::shared_ptr<walkHost> host;
};

// Stop 2 is on screen but the scripted answer points at stop 1, so the stop asked about and the
// stop that answers can be told apart in the reply, the log and the scene.
TEST_F(LiveWalkDeeperTest, AQuestionIsAnsweredAboutTheStopOnScreenAndShownAsADetour) {
  auto phone = phoneOn("c1");
  auto w = walkWith("c1", {1, 2, 3}, host);
  const std::string stopScene = tool("c1", "walk_show", R"({"stop":2})")["narrate"]["scene_id"];
  liveWalkHeard(*d, "c1", stopScene, 0, 0, false, true);  // begun: the unsaid guard is lifted
  // Takes the frames sent so far, so that the single scene counted further down can only be the
  // detour's.
  framesOf(*phone, "scene");
  answers(1, "[[L2]]It reads the second line first.");

  // The spaces and the line break around the question must be gone from the prompt, the log line
  // and the kept exchange.
  json::Value answer = deeper("  why the second line?\n");
  EXPECT_EQ(answer["say"], "It reads the second line first.") << answer.dump();
  EXPECT_EQ(answer["about_stop"], 1) << "the stop whose code answers it";
  EXPECT_EQ(answer["shown"], true);
  EXPECT_EQ(answer["next"], kSayIt);
  ASSERT_TRUE(answer["narrate"].contains("scene_id")) << answer.dump();
  const std::string detourScene = answer["narrate"]["scene_id"];
  // Five keys: say, about_stop, shown, next and narrate. An extra one would reach the voice model
  // unnoticed without this check.
  EXPECT_EQ(answer.size(), 5u) << answer.dump();

  const std::string input = model->Input("detour");
  EXPECT_THAT(input, HasSubstr("Tavi asks: why the second line?\n(Stop 2 was on screen when he asked.)"));
  // The walk has three stops written but only stop 2 was shown, so stops 1 and 2 are in play and
  // stop 3 is held back.
  EXPECT_THAT(input, HasSubstr("[stop 2]"));
  EXPECT_THAT(input, Not(HasSubstr("[stop 3]"))) << "past the stops covered";
  EXPECT_THAT(input, Not(HasSubstr("Already asked")));
  EXPECT_THAT(detourLine(), MatchesRegex("voice-openai: c1 walkthrough w1: detour on stop 2 answered from stop 1 "
                                         "in [0-9.]+m?s \\(fallback false\\): \"why the second line\\?\""));

  auto scenes = framesOf(*phone, "scene");
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0]["scene_id"], detourScene);
  EXPECT_EQ(scenes[0]["plugin"], "live-call");
  EXPECT_EQ(scenes[0]["say"], "It reads the second line first.");
  {
    // This lock lives in its own block because `exchanges` below takes the same mutex.
    std::lock_guard lock(w->mu);
    ASSERT_TRUE(w->scenes.contains(detourScene));
    EXPECT_TRUE(w->scenes[detourScene].detour);
    EXPECT_EQ(w->scenes[detourScene].stop, 1);
    EXPECT_EQ(w->lastShownN, 2) << "a detour scene is not the last stop shown";
    EXPECT_EQ(w->unsaid, "") << "nor does it hold up walk_next until said";
    EXPECT_EQ(w->cur, 2) << "a detour does not move the place";
  }
  auto kept = exchanges(*w);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Q, "why the second line?");
  EXPECT_EQ(kept[0].A, "It reads the second line first.");

  // Hearing the detour cut into moves neither the place nor the bookmark.
  liveWalkHeard(*d, "c1", detourScene, 3, 6, true, false);
  std::lock_guard lock(w->mu);
  EXPECT_FALSE(w->bookmark);
  EXPECT_EQ(w->cur, 2);
}

// Two questions on stop 1 build up a detour of two exchanges; the second prompt must carry the
// first exchange word for word. Moving to stop 2 then empties the list, and the next prompt starts
// afresh.
TEST_F(LiveWalkDeeperTest, AFollowUpCarriesTheDetourSoFarUntilTheTourMovesOn) {
  auto w = walkWith("c1", {1, 2, 3}, host);
  liveWalkShow(*d, "c1", *w, 1, "show");
  answers(1, "[[L1]]It starts with the first line.");
  deeper("where does it start?");
  answers(1, "[[L3]]Then it reads line three.");
  deeper("and then?");
  EXPECT_THAT(model->Input("detour"),
              HasSubstr("Already asked in this detour:\nTavi: where does it start?\nYou: It starts with the first "
                        "line.\n\nTavi asks: and then?"));
  EXPECT_EQ(exchanges(*w).size(), 2u);

  // Stop 1 was shown, so next goes to stop 2, and showing it is what clears the exchanges.
  EXPECT_EQ(liveWalkNext(*d, "c1", *w, "")["stop"], 2);
  EXPECT_TRUE(exchanges(*w).empty()) << "showing a stop ends the detour";
  deeper("what is this one?");
  EXPECT_THAT(model->Input("detour"), Not(HasSubstr("Already asked")));
  EXPECT_THAT(model->Input("detour"), HasSubstr("(Stop 2 was on screen when he asked.)"));
}

TEST_F(LiveWalkDeeperTest, ABlankQuestionAsksToGoDeeperOnThat) {
  auto w = walkWith("c1", {1}, host);
  answers(1, "[[L1]]It begins here.");
  // Both are empty once trimmed: one arrives empty, the other holds only a space, a tab and a line
  // break.
  for (const char* blank : {"", " \t\n "}) {
    deeper(blank);
    EXPECT_THAT(model->Input("detour"), HasSubstr("Tavi asks: Go deeper on that.\n")) << '"' << blank << '"';
    EXPECT_THAT(detourLine(), HasSubstr("(fallback false): \"Go deeper on that.\""));
    EXPECT_EQ(exchanges(*w).back().Q, "Go deeper on that.");
  }
  EXPECT_EQ(tool("c1", "walk_deeper", "{}")["say"], "It begins here.") << "no question given";
}

// Covers the separate ways to have nothing to answer from: no subject, no stop with code, no
// planner and no host. Each must give the same words and leave the walk as it was.
TEST_F(LiveWalkDeeperTest, NothingToAnswerFromIsSaidAndRecordsNothing) {
  struct Case {
    const char* what;
    // The walk is made inside the loop, right before its question, because all the cases share
    // call c1.
    std::function<std::shared_ptr<liveWalk>()> make;
  };
  const Case cases[] = {
      {"the subject not yet resolved", [&] { return walkIn("c1", "the parser", host); }},
      {"no stop written",
       [&] {
         // The closing beat has a stop number but brings no code, so the list of stops to answer
         // from is still empty.
         auto w = walkWith("c1", {}, host);
         walk::Beat close;
         close.Kind = "close";
         close.Stop = 1;
         close.Say = "That is all.";
         take(w, close);  // a stop with no code
         return w;
       }},
      {"a host without a planner",
       [&] {
         return walkWith("c1", {1, 2}, std::make_shared<walkHost>(d.get(), nullptr));
       }},
      {"no host",
       [&] {
         return walkWith("c1", {1, 2});
       }},
  };
  // A good reply is ready, so the empty call list at the end shows that the model was never asked,
  // not that it had nothing to say.
  answers(1, "[[L1]]It begins here.");
  for (const Case& c : cases) {
    auto w = c.make();
    // Compares the whole object: a refusal carries the error alone, with no say, shown or next.
    EXPECT_EQ(deeper("why?"), json::Value({{"error", kNothingYet}})) << c.what;
    EXPECT_TRUE(exchanges(*w).empty()) << c.what;
  }
  EXPECT_TRUE(model->Calls().empty());
  EXPECT_EQ(detourLine(), "");
}

// The screen is on stop 5 while the bookmark holds stop 4, and the bookmark must win for the
// question, the log and the chapter shown as held.
TEST_F(LiveWalkDeeperTest, TheStopAskedAboutIsTheBookmarkedOneWithItsChapter) {
  auto phone = phoneOn("c1");
  phone->scenes = sceneCapsFromQuery("pellora.scene/0.3", "stack,text,code,tour");  // draws the chapter rail
  auto w = walkWith("c1", {1, 2, 3}, host);
  // Stop 4 is in chapter g2 and stop 5 in g1, so the rail shows which of the two the chapter was
  // taken from.
  take(w, stopBeat(4, "The tests", "g2", "Here are the tests."));
  take(w, stopBeat(5, "More tests", "g1", "And more."));
  liveWalkShow(*d, "c1", *w, 5, "show");
  {
    std::lock_guard lock(w->mu);
    // Set by hand after stop 5 is shown, so that the bookmark and the current place disagree.
    w->bookmark = liveWalkPlace{4, 2, 4, base::Time::Now()};
  }
  framesOf(*phone, "scene");
  answers(1, "[[L2]]It checks the second line.");
  json::Value answer = deeper("what does it check?");
  EXPECT_EQ(answer["about_stop"], 1);
  EXPECT_THAT(model->Input("detour"), HasSubstr("(Stop 4 was on screen when he asked.)"));
  EXPECT_THAT(detourLine(), HasSubstr("detour on stop 4 answered from stop 1"));
  auto scenes = framesOf(*phone, "scene");
  ASSERT_EQ(scenes.size(), 1u);
  json::Value rail;
  // If no node has this id, `rail` stays null and the checks below fail on a null value instead of
  // reading another node.
  for (const auto& node : scenes[0]["scene"]["root"]["children"]) {
    if (node.value("id", "") == "rail") rail = node;
  }
  EXPECT_EQ(rail["bookmark"], "g2") << "the bookmarked stop's chapter is held: " << rail.dump();
  EXPECT_EQ(rail["held"], true);
  std::lock_guard lock(w->mu);
  // The detour answered from stop 1, yet neither the bookmark nor the place may move.
  EXPECT_EQ(w->bookmark->stop, 4);
  EXPECT_EQ(w->cur, 5);
}

TEST_F(LiveWalkDeeperTest, WhatIsCoveredAndHowFarPlanningGotDecideTheCodeInPlay) {
  auto w = walkIn("c1", "the parser", host);
  takeProgress(w, "Reading the code", true);
  take(w, gistBeat("The parser turns text into a tree."));
  // Stop 3 arrives before stop 1, so the order in the prompt has to come from the stop numbers and
  // not from arrival.
  take(w, stopBeat(3, "Third", "g1", "Stop three."));
  take(w, stopBeat(1, "First", "g1", "Stop one."));
  walk::Beat close;
  close.Kind = "close";
  close.Stop = 4;
  close.Say = "That is the parser.";
  take(w, close);
  answers(1, "[[L1]]It begins here.");

  // Nothing shown yet: asked about the overview, every stop written in play,
  // in stop order, the closing beat left out.
  deeper("what is this?");
  std::string input = model->Input("detour");
  EXPECT_THAT(detourLine(), HasSubstr("detour on stop 0 answered from stop 1"));
  EXPECT_THAT(input, Not(HasSubstr("was on screen")));
  // These two must hold before the positions are compared: a missing "[stop 3]" would be found at
  // npos, which is larger than any position, and the order check would pass for nothing.
  ASSERT_THAT(input, HasSubstr("[stop 1] First"));
  ASSERT_THAT(input, HasSubstr("[stop 3] Third"));
  EXPECT_LT(input.find("[stop 1]"), input.find("[stop 3]"));
  EXPECT_THAT(input, Not(HasSubstr("[stop 4]")));

  // Covered is the furthest stop shown: back at stop 1, stop 3 is still past it.
  take(w, stopBeat(2, "Second", "g1", "Stop two."));
  liveWalkShow(*d, "c1", *w, 2, "show");
  // Going back to stop 1 leaves the furthest stop at 2, so stop 2 stays in the prompt although
  // stop 1 is on screen.
  liveWalkShow(*d, "c1", *w, 1, "back");
  deeper("and this?");
  input = model->Input("detour");
  EXPECT_THAT(input, HasSubstr("[stop 2] Second"));
  EXPECT_THAT(input, Not(HasSubstr("[stop 3]")));
  EXPECT_THAT(input, HasSubstr("(Stop 1 was on screen when he asked.)"));

  // A finished tour said to its end still answers, from its stops.
  finish(w);
  // The closing beat is number 4, so asking for 5 goes past the end and reports the tour as done.
  EXPECT_EQ(liveWalkShow(*d, "c1", *w, 5, "next")["done"], true);
  json::Value after = deeper("one more thing?");
  EXPECT_EQ(after["say"], "It begins here.") << after.dump();
  EXPECT_THAT(model->Input("detour"), HasSubstr("Tavi asks: one more thing?"));
}

// The failed call comes back as a fallback answer, not an error: it has the planner's plain words,
// names the stop asked about, and is kept for follow-ups like any other.
TEST_F(LiveWalkDeeperTest, AFailedModelCallIsAnsweredPlainlyAndStillRecorded) {
  auto w = walkWith("c1", {1, 2}, host);
  liveWalkShow(*d, "c1", *w, 2, "show");
  model->replies["detour"] = {"", true};
  json::Value answer = deeper("why?");
  EXPECT_EQ(answer["say"], "I couldn't work that out from the code we've seen.");
  EXPECT_EQ(answer["about_stop"], 2);
  EXPECT_EQ(answer["shown"], false) << "no phone on the call";
  // No phone means no scene was sent, so there is no scene id and the key is absent.
  EXPECT_FALSE(answer.contains("narrate"));
  EXPECT_EQ(answer["next"], kSayIt);
  EXPECT_THAT(detourLine(), HasSubstr("detour on stop 2 answered from stop 2 in "));
  EXPECT_THAT(detourLine(), HasSubstr("(fallback true): \"why?\""));
  auto kept = exchanges(*w);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].A, "I couldn't work that out from the code we've seen.");
}

TEST_F(LiveWalkDeeperTest, TheModelHasFortyFiveSecondsAndNoWalkLockIsHeld) {
  auto timed = std::make_shared<deadlineModel>();
  auto w = walkWith("c1", {1}, hostWith(timed));
  deeper("where does it start?");
  // Stops the test here when there is no deadline, as the lines below read the optional's value.
  ASSERT_TRUE(timed->left) << "the detour has no time limit";
  EXPECT_LE(*timed->left, std::chrono::seconds(45));
  // The clock is already running when the model is called, so the time left is a little under 45
  // seconds; five seconds of slack allow for a slow machine.
  EXPECT_GT(*timed->left, std::chrono::seconds(40));

  // While the model writes its answer the walk stays free for other calls.
  auto w2 = walkWith("c2", {1}, host);
  std::optional<bool> free;
  model->after = [&](const std::string&) {
    // The lock is tried from a second thread because trying a standard mutex the same thread
    // already holds is undefined. Joining at once makes sure `free` is set before the model's
    // reply goes back.
    std::thread([&] {
      std::unique_lock lock(w2->mu, std::try_to_lock);
      free = lock.owns_lock();
    }).join();
  };
  answers(1, "[[L1]]It begins here.");
  ASSERT_EQ(tool("c2", "walk_deeper", R"({"question":"why?"})")["say"], "It begins here.");
  // An empty optional differs from true as well, so this also fails if the hook never ran.
  EXPECT_EQ(free, true);
}

}  // namespace
}  // namespace pellora::daemon
