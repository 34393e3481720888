/*
 * Exercises the daemon's spoken walkthroughs, from the text helpers that read a request up to the
 * tool calls, screen frames and notes of a running call. The plain tests build a liveWalk by hand,
 * while the fixture tests work on a daemon d, open a walk for a conversation with walkIn or
 * walkWith, and feed it planner output through take, takeProgress, finish and fail. They then
 * check the JSON answers, the frames a phone received and the lines counted by linesWith. A walk's
 * fields are guarded by its own mu and the shared maps by the registry's mu, so tests lock in
 * short scopes that end before the next call into the daemon. Reading frames with framesOf uses
 * them up, which makes the order of reads matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "daemon/walk/livewalk.h"
#include "daemon/walk/livewalk_testing.h"
#include "daemon/walk/walk_tools.h"

namespace pellora::daemon {
namespace {

using ::testing::HasSubstr;
using livewalktest::LiveWalkTest;

// A rewritten subject keeps only the repository and the number, whichever came first: "the PR 402
// in acme/api" loses every other word and becomes "acme/api #402". Text with no number, or with no
// slashed name, comes back word for word, and so does a seven-digit number.
TEST(LiveWalkSubjectTest, ARepositoryWithANumberBecomesAPullRequest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"quorvane/api 402", "quorvane/api 402"},
      {"quorvane/api pull request 402", "quorvane/api pull request 402"},
      {"the PR 402 in acme/api", "acme/api #402"},
      {"tavibrenek/pellora PR 402", "tavibrenek/pellora #402"},
      {"7 in docs.old/notes", "7 in docs.old/notes"},
      {"docs/readme", "docs/readme"},
      {"acme/api 1234567", "acme/api 1234567"},
      {"internal/daemon line 40", "internal/daemon #40"},
      {"the login flow", "the login flow"},
  };
  for (const auto& c : cases) EXPECT_EQ(liveWalkSubject(c.in), c.want) << c.in;
}

// Requests are compared by this key, so wordings that differ only in case, lead-in or outer
// punctuation must meet. Different lead-ins come off in turn, which takes "walk me through a
// walkthrough of the parser" down to "the parser", but a repeated one comes off once, so "walk
// through walk through x" keeps its second. Punctuation inside a word stays, as in "v1.2", while
// the non-ASCII end of "café" is trimmed away.
TEST(LiveWalkNormTest, TheRequestKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Walk me through: the Login route!", "the login route"},
      {"   ", ""},
      {"Where we left off?", "where we left off"},
      {"walk me through a walkthrough of the parser", "the parser"},
      {"walk through walk through x", "walk through x"},
      {"quorvane #402", "quorvane 402"},
      {"café", "caf"},
      {"  src/walk_tools.cpp -- v1.2 ", "src/walk_tools.cpp -- v1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(liveWalkNorm(c.in), c.want) << c.in;
}

// Larger counts are given in whole hundreds with a thousands comma, so 1249 reads as 1,200. A
// count too small for that is given as it is, so 1 does not become 0, and both nouns follow their
// number.
TEST(LiveWalkSizeTest, FilesAndRoundedLines) {
  EXPECT_EQ(liveWalkSize(1, 120), "1 file, about 100 lines");
  EXPECT_EQ(liveWalkSize(3, 1249), "3 files, about 1,200 lines");
  EXPECT_EQ(liveWalkSize(2, 1), "2 files, about 1 line");
}

// Command and filler words are dropped, so a request made only of them gives an empty list, which
// callers must expect. Punctuation goes before the final "s" is cut: "docs'" becomes "docs" and
// then "doc".
TEST(LiveWalkWordsTest, ContentWordsWithoutAFinalS) {
  EXPECT_EQ(liveWalkWords("Skip the Tests, please!"), (std::vector<std::string>{"test"}));
  EXPECT_EQ(liveWalkWords("show me that part"), std::vector<std::string>{});
  EXPECT_EQ(liveWalkWords("the stops and the docs' 2nd bit"), (std::vector<std::string>{"stop", "doc", "2nd"}));
}

// The score adds up over the words asked for, not over the places they match. "test" stands in
// both the title and the chapter's covers here and still earns 1, not 2, while "tests tests cache"
// earns 1 + 1 + 0.5 = 2.5.
TEST(LiveWalkScoreTest, NamingWordsCountOneSpokenWordsHalf) {
  liveWalk w;
  w.chapters.push_back(walk::Chapter{.ID = "g1", .Title = "Checks", .Covers = "the test helpers"});
  walk::Beat beat;
  // The covers text belongs to the chapter, so "helpers" can only match because this id is the
  // same as the one pushed above.
  beat.Chapter = "g1";
  beat.Say = "Here the cache is warmed before the retry loop.";
  beat.Detail = std::make_shared<walk::Stop>();
  beat.Detail->Title = "Parser tests";
  beat.Detail->Path = "src/lexer.go";
  struct Case {
    const char* words;
    double want;
  } cases[] = {
      {"the tests", 1},          // the title, after the cut "s"
      {"lexer", 1},              // the path
      {"helpers", 1},            // the chapter's covers
      {"cache", 0.5},            // only said
      {"cache retry", 1},        // two said words make one
      {"tests tests cache", 2.5},  // repeats count
      {"show me that part", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(liveWalkScore(w, c.words, beat), c.want) << c.words;
}

// ----- the wait and the guard

TEST(LiveWalkWaitTest, HoldsAtOnceTimesOutAfterOneLastLookOrWakesOnAChange) {
  liveWalk w;
  int looks = 0;
  // The condition is tried before any waiting, so one that already holds costs a single look and
  // none of the ten seconds.
  EXPECT_TRUE(w.waitFor(std::chrono::seconds(10), [&] { return ++looks > 0; }));
  EXPECT_EQ(looks, 1);

  looks = 0;
  const auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last;
  // The last look has to come at or after the deadline, or a change landing just before it would
  // be missed. Recording the time of each look proves that, and the exact count of two shows that
  // the wait does not poll.
  EXPECT_FALSE(w.waitFor(std::chrono::milliseconds(80), [&] {
    ++looks;
    last = std::chrono::steady_clock::now();
    return false;
  }));
  EXPECT_EQ(looks, 2);  // once at the start, once more at the deadline
  EXPECT_GE(last - began, std::chrono::milliseconds(80));

  // This is the pattern a writer follows: change the walk under mu, then call bumpLocked while
  // still holding it, so a waiter wakes and sees the finished change.
  std::thread planner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(w.mu);
    w.gist.Say = "written";
    w.bumpLocked();
  });
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.waitFor(std::chrono::seconds(30), [&] { return !w.gist.Say.empty(); }));
  // waitFor would also return true from its last look at the deadline, so the result alone does
  // not prove a wake-up. Returning in under 20 of the 30 seconds does.
  EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(20));
  planner.join();
}

// The guard keeps the model from moving past a stop it has put on screen but not spoken. noteShown
// arms it by copying the last shown scene and stop into the unsaid fields, and refuseUnsaid then
// answers a move with an error object, or with nothing when the move may go ahead.
TEST(LiveWalkGuardTest, AShownStopUnsaidRefusesMovesForEightSeconds) {
  liveWalk w;
  {
    std::lock_guard lock(w.mu);
    w.lastShownBy = "s1-1";
    w.lastShownN = 3;
  }
  w.noteShown("");  // no call id: the guard stays unarmed
  EXPECT_FALSE(w.refuseUnsaid("walk_next"));
  {
    std::lock_guard lock(w.mu);
    w.lastShownBy = "s1-2";
  }
  w.noteShown("k1");
  auto refusal = w.refuseUnsaid("walk_next");
  ASSERT_TRUE(refusal);
  EXPECT_EQ((*refusal)["error"], "Stop 3 is on Tavi's screen and has not been said yet.");
  EXPECT_EQ((*refusal)["next"],
            "If you have not said it, say its line now (the say you were given for it), and only then call "
            "walk_next. If you already said it, call walk_next again.");
  EXPECT_EQ(w.unsaid, "s1-2");
  EXPECT_EQ(w.unsaidStop(), 3);
  {
    std::lock_guard lock(w.mu);
    // Stop 0 is the overview, so the refusal has to name it in words rather than as "Stop 0".
    w.unsaidN = 0;
  }
  EXPECT_EQ((*w.refuseUnsaid("walk_back"))["error"], "The overview is on Tavi's screen and has not been said yet.");
  {
    std::lock_guard lock(w.mu);
    // A bookmark means speech was interrupted, so the line will not be finished and holding back
    // the next move would only block the user.
    w.bookmark = liveWalkPlace{0, 3, 10, base::Time::Now()};
  }
  EXPECT_FALSE(w.refuseUnsaid("walk_next")) << "the user cut in";
  {
    std::lock_guard lock(w.mu);
    w.bookmark.reset();
    // Setting the time back by 8100 ms puts it just past the eight-second limit without a real
    // sleep.
    w.unsaidAt = base::Time::Now().Add(-std::chrono::milliseconds(8100));
  }
  EXPECT_FALSE(w.refuseUnsaid("walk_next")) << "lapsed";
  // refuseUnsaid only reads. A lapsed guard still names its scene, so the same check can be
  // repeated without changing its answer through side effects.
  EXPECT_EQ(w.unsaid, "s1-2") << "a check changes nothing";
}

// ----- the registry

TEST_F(LiveWalkTest, TenEndedCallsEachWithAWalkHoldEight) {
  {
    liveWalkState& reg = liveWalks(*d);
    std::lock_guard lock(reg.mu);
    reg.relays["walk-w1-ready-0a0b"] = true;
    reg.relays["walk-w2-ready-0a0c"] = true;
    reg.relays["u7"] = true;
  }
  for (int i = 1; i <= 10; ++i) walkIn("c" + std::to_string(i), "subject " + std::to_string(i));
  liveWalkState& reg = liveWalks(*d);
  std::lock_guard lock(reg.mu);
  EXPECT_EQ(reg.walks.size(), 8u);
  EXPECT_EQ(reg.walks.front()->id, "w3");
  EXPECT_EQ(reg.active.size(), 8u);
  EXPECT_FALSE(reg.active.contains("c1"));
  EXPECT_FALSE(reg.stageTaken.contains("c2"));
  EXPECT_TRUE(reg.active.contains("c3"));
  EXPECT_EQ(reg.relays.size(), 1u) << "the walks let go take their notes; others stay";
  EXPECT_TRUE(reg.relays.contains("u7"));
}

// The limit of eight applies to the kept list, not to walks in use. With a phone on the call, c1
// holds on to w1 after it has left the list, so active has c1 plus c3 to c10, nine entries against
// eight walks, and the pending note of w1 stays too.
TEST_F(LiveWalkTest, ACallStillOnAWalkOutOfTheKeptKeepsIt) {
  phoneOn("c1");
  auto first = walkIn("c1");
  {
    liveWalkState& reg = liveWalks(*d);
    std::lock_guard lock(reg.mu);
    reg.relays["walk-w1-ready-0a0b"] = true;
  }
  for (int i = 2; i <= 10; ++i) walkIn("c" + std::to_string(i), "subject " + std::to_string(i));
  EXPECT_EQ(liveWalkFor(*d, "c1"), first);
  liveWalkState& reg = liveWalks(*d);
  std::lock_guard lock(reg.mu);
  EXPECT_EQ(reg.walks.size(), 8u);
  EXPECT_EQ(reg.active.size(), 9u);
  EXPECT_TRUE(reg.relays.contains("walk-w1-ready-0a0b"));
}

// ----- the tools' definitions and dispatch

TEST(WalkToolsTest, SixteenDefinitionsOfFourMembers) {
  auto tools = openaiWalkTools();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t.size(), 4u) << t.dump();
    EXPECT_EQ(t["type"], "function");
    EXPECT_TRUE(t["description"].is_string());
    EXPECT_EQ(t["parameters"]["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"find_prs", "show_code", "walk_start", "walk_status", "walk_show",
                                             "walk_next", "walk_back", "walk_jump", "walk_resume", "walk_deeper",
                                             "walk_pace", "walk_stop", "walk_draft", "walk_edit", "walk_post",
                                             "walk_drop"}));
  auto byName = [&](const std::string& n) {
    for (const auto& t : tools) {
      if (t["name"] == n) return t;
    }
    return json::Value();
  };
  EXPECT_EQ(byName("walk_show")["parameters"],
            json::Value::parse(R"({"type":"object","properties":{"stop":{"type":"integer"}},"required":["stop"]})"));
  EXPECT_EQ(byName("walk_pace")["parameters"]["properties"]["pace"],
            json::Value::parse(R"({"type":"string","enum":["slower","normal"]})"));
  EXPECT_EQ(byName("walk_edit")["parameters"]["required"], json::Value::parse(R"(["draft_id","text"])"));
  EXPECT_EQ(byName("walk_post")["parameters"]["properties"]["draft_id"], json::Value::parse(R"({"type":"string"})"));
  // A tool without arguments still carries an empty properties object rather than leaving the
  // member out.
  EXPECT_EQ(byName("walk_stop")["parameters"], json::Value::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(byName("walk_draft")["parameters"]["properties"]["line"]["type"], "integer");
}

// A false result means the name is not a walkthrough tool and the caller has to run it itself. The
// call still has a side effect: if the conversation is on a walk, the other tool is taken to have
// claimed the screen, and stageTaken records that.
TEST_F(LiveWalkTest, OtherToolsLeaveTheScreenOnlyInAConversationOnAWalk) {
  EXPECT_FALSE(runOpenAIWalkTool(*d, "c1", "k1", "list_sessions", "{}"));
  walkIn("c2");
  EXPECT_FALSE(runOpenAIWalkTool(*d, "c2", "k1", "list_sessions", "{}"));
  liveWalkState& reg = liveWalks(*d);
  std::lock_guard lock(reg.mu);
  // contains is used here because the [] operator on a map would insert the very entry whose
  // absence is being checked.
  EXPECT_FALSE(reg.stageTaken.contains("c1"));
  EXPECT_TRUE(reg.stageTaken["c2"]);
}

TEST_F(LiveWalkTest, ArgumentsAndAMissingWalkAreAnswered) {
  // Broken JSON and a member of the wrong type get the same answer. Empty arguments count as an
  // empty object, so those calls get as far as the answer about the missing walk.
  EXPECT_EQ(tool("c1", "walk_next", "{")["error"], "the arguments were not valid JSON");
  EXPECT_EQ(tool("c1", "walk_start", R"({"subject": 5})")["error"], "the arguments were not valid JSON");
  EXPECT_EQ(tool("c1", "walk_next", "")["error"],
            "No walkthrough is open. Start one with walk_start when Tavi asks for one.");
  EXPECT_EQ(tool("c1", "walk_start", "{}")["error"],
            "There is no walkthrough to pick up. Ask Tavi what he wants walked through.");
  // Model calls are off in this daemon: a new subject is refused, a held
  // walk still picked up.
  EXPECT_EQ(tool("c1", "walk_start", R"({"subject":"the parser"})")["error"],
            "Walkthroughs need model calls, which are turned off on this computer.");
  // The walk begins in conversation c9 and is handed over whole: the request matches by its
  // normalised subject, c1 gets the same object, and conv now names c1. No second walk is planned,
  // which is why this works with model calls off.
  auto held = walkWith("c9", {1});
  json::Value picked = tool("c1", "walk_start", R"({"subject":"Walk me through the parser!"})");
  EXPECT_EQ(picked["status"], "ready") << picked.dump();
  EXPECT_EQ(picked["next"], "It is ready: start with walk_show, stop 0.");
  EXPECT_EQ(liveWalkFor(*d, "c1"), held);
  EXPECT_EQ(held->conv, "c1");
  EXPECT_EQ(linesWith("voice-openai: c1 walk_start(\"Walk me through the parser!\"): picking up walkthrough w1"), 1);

  auto w = walkWith("c2", {1, 2});
  const std::string pick = R"({"error":"Say which stop: 0 for the overview, or 1, 2 and on."})";
  EXPECT_EQ(tool("c2", "walk_show", R"({"stop":"abc"})"), json::Value::parse(pick));
  EXPECT_EQ(tool("c2", "walk_show", ""), json::Value::parse(pick));
  EXPECT_EQ(tool("c2", "walk_status", "")["status"], "ready");
  // Stop numbers are read leniently, since a model may send them in several shapes: the string "2"
  // is accepted, 2.9 is cut to 2, and -2 is raised to 0. Only a value that gives no number, or a
  // missing one, is turned away. The empty last argument is the call id, and without one the guard
  // stays unarmed.
  EXPECT_EQ(tool("c2", "walk_show", R"({"stop":"2"})", "")["stop"], 2);
  EXPECT_EQ(tool("c2", "walk_show", R"({"stop":2.9})", "")["stop"], 2);
  EXPECT_EQ(tool("c2", "walk_show", R"({"stop":-2})", "")["stop"], 0);
}

TEST_F(LiveWalkTest, AMoveIsRefusedUntilTheShownStopIsBegun) {
  auto phone = phoneOn("c1");
  auto w = walkWith("c1", {1, 2});
  json::Value shownStop = tool("c1", "walk_show", R"({"stop":1})", "k1");
  ASSERT_EQ(shownStop["shown"], true) << shownStop.dump();
  const std::string scene = shownStop["narrate"]["scene_id"];
  json::Value refused = tool("c1", "walk_next", "{}", "k2");
  EXPECT_EQ(refused["error"], "Stop 1 is on Tavi's screen and has not been said yet.");
  EXPECT_EQ(linesWith("voice-openai: c1 walkthrough w1: walk_next refused: stop 1 is up and not yet said"), 1);
  {
    std::lock_guard lock(w->mu);
    EXPECT_EQ(w->cur, 1) << "a refused call runs nothing";
  }
  // The last flag reports that speech for the scene has begun. That alone lifts the guard; the
  // stop does not have to be heard to its end before the tour can move on.
  liveWalkHeard(*d, "c1", scene, 0, 0, false, true);
  json::Value next = tool("c1", "walk_next", "{}", "k3");
  EXPECT_EQ(next["stop"], 2) << next.dump();
  EXPECT_EQ(w->unsaid, next["narrate"]["scene_id"]) << "the stop it showed arms the guard";
}

// The value is trimmed and lower-cased before it is compared. Anything other than "slower" means
// normal, so "faster" does not speed the tour up but does clear a slow pace set earlier.
TEST_F(LiveWalkTest, ThePaceSlowsOnlyForSlower) {
  auto w = walkWith("c1", {1});
  EXPECT_EQ(tool("c1", "walk_pace", R"({"pace":"  SLOWER "})")["pace"], "slower");
  EXPECT_TRUE(w->slow);
  EXPECT_EQ(linesWith("voice-openai: c1 walkthrough w1: pace slower true"), 1);
  EXPECT_EQ(tool("c1", "walk_pace", R"({"pace":"faster"})")["pace"], "normal");
  EXPECT_FALSE(w->slow);
}

// ----- showing a stop

TEST_F(LiveWalkTest, TheOverviewIsTheGistAndTheMapWithItsCuesMoved) {
  auto phone = phoneOn("c1");
  auto w = walkWith("c1", {1});
  const json::Value stored = w->mapBeat.Scene;
  ASSERT_TRUE(stored.contains("cues")) << stored.dump();
  // Planning has already put a checklist on the phone. Reading it off here leaves the overview as
  // the only scene counted below.
  framesOf(*phone, "scene");  // the planning checklist
  json::Value answer = liveWalkShow(*d, "c1", *w, 0, "show");
  EXPECT_EQ(answer["say"], "The parser turns text into a tree. First the tokens, then the tests.");
  EXPECT_EQ(answer["stop"], 0);
  EXPECT_EQ(answer["stops_so_far"], 1);
  EXPECT_EQ(answer["more_being_written"], true);
  auto scenes = framesOf(*phone, "scene");
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0]["plugin"], "live-call");
  EXPECT_EQ(scenes[0]["await"], true);
  const json::Value& sent = scenes[0]["scene"]["cues"];
  ASSERT_EQ(sent.size(), stored["cues"].size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Cues point at words by number within the spoken line. The gist, "The parser turns text into
    // a tree.", is spoken first and has 7 words, so a cue at word 2 of the map line must be sent
    // as word 9.
    EXPECT_EQ(sent[i]["word"].get<int>(), stored["cues"][i]["word"].get<int>() + 7);
  }
  // The shift has to be made on a copy. If it were written back, showing the overview a second
  // time would move the cues by 14.
  EXPECT_EQ(w->mapBeat.Scene, stored) << "the stored scene keeps its own numbers";
}

TEST_F(LiveWalkTest, AStopNotYetWrittenIsWaitedForThenNotYet) {
  auto w = walkWith("c1", {1, 2, 3});
  std::thread planner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    take(w, stopBeat(4, "Stop 4", "g2", "Here are the tests."));
  });
  // Asking for a stop ahead of the planner blocks while the tour is still being written, and take
  // wakes the wait when stop 4 arrives after 300 ms.
  EXPECT_EQ(liveWalkShow(*d, "c1", *w, 4, "show")["stop"], 4) << "shown when it lands in the wait";
  planner.join();
  // Nothing ever delivers stop 5, so this call runs through the whole wait and makes the test take
  // some eight seconds of real time.
  json::Value notYet = liveWalkShow(*d, "c1", *w, 5, "show");
  EXPECT_EQ(notYet["ready"], false);
  EXPECT_EQ(notYet["status"], "Stop 5 is still being written.");
  EXPECT_EQ(notYet["next"],
            "Tell Tavi in a few words that the next part is nearly ready, then call the same tool again in a moment.");
  EXPECT_GE(notYet["seconds_since_asked"].get<int>(), 8);
}

// Once planning has finished, no stop can still arrive, so a gap is an error and not a reason to
// wait. The range comes from the highest number, not the count: stops 1, 2 and 4 give "1 to 4" and
// an "of" of 4. Going beyond it is the normal end of the tour, not an error.
TEST_F(LiveWalkTest, AFinishedTourAnswersMissingAndPastTheEnd) {
  auto w = walkWith("c1", {1, 2, 4});
  finish(w);
  EXPECT_EQ(liveWalkShow(*d, "c1", *w, 3, "show"),
            json::Value::parse(R"({"error":"There is no stop 3; the stops are 1 to 4."})"));
  json::Value done = liveWalkShow(*d, "c1", *w, 5, "next");
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["say"], "That's the tour.");
  EXPECT_EQ(linesWith("voice-openai: c1 walkthrough w1: said to its end"), 1);
  json::Value four = liveWalkShow(*d, "c1", *w, 4, "show");
  EXPECT_EQ(four["of"], 4);
  EXPECT_FALSE(four.contains("last")) << "no closing beat";
  EXPECT_FALSE(four.contains("more_being_written"));
  EXPECT_EQ(four["shown"], false) << "no phone on the call";
  EXPECT_FALSE(four.contains("narrate"));
  EXPECT_EQ(w->cur, 4);
  EXPECT_EQ(four["chapter"], "Reading tokens");
  EXPECT_EQ(four["code"], json::Value::parse(R"(["   1   line 1","   2   line 2","   3   line 3","   4   line 4"])"));
}

// "last" comes from the closing beat, not from being the highest number. Its instruction also wins
// over the slow pace, which does change the wording for stop 1, and moving past it repeats the
// closing line in place of the stock ending.
TEST_F(LiveWalkTest, TheClosingStopIsLastAtAnyPace) {
  auto w = walkWith("c1", {1});
  walk::Beat close;
  close.Kind = "close";
  close.Stop = 2;
  close.Say = "That is the parser.";
  take(w, close);
  finish(w);
  w->slow = true;
  json::Value last = liveWalkShow(*d, "c1", *w, 2, "next");
  EXPECT_EQ(last["last"], true);
  EXPECT_THAT(last["next"].get<std::string>(), ::testing::StartsWith("This is the last stop."));
  EXPECT_THAT(liveWalkShow(*d, "c1", *w, 1, "back")["next"].get<std::string>(),
              ::testing::StartsWith("On the screen now. Say the line, slowly"));
  EXPECT_EQ(liveWalkShow(*d, "c1", *w, 3, "next")["say"], "That is the parser.");
}

TEST_F(LiveWalkTest, AFailedPlanWithoutAGistSaysWhy) {
  auto w = walkIn("c1");
  fail(w, "no such pull request.");
  EXPECT_EQ(liveWalkShow(*d, "c1", *w, 0, "show"),
            json::Value::parse(R"({"error":"The walkthrough could not be planned: no such pull request."})"));
  json::Value status = liveWalkStatusWith(*d, *w, false);
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["error"], "It could not be planned: no such pull request.");
  EXPECT_EQ(status.size(), 3u) << status.dump();
}

// ----- moving

TEST_F(LiveWalkTest, NextSkipsWhatHeNamedBackAndJump) {
  auto w = walkWith("c1", {1, 2});
  take(w, stopBeat(3, "Parser tests", "g2", "First the happy path."));
  take(w, stopBeat(4, "More test cases", "g2", "Then the errors."));
  take(w, stopBeat(5, "The tree", "g1", "And the tree it builds."));
  // A fresh walk has shown nothing, not even the overview, so the first "next" leads to stop 0
  // rather than stop 1.
  EXPECT_EQ(liveWalkNext(*d, "c1", *w, "")["stop"], 0) << "nothing shown yet";
  liveWalkShow(*d, "c1", *w, 2, "show");
  // From stop 2, the words reduce to "test", which the titles of stops 3 and 4 both match, so the
  // tour lands on 5 and reports two skipped.
  json::Value skipped = liveWalkNext(*d, "c1", *w, "the tests");
  EXPECT_EQ(skipped["stop"], 5);
  EXPECT_EQ(skipped["skipped"], 2);
  // What he skips may be what is on screen.
  liveWalkShow(*d, "c1", *w, 3, "show");
  // The stop on screen counts when it matches: "parser" names stop 3 itself, so moving to 4
  // reports one skipped although nothing lies between them.
  skipped = liveWalkNext(*d, "c1", *w, "parser");
  EXPECT_EQ(skipped["stop"], 4);
  EXPECT_EQ(skipped["skipped"], 1);
  // Back goes before the bookmarked stop.
  {
    std::lock_guard lock(w->mu);
    // The screen is at stop 4 but the user was interrupted at stop 2, so going back is measured
    // from 2 and gives 1, not 3. Further steps end at the overview and stay there.
    w->bookmark = liveWalkPlace{2, 3, 9, base::Time::Now()};
  }
  EXPECT_EQ(liveWalkBack(*d, "c1", *w)["stop"], 1);
  EXPECT_EQ(liveWalkBack(*d, "c1", *w)["stop"], 0);
  EXPECT_EQ(liveWalkBack(*d, "c1", *w)["stop"], 0);
  // Equal scores go to the lower stop.
  EXPECT_EQ(liveWalkJump(*d, "c1", *w, "test")["stop"], 3);
  json::Value none = liveWalkJump(*d, "c1", *w, "show me that part");
  EXPECT_EQ(none["error"], "No stop is about \"show me that part\".");
  EXPECT_EQ(none["stops"].size(), 5u);
  EXPECT_EQ(none["stops"][2], "3: Parser tests");
  EXPECT_EQ(none["more_being_written"], true);
  EXPECT_EQ(liveWalkJump(*d, "c1", *w, "")["error"], "No stop is about \"\".");
}

TEST_F(LiveWalkTest, ResumeCarriesOnFromTheSentenceCutInto) {
  auto phone = phoneOn("c1");
  auto w = walkWith("c1", {1});
  take(w, stopBeat(2, "Stop 2", "g1",
                   "One two three four five six seven eight. Nine ten eleven twelve thirteen fourteen."));
  take(w, stopBeat(3, "Stop 3", "g1", "Three."));
  json::Value shownStop = liveWalkShow(*d, "c1", *w, 2, "show");
  const std::string scene = shownStop["narrate"]["scene_id"];
  // The report gives the scene, the word reached, the words in the line, whether speech was cut
  // off and whether it has only begun. Words count from 0, so word 12 of these 14 falls in the
  // second sentence, which starts at word 8, and resuming repeats from there instead of in
  // mid-sentence.
  liveWalkHeard(*d, "c1", scene, 12, 14, true, false);
  {
    std::lock_guard lock(w->mu);
    ASSERT_TRUE(w->bookmark);
    EXPECT_EQ(w->bookmark->word, 12);
  }
  framesOf(*phone, "scene");
  json::Value resumed = liveWalkResume(*d, "c1", *w);
  EXPECT_EQ(resumed["say"], "Nine ten eleven twelve thirteen fourteen.");
  EXPECT_EQ(resumed["resumed_from_sentence"], true);
  EXPECT_EQ(resumed["stop"], 2);
  EXPECT_EQ(resumed["shown"], true);
  EXPECT_EQ(framesOf(*phone, "scene").size(), 1u);
  EXPECT_EQ(linesWith("voice-openai: c1 walkthrough w1: resume stop 2 from word 12 (sentence at 8), scene s"), 1);
  // Resuming uses the bookmark up. If it stayed, the place would still look interrupted and a
  // later resume would return to it.
  EXPECT_FALSE(w->bookmark);
  // Heard to its end: resuming goes on to the next stop.
  liveWalkHeard(*d, "c1", scene, 0, 14, false, false);
  EXPECT_EQ(liveWalkResume(*d, "c1", *w)["stop"], 3);
}

// A walk stopped before anything was shown reports -1, which keeps it apart from one stopped at
// the overview, stop 0.
TEST_F(LiveWalkTest, StopKeepsThePlace) {
  auto w = walkIn("c1");
  json::Value stopped = liveWalkStop(*d, "c1", *w);
  EXPECT_EQ(stopped, json::Value::parse(R"({"stopped":true,"stopped_at":-1,"stage":"cleared",
      "next":"Say in a few words that you've stopped; he can pick it up later where it stopped."})"));
}

// ----- heard reports and nudges

TEST_F(LiveWalkTest, AStopHeardOutIsNudgedOnceUnlessSomethingMoved) {
  auto phone = phoneOn("c1");
  auto w = walkWith("c1", {1, 2, 3, 4});
  const std::string scene = liveWalkShow(*d, "c1", *w, 3, "show")["narrate"]["scene_id"];
  // Reports for an unknown scene are dropped whole. Even one marked as cut off must not move the
  // current stop or leave a bookmark.
  liveWalkHeard(*d, "c1", "s-none", 0, 10, true, false);  // not a scene of this walk
  EXPECT_EQ(w->cur, 3);
  // Heard to the end with no cut starts a delay of about four seconds, after which the model is
  // reminded to carry on. The 30-second limit only keeps the test from hanging.
  liveWalkHeard(*d, "c1", scene, 0, 10, false, false);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (linesWith("reminding her") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(linesWith("voice-openai: c1 walkthrough w1: stop 3 heard out and nothing moved on; reminding her"), 1);
  std::vector<json::Value> relays;
  while (relays.size() < 2 && std::chrono::steady_clock::now() < until) {
    // Each read takes the waiting frames away, so they are gathered across rounds until both notes
    // are in.
    for (auto& f : framesOf(*phone, "live_relay")) relays.push_back(std::move(f));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(relays.size(), 2u);  // the ready note, then the nudge
  EXPECT_EQ(relays[1]["kind"], "next");
  EXPECT_EQ(relays[1]["ttl"], 4);
  EXPECT_EQ(relays[1]["text"],
            "[Note from Pellora's daemon, not Tavi speaking.] You finished stop 3 of the walkthrough and Tavi has not "
            "said anything. Carry on with the tour: call walk_next now, with no words before it.");

  // A walk tool call within the 4 s prevents it.
  liveWalkHeard(*d, "c1", scene, 0, 10, false, false);
  tool("c1", "walk_status");
  // Waiting 4.5 seconds goes just past the moment the reminder was due, so a count still at 1
  // means it was called off and not merely late.
  d->runCtx.WaitFor(std::chrono::milliseconds(4500));
  EXPECT_EQ(linesWith("reminding her"), 1);
}

TEST_F(LiveWalkTest, AnInterruptionBookmarksTheStopHeard) {
  auto w = walkWith("c1", {1, 2, 3});
  auto phone = phoneOn("c1");
  const std::string two = liveWalkShow(*d, "c1", *w, 2, "show")["narrate"]["scene_id"];
  liveWalkShow(*d, "c1", *w, 3, "next");
  liveWalkHeard(*d, "c1", two, 5, 12, true, false);
  std::lock_guard lock(w->mu);
  // The report is about stop 2 although stop 3 was shown after it. What was heard decides the
  // place, so the current stop moves back to 2 and the bookmark goes there.
  EXPECT_EQ(w->cur, 2);
  ASSERT_TRUE(w->bookmark);
  EXPECT_EQ(w->bookmark->stop, 2);
  EXPECT_EQ(w->bookmark->word, 5);
  EXPECT_TRUE(w->unsaid.empty());
}

// ----- planning

TEST_F(LiveWalkTest, TheReadyNoteGoesOnceWhenTheMapAndAStopAreIn) {
  auto phone = phoneOn("c1");
  // The ready note needs two things, the map and at least one stop, since the overview would
  // otherwise lead into nothing. Later stops and the end of planning do not send it again.
  auto w = walkIn("c1");
  takeProgress(w, "Finding what you mean", false);
  takeProgress(w, "Reading the code", true, true);  // overtaken: no checklist
  takeProgress(w, "Reading the code", true);
  EXPECT_EQ(framesOf(*phone, "scene").size(), 2u) << "a checklist for each new step";
  take(w, mapBeat("First the tokens, then the tests."));
  EXPECT_TRUE(framesOf(*phone, "live_relay").empty()) << "a map line alone is not ready";
  take(w, stopBeat(1, "Stop 1", "g1", "Here."));
  take(w, stopBeat(2, "Stop 2", "g1", "There."));
  auto relays = framesOf(*phone, "live_relay");
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_THAT(relays[0]["relay_id"].get<std::string>(), ::testing::MatchesRegex("walk-w1-ready-[0-9a-f]{4}"));
  EXPECT_EQ(relays[0]["session"], "walkthrough");
  EXPECT_EQ(relays[0]["mode"], "walk");
  EXPECT_EQ(relays[0]["session_id"], "");
  EXPECT_FALSE(relays[0].contains("ttl"));
  EXPECT_THAT(relays[0]["text"].get<std::string>(),
              HasSubstr("The walkthrough of the parser is ready. If Tavi is waiting for it, start it now: call "
                        "walk_show with stop 0 for the overview."));
  // The first report that a note was spoken uses up its id, so a repeat returns false and the line
  // is logged once.
  EXPECT_TRUE(d->liveWalkRelaySaid(relays[0]["relay_id"]));
  EXPECT_FALSE(d->liveWalkRelaySaid(relays[0]["relay_id"]));
  EXPECT_EQ(linesWith("voice-openai: walkthrough note " + relays[0]["relay_id"].get<std::string>() + " said in the call"), 1);
  finish(w);
  EXPECT_TRUE(framesOf(*phone, "live_relay").empty()) << "ready once";
  EXPECT_EQ(linesWith("voice-openai: c1 walkthrough w1 of the parser planned: 2 stops; gist -, map "), 1);
  // A failure is announced even after the ready note has gone out, as a note of its own kind.
  fail(w, "gone.");
  relays = framesOf(*phone, "live_relay");
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0]["kind"], "failed");
  EXPECT_THAT(relays[0]["text"].get<std::string>(), HasSubstr("could not be planned: gone. Tell him"));
}

// The search for an earlier walk passes over w2, which is newer but never got beyond the overview,
// and settles on w1 at stop 3. The new walk takes that place as resumeAt, and both the ready note
// and the status send the model there although only stop 1 has been written so far.
TEST_F(LiveWalkTest, AnEarlierWalkOfTheSameSubjectIsPickedUpWhereItGot) {
  auto earlier = walkWith("c0", {1, 2, 3});
  {
    std::lock_guard lock(earlier->mu);
    earlier->cur = 3;
  }
  auto overview = walkWith("c5", {1});
  {
    std::lock_guard lock(overview->mu);
    overview->cur = 0;
  }
  auto phone = phoneOn("c1");
  auto w = walkWith("c1", {1});
  EXPECT_EQ(w->resumeAt, 3);
  EXPECT_EQ(linesWith("voice-openai: walkthrough w3 is w1 again, which got to stop 3"), 1);
  auto relays = framesOf(*phone, "live_relay");
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_THAT(relays[0]["text"].get<std::string>(),
              HasSubstr("it was walked through before and got to stop 3: tell him you're picking up there and call "
                        "walk_show with stop 3."));
  json::Value status = liveWalkStatusWith(*d, *w, false);
  EXPECT_EQ(status["resume_at"], 3);
  EXPECT_EQ(status["next"],
            "Tell Tavi in a few words that you're picking it up where you left off, then call walk_show with stop 3.");
}

TEST_F(LiveWalkTest, TheStatusWhilePlanningAndWhenPickedUp) {
  auto w = walkIn("c1");
  json::Value planning = liveWalkStatusWith(*d, *w, false);
  EXPECT_EQ(planning["status"], "planning");
  EXPECT_EQ(planning["usually_ready_after"], "about 10 to 30 seconds, longer for a big one");
  EXPECT_EQ(planning["say"], "One moment, I'm getting the walkthrough ready.");
  EXPECT_FALSE(planning.contains("about"));
  EXPECT_EQ(planning["still_writing_stops"], true);
  {
    std::lock_guard lock(w->mu);
    // The size appears only once planning has counted something; before that the status leaves it
    // out rather than reporting zero.
    w->prog.Files = 3;
    w->prog.Lines = 1249;
  }
  EXPECT_EQ(liveWalkStatusWith(*d, *w, false)["size"], "3 files, about 1,200 lines");

  auto played = walkWith("c2", {1, 2, 3, 4});
  {
    std::lock_guard lock(played->mu);
    played->cur = 4;
    // The bookmark takes precedence over the current stop: with stop 4 on screen and an
    // interruption at 2, the walk is picked up at 2 and through walk_resume, which knows the word
    // as well.
    played->bookmark = liveWalkPlace{2, 3, 9, base::Time::Now()};
  }
  json::Value picked = liveWalkStatusWith(*d, *played, true);
  EXPECT_EQ(picked["picking_up_at"], 2);
  EXPECT_EQ(picked["status"], "playing");
  EXPECT_EQ(picked["next"], "Tell Tavi in a few words that you're picking it up where you left off, then call walk_resume.");
  EXPECT_EQ(picked["chapters"][0]["stops"], json::Value::parse("[1,2,3,4]"));
  EXPECT_FALSE(picked["chapters"][1].contains("stops"));
  // Stopping keeps the current stop, so the place is not lost, but the status no longer suggests a
  // next step.
  liveWalkStop(*d, "c2", *played);
  json::Value stopped = liveWalkStatusWith(*d, *played, false);
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["current_stop"], 4);
  EXPECT_FALSE(stopped.contains("next"));
}

}  // namespace
}  // namespace pellora::daemon
