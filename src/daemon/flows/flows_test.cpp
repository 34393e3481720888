// The flow engine on a daemon of its own sandbox, with a fake owner whose
// parts register their lines directly: ids, states and generations, the
// pump one part ahead, the speech hooks, the watchdog, playback reports and
// the place, the flow event and GET /flow/state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/eventually_testing.h"
#include "base/strings.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/flows_testing.h"
#include "daemon/scenes/scenecaps.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "json/record.h"
#include "net/router.h"
#include "net/server.h"
#include "voice/engine.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// An owner that records what the engine tells it.
class recordingHost : public flowHost, public flowHeard, public flowEnding {
 public:
  // No test here puts a question to the flow or carries one on, so an empty answer with a default
  // status, and an empty bridge line below, are enough to satisfy flowHost.
  std::pair<flowAnswer, base::Status> answer(const base::Context&, const flowQuestion&,
                                             const std::vector<flowPart>&) override {
    return {};
  }
  std::string bridge(const base::Context&, const flowPart&, std::int64_t, const std::vector<flowExchange>&) override {
    return "";
  }
  std::string plugin() override { return "walkthrough"; }
  // Notes the part's index and kind together with the flow's state at the moment of the call. That
  // state is how tests prove ordering, as in "heard 1 b (held)": the hold was already made when
  // the owner was told.
  void partHeard(const std::shared_ptr<hubClient>&, const flowPart& part, std::int64_t index) override {
    note(base::Sprintf("heard %d %s (%s)", index, part.Kind, state ? state() : ""));
  }
  void flowEnded(const std::string& how) override { note("ended " + how); }

  // The lock is needed because notes can be added from a task of the daemon while the test thread
  // polls seen().
  void note(std::string what) {
    std::lock_guard lock(mu);
    notes.push_back(std::move(what));
  }
  // Returns a copy taken under the lock, so a test can compare the whole list while further notes
  // arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return notes;
  }
  // When left empty, partHeard notes an empty state. SetUp fills it for the fixture's host; the
  // hook takes the flows mutex itself, so partHeard must be reached with that mutex free.
  std::function<std::string()> state;  // read when a part is heard

 private:
  std::mutex mu;
  std::vector<std::string> notes;
};

// An owner with every capability the flow event reads.
class showingHost : public recordingHost, public flowMore, public flowLater, public flowSymbols, public flowDrafts {
 public:
  // Keeps the index it was asked about, so a test can tell whether the event passed the place or
  // the bookmark.
  bool canMore(const std::vector<flowPart>&, std::int64_t current) override {
    moreAt = current;
    return true;
  }
  std::vector<std::string> laterIDs() override { return {"b7"}; }
  // The stop number is built into the name, so the symbols in an event show which stop they were
  // asked for: stop 4 gives "sym4".
  std::vector<std::string> symbols(std::int64_t stop) override { return {base::Sprintf("sym%d", stop)}; }
  // Sets just the draft's id; its other fields then show up as empty strings in the exact JSON
  // that the event test compares.
  std::pair<std::vector<protocol::FlowDraft>, std::vector<std::string>> draftsInfo() override {
    protocol::FlowDraft draft;
    draft.id = "d1";
    return {{draft}, {"post"}};
  }
  // Starts at -1, which is no part's index, so a canMore that was never called can't pass for one
  // asked about part 0.
  std::int64_t moreAt = -1;
};

using flowtest::spokenLine;

// Gives each test a running daemon plus an owner and a gated engine. Tests mostly play the speech
// side by hand: addFlowPart leads to a spoken line, flowAudio stands for its audio being ready,
// and Report or flowFinished for its being played. Line(n) counts from 1 over the whole test, not
// per flow.
class FlowTest : public flowtest::FlowSandbox {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    // The grace is added to a line's audio length before the watchdog counts it heard. The timing
    // tests build on 150 ms: 100 ms of audio gives the 250 ms lower bound, and 50 ms of audio
    // comes due well within a 400 ms sleep. Change them together.
    d->flows->grace = std::chrono::milliseconds(150);
    // Reads the current flow's state under the flows mutex each time it is called. It goes through
    // d, so it may only run while the daemon lives.
    host->state = [this] {
      std::lock_guard lock(d->flows->mu);
      return d->flows->cur ? d->flows->cur->state : "";
    };
  }
  // Runs even when an ASSERT has left the test body early, so a line still held in the engine is
  // let go before the fixture is taken down.
  void TearDown() override { engine->let(); }

  // With split 0 the part is spoken as one line. Otherwise it becomes two utterances: "One two
  // three. Four five." with split 3 gives a second line that starts at word 3 of the part. Stop,
  // Group and HoldBefore keep their defaults for the caller to set.
  flowPart Part(std::string kind, std::string say, int split = 0) {
    flowPart p;
    p.Kind = std::move(kind);
    p.Say = std::move(say);
    p.Speak = Speaker(split);
    return p;
  }
  // Goes straight into handlePlayback on the test's thread. The audio id is the utterance's id
  // with an "a" in front; word counts within that utterance, not within the part.
  void Report(const std::string& id, const std::string& state, int word = 0,
              std::shared_ptr<hubClient> from = nullptr) {
    protocol::Playback p;
    p.audio_id = "a" + id;
    p.state = state;
    p.word = word;
    d->handlePlayback(from, p);
  }
  std::shared_ptr<recordingHost> host = std::make_shared<recordingHost>();
  // Takes part only in tests that pass it to SetEngine. They call hold() before adding a part, so
  // that its lines are caught before their audio is made.
  std::shared_ptr<speechtest::GateEngine> engine = std::make_shared<speechtest::GateEngine>(true);
};

// One counter serves both kinds, hence walk-1 and then rollup-2. Starting the second flow stops
// the first, which raises its generation from 0 to 1 and so turns the line spoken in generation 0
// stale.
TEST_F(FlowTest, IDsCountBothKindsAndANewFlowStopsTheOneBefore) {
  // Connected before the first flow starts, so that its queue holds the events in the order they
  // were sent.
  auto app = App(false);
  flowRef walk = d->flows->startFlow("walk", "A tour", host);
  EXPECT_EQ(walk->id, "walk-1");
  EXPECT_EQ(d->flows->currentFlow(), walk);
  d->flows->addFlowPart(walk, Part("intro", "Hello there."));
  EXPECT_EQ(State(walk), "playing");
  const spokenLine first = Line(1);
  EXPECT_EQ(first.part, 0);
  EXPECT_EQ(first.gen, 0);
  EXPECT_FALSE(d->flowStale(first.id));

  auto other = std::make_shared<recordingHost>();
  flowRef rollup = d->flows->startFlow("rollup", "What's waiting", other);
  EXPECT_EQ(rollup->id, "rollup-2");
  EXPECT_EQ(State(walk), "stopped");
  EXPECT_EQ(Locked([&] { return walk->gen; }), 1);
  EXPECT_TRUE(d->flowStale(first.id));
  // The end is told to the owner from another task, so it is waited for. Comparing the whole list
  // also shows that nothing else was noted.
  EXPECT_TRUE(base::Eventually([&] { return host->seen() == std::vector<std::string>{"ended stopped"}; }));
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 opened (A tour)"));
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 stopped: a new one started"));
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-2 opened (What's waiting)"));
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 queues part 0 (intro, stop 0) in generation 0"));

  // The stopped walk's final state reached the apps before the rollup's.
  auto events = Events(*app);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2]["flow_id"], "walk-1");
  EXPECT_EQ(events[events.size() - 2]["state"], "stopped");
  EXPECT_EQ(events.back()["flow_id"], "rollup-2");
  EXPECT_EQ(events.back()["state"], "planning");

  // Ending it leaves it in the registry but not current; a second end does
  // nothing at all.
  d->flows->endFlow(rollup, kFlowDone, "enough");
  d->flows->endFlow(rollup, kFlowStopped, "again");
  EXPECT_EQ(d->flows->currentFlow(), nullptr);
  EXPECT_EQ(Locked([&] { return d->flows->cur; }), rollup);
  EXPECT_EQ(State(rollup), "done");
  // Unlike a stop, ending as done leaves the generation alone, so lines already made for the flow
  // do not turn stale.
  EXPECT_EQ(Locked([&] { return rollup->gen; }), 0);
  EXPECT_THAT(logged(), Not(HasSubstr("again")));
  EXPECT_TRUE(base::Eventually([&] { return other->seen() == std::vector<std::string>{"ended done"}; }));

  // A third flow forgets the lines of the first.
  d->flows->startFlow("walk", "Another", host);
  // The answer turns from true to false because the line's entry is gone, not because the line
  // became valid again: an id the engine does not know counts as not stale.
  EXPECT_FALSE(d->flowStale(first.id));
  EXPECT_EQ(Locked([&] { return d->flows->utter.count(first.id); }), 0u);
}

// Covers a stop that finds one line in the engine and one in the queue. The queued one is taken
// back at once; the one being made can't be, so it stays pending until its audio arrives and is
// then dropped.
TEST_F(FlowTest, StoppingTakesTheFlowsQueuedLinesBackAndItsLateAudioIsDropped) {
  d->queue->SetEngine(engine);
  engine->hold();
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  // Long enough to go as its first sentence and the rest: the first is
  // being made while the rest waits in the queue.
  flowPart p;
  // Built without Part() so that Speak stays unset and the engine's own way of speaking does the
  // cutting. The first sentence has 7 words, which is why the second utterance must start at word
  // 7.
  p.Kind = "intro";
  p.Say = "This first sentence has exactly seven words. Then the rest of the line goes on for a good while, "
          "longer than the eight words it needs to be cut.";
  d->flows->addFlowPart(f, p);
  std::vector<std::string> ids;
  ASSERT_TRUE(base::Eventually([&] {
    // The condition runs again on each poll, so ids from the last round have to go or the count
    // would pass 2.
    ids.clear();
    Locked([&] {
      for (const auto& [id, u] : d->flows->utter) ids.push_back(id);
      return 0;
    });
    return ids.size() == 2;
  }));
  // The test takes ids[1] to be the later line, which rests on utter being walked in the order its
  // lines were made; the check that it is utterance 1 confirms it.
  auto u1 = Locked([&] { return d->flows->utter[ids[1]]; });
  EXPECT_EQ(u1->utter, 1);
  EXPECT_EQ(u1->firstWord, 7);
  // Waits until the engine has taken the first line. Ending the flow earlier could find both in
  // the queue, and the count of 1 taken back would not hold.
  ASSERT_TRUE(base::Eventually([&] { return d->queue->Depth() == 1; }));

  d->flows->endFlow(f, kFlowStopped, "stopped by touch");
  EXPECT_EQ(d->queue->Depth(), 0u);
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1: 1 queued lines taken back"));
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 stopped: stopped by touch"));
  EXPECT_FALSE(d->hasPending(ids[1]));
  EXPECT_TRUE(d->hasPending(ids[0]));
  engine->let();
  // The line being made when the flow stopped is dropped, not sent.
  EXPECT_TRUE(base::Eventually([&] { return !d->hasPending(ids[0]); }));
  EXPECT_TRUE(d->flowStale(ids[0]));
  // True from flowAudio means the audio must not be sent. The line belongs to generation 0 while
  // the stopped flow is at 1, the two numbers that the log line below names.
  EXPECT_TRUE(d->flows->flowAudio(ids[0], {}, base::seconds(1)));
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1: " + ids[0] + " is from generation 0, now 1 (stopped, cancelled false), not sent"));
}

// The 25 words are cut after the tenth, so the second utterance starts at word 10. The scene goes
// out once, with the first words in its say, and the second speaking frame carries scene_word 10
// to place its words within the scene's text.
TEST_F(FlowTest, TheSceneLineSpeakerSaysALongPartInTwoRegisteredUtterancesWithItsScene) {
  d->queue->SetEngine(engine);
  // Holding the engine lets both lines be looked at before any audio exists, and lets flowPlanned
  // run first so that the end of the last line can finish the flow.
  engine->hold();
  auto app = App(false, true);
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  flowPart p;
  p.Kind = "intro";
  p.Say = "One two three four five six seven eight nine ten. Eleven twelve thirteen fourteen fifteen sixteen "
          "seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three twenty-four twenty-five.";
  p.Scene = json::Value::parse(
      R"({"format":"pellora.scene/0","summary":"A line.","root":{"type":"text","id":"t","text":"Hello"}})");
  d->flows->addFlowPart(f, p);
  d->flows->flowPlanned(f);
  std::vector<std::shared_ptr<flowUtter>> lines;
  Locked([&] {
    for (const auto& [id, u] : d->flows->utter) lines.push_back(u);
    return 0;
  });
  // Both are registered before either's audio can be ready.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]->utter, 0);
  EXPECT_EQ(lines[0]->firstWord, 0);
  EXPECT_EQ(lines[1]->utter, 1);
  EXPECT_EQ(lines[1]->firstWord, 10);
  engine->let();
  // The flow is done before its end is logged: the line is waited for.
  EXPECT_TRUE(base::Eventually([&] {
    return logged().find("flow: walk-1 done: said to the end") != std::string::npos;
  })) << logged();
  EXPECT_EQ(State(f), "done");
  std::vector<std::string> frames;
  while (auto frame = app->send.TryReceive()) {
    // Frames that hold something other than a shared JSON value are passed over; they still have
    // to be taken out to reach those behind them.
    if (const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&frame->json))
      frames.push_back(json::Marshal(**v).value_or("?"));
  }
  std::vector<std::string> speaking, scenes;
  for (const auto& fr : frames) {
    if (fr.find(R"("type":"speaking")") != std::string::npos) speaking.push_back(fr);
    if (fr.find(R"("type":"scene")") != std::string::npos) scenes.push_back(fr);
  }
  ASSERT_EQ(speaking.size(), 2u);
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_THAT(scenes[0], HasSubstr(R"("plugin":"walkthrough")"));
  EXPECT_THAT(scenes[0], HasSubstr(R"("say":"One two three)"));
  EXPECT_THAT(speaking[0], HasSubstr(R"("flow":{"id":"walk-1","part":0,"gen":0})"));
  EXPECT_THAT(speaking[1], HasSubstr(R"("scene_word":10)"));
  EXPECT_THAT(speaking[1], HasSubstr(R"("flow":{"id":"walk-1","part":0,"gen":0})"));
  // The persona's feed has the whole line once.
  EXPECT_EQ(d->pelloraFeed->history().back().body, p.Say);
}

// With no flow app there is nobody to report playback, so audio being ready counts as heard: it
// moves the frontier and queues the next part. The flow then ends when its last line finishes.
TEST_F(FlowTest, APlanIsHeardThroughWithoutFlowAppsAndEndsSaidToTheEnd) {
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  for (const char* kind : {"a", "b", "c"}) d->flows->addFlowPart(f, Part(kind, std::string("Part ") + kind + "."));
  d->flows->flowPlanned(f);
  // One part ahead: only part 0 is queued until its audio is ready.
  EXPECT_EQ(Spoken().size(), 1u);
  // False means the audio may be sent. The call also runs the pump, which is why Line(2) exists
  // afterwards.
  EXPECT_FALSE(d->flows->flowAudio(Line(1).id, {}, base::seconds(1)));
  EXPECT_EQ(Locked([&] { return f->frontier; }), 0);
  EXPECT_EQ(Line(2).part, 1);
  EXPECT_FALSE(d->flows->flowAudio(Line(2).id, {}, base::seconds(1)));
  EXPECT_EQ(Line(3).part, 2);
  EXPECT_FALSE(d->flows->flowAudio(Line(3).id, {}, base::seconds(1)));
  d->flowFinished(Line(1).id);
  EXPECT_EQ(State(f), "playing");
  d->flowFinished(Line(3).id);
  EXPECT_EQ(State(f), "done");
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 done: said to the end"));
  EXPECT_EQ(Spoken().size(), 3u);
}

// Part 0 is reported playing, parts 1 and 2 are left to the watchdog. A flow app being connected
// is what makes the engine wait instead of taking ready audio as heard.
TEST_F(FlowTest, WithAFlowAppTheNextPartWaitsForAReportOrTheWatchdog) {
  auto app = App(true);
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  for (const char* kind : {"a", "b", "c"}) d->flows->addFlowPart(f, Part(kind, "One two three."));
  // Taken before any audio is handed over, so the later check holds however slow the machine is:
  // part 2 can't come before part 1's 100 ms of audio plus 150 ms of grace.
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_FALSE(d->flows->flowAudio(Line(1).id, {}, std::chrono::milliseconds(100)));
  // Reported playing: part 1 is queued at once.
  Report(Line(1).id, "playing");
  EXPECT_EQ(Line(2).part, 1);
  EXPECT_EQ(Locked([&] { return f->heardBy; }), "client");
  // Part 1's audio is never reported: its watchdog counts it heard after
  // the audio's length and the grace, and part 2 follows.
  EXPECT_FALSE(d->flows->flowAudio(Line(2).id, {}, std::chrono::milliseconds(100)));
  EXPECT_EQ(Line(3).part, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(250));
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1: " + Line(2).id + " was never reported played; counting it heard"));
  EXPECT_THAT(logged(), Not(HasSubstr(Line(1).id + " was never reported")));
  // Shows that heardBy follows the latest part: "client" after a report, back to "sent" once the
  // watchdog had to count one.
  EXPECT_EQ(Locked([&] { return f->heardBy; }), "sent");
  // The last part's watchdog ends a planned flow.
  d->flows->flowPlanned(f);
  EXPECT_FALSE(d->flows->flowAudio(Line(3).id, {}, std::chrono::milliseconds(10)));
  // The flow is done before its end is logged: the line is waited for.
  EXPECT_TRUE(base::Eventually([&] {
    return logged().find("flow: walk-1 done: said to the end (unreported)") != std::string::npos;
  })) << logged();
  EXPECT_EQ(State(f), "done");
}

// The watchdog is due 50 + 150 = 200 ms after the audio. The daemon is gone before that, and the
// 400 ms sleep runs past the due time, so a timer that outlived it would have logged its line.
TEST_F(FlowTest, AWatchdogPendingWhenTheDaemonGoesNeverRuns) {
  App(true);
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  d->flows->addFlowPart(f, Part("a", "One."));
  EXPECT_FALSE(d->flows->flowAudio(Line(1).id, {}, std::chrono::milliseconds(50)));
  d.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_THAT(logged(), Not(HasSubstr("was never reported played")));
}

// A part with a Make has its text produced on another task. If the flow's generation changes
// meanwhile, the text that comes back belongs to the old one: it is neither spoken nor stored in
// the part.
TEST_F(FlowTest, AMadeTextThatComesBackAfterAJumpIsNotSpoken) {
  // Atomic because Make runs on a task of the daemon while the test thread reads one flag and sets
  // the other.
  std::atomic<bool> making{false}, release{false};
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  d->flows->addFlowPart(f, Part("a", "Zero."));
  flowPart slow = Part("b", "");
  slow.Item = "x";
  slow.Make = [&] {
    making = true;
    // Blocks inside Make until the test has moved the flow on, but through Eventually, so a
    // failing test does not hang for good.
    EXPECT_TRUE(base::Eventually([&] { return release.load(); }));
    return std::pair<std::string, sceneDoc>{"Too late.", nullptr};
  };
  d->flows->addFlowPart(f, slow);
  d->flows->addFlowPart(f, Part("c", "Two."));
  EXPECT_FALSE(d->flows->flowAudio(Line(1).id, {}, base::seconds(1)));
  ASSERT_TRUE(base::Eventually([&] { return making.load(); }));
  // What a jump to part 2 does to the flow.
  Locked([&] {
    // The raised generation is what outdates the text in the making; next sends the pump on to
    // part 2, and frontier 1 treats the parts before it as heard. All three change under one lock
    // so the pump never sees half a jump.
    ++f->gen;
    f->next = 2;
    f->frontier = 1;
    return 0;
  });
  // Must come after the jump. Released earlier, the text would return within its own generation
  // and be spoken.
  release = true;
  const spokenLine next = Line(2);
  EXPECT_EQ(next.text, "Two.");
  EXPECT_EQ(next.gen, 1);
  // 3 is the number of parts: the pump has gone past the last one and has nothing left to queue.
  EXPECT_TRUE(base::Eventually([&] { return Locked([&] { return f->next; }) == 3; }));
  EXPECT_EQ(Spoken().size(), 2u);
  EXPECT_EQ(Locked([&] { return f->parts[1].Say; }), "");
}

// A part with empty text makes no line, so the pump moves the frontier over it itself. What
// happens at the last part depends on the plan: unplanned, the flow waits for more; planned, it is
// done.
TEST_F(FlowTest, PartsWithNothingToSayArePassedAndALastOneEndsAPlannedFlow) {
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  d->flows->addFlowPart(f, Part("a", ""));
  EXPECT_EQ(Locked([&] { return f->frontier; }), 0);
  d->flows->addFlowPart(f, Part("b", "Said."));
  EXPECT_EQ(Line(1).part, 1);
  EXPECT_FALSE(d->flows->flowAudio(Line(1).id, {}, base::seconds(1)));
  d->flows->addFlowPart(f, Part("c", ""));
  // Not planned yet: the empty last part only moves the frontier.
  EXPECT_TRUE(base::Eventually([&] { return Locked([&] { return f->frontier; }) == 2; }));
  EXPECT_EQ(State(f), "playing");

  flowRef g = d->flows->startFlow("walk", "Another", host);
  d->flows->addFlowPart(g, Part("a", "Said."));
  d->flows->addFlowPart(g, Part("b", ""));
  d->flows->flowPlanned(g);
  // This is Line(2) although it is the first line of g, since f spoke one before it. Its audio
  // being ready sends the pump to the empty part 1, and that ends the flow.
  EXPECT_FALSE(d->flows->flowAudio(Line(2).id, {}, base::seconds(1)));
  // The state changes before the ending is logged, on the pump's task.
  EXPECT_TRUE(base::Eventually([&] {
    return logged().find("flow: walk-2 done: its last part had nothing to say") != std::string::npos;
  }));
  EXPECT_EQ(State(g), "done");
}

// Takes flowPlanned through its cases: no parts, a first part that holds, a last part still being
// said, and a last part already finished. It has to end the flow itself where no later event
// would.
TEST_F(FlowTest, PlanningEndsAnEmptyFlowHoldsBeforeAFirstPartAndEndsAFlowAlreadySaid) {
  flowRef empty = d->flows->startFlow("walk", "Empty", host);
  d->flows->flowPlanned(empty);
  EXPECT_EQ(State(empty), "done");
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 done: nothing to say"));

  auto app = App(false);
  flowRef held = d->flows->startFlow("walk", "Held", host);
  flowPart first = Part("a", "One. Two.");
  // The hold comes before the first word, so nothing is spoken. Stop and Group are set to see them
  // carried into the bookmark, which sits at sentence 0 and word 0 of part 0.
  first.HoldBefore = true;
  first.Stop = 3;
  first.Group = "g1";
  d->flows->addFlowPart(held, first);
  d->flows->flowPlanned(held);
  EXPECT_TRUE(Spoken().empty());
  EXPECT_EQ(State(held), "held");
  auto events = Events(*app);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "held");
  EXPECT_EQ(events.back()["bookmark"].dump(), R"({"part":0,"stop":3,"group":"g1","sentence":0,"word":0})");
  EXPECT_EQ(events.back()["at"], events.back()["bookmark"]);
  // Adding parts leaves a held flow held.
  d->flows->addFlowPart(held, Part("b", "Three."));
  EXPECT_EQ(State(held), "held");
  EXPECT_TRUE(Spoken().empty());

  flowRef said = d->flows->startFlow("walk", "Said", host);
  d->flows->addFlowPart(said, Part("a", "Only part.", 1));
  EXPECT_FALSE(d->flows->flowAudio(Line(1).id, {}, base::seconds(1)));
  EXPECT_FALSE(d->flows->flowAudio(Line(2).id, {}, base::seconds(1)));
  // Finishes the first of the part's two utterances before the plan is complete. Neither this nor
  // flowPlanned may end the flow while the second is still open.
  d->flowFinished(Line(1).id);
  d->flows->flowPlanned(said);
  EXPECT_EQ(State(said), "playing");  // its second utterance is not finished yet
  d->flowFinished(Line(2).id);
  EXPECT_EQ(State(said), "done");
  EXPECT_THAT(logged(), HasSubstr("flow: walk-3 done: said to the end"));

  // Finished before the plan was complete: planning ends it.
  flowRef again = d->flows->startFlow("walk", "Said again", host);
  d->flows->addFlowPart(again, Part("a", "Only part."));
  EXPECT_FALSE(d->flows->flowAudio(Line(3).id, {}, base::seconds(1)));
  d->flowFinished(Line(3).id);
  d->flows->flowPlanned(again);
  EXPECT_EQ(State(again), "done");
  EXPECT_THAT(logged(), HasSubstr("flow: walk-4 done: said to the end"));
}

// Tries each cause of staleness alone: the cancelled mark and the generation are each set and then
// put back, so that neither hides the other.
TEST_F(FlowTest, StalenessFollowsTheGenerationTheStopAndCancelling) {
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  d->flows->addFlowPart(f, Part("a", "One.", 0));
  const std::string id = Line(1).id;
  EXPECT_FALSE(d->flowStale("u-unknown"));
  EXPECT_FALSE(d->flows->flowAudio("u-unknown", {}, base::seconds(1)));
  EXPECT_FALSE(d->flowStale(id));
  Locked([&] { return d->flows->utter[id]->cancelled = true; });
  EXPECT_TRUE(d->flowStale(id));
  Locked([&] { return d->flows->utter[id]->cancelled = false; });
  Locked([&] { return ++f->gen; });
  EXPECT_TRUE(d->flowStale(id));
  Locked([&] { return --f->gen; });
  d->flows->endFlow(f, kFlowDone, "done");
  EXPECT_FALSE(d->flowStale(id));  // a done flow's lines may still play
}

// A reported word counts from the start of its utterance, so its place in the part is the
// utterance's first word plus the report. The part has sentences of 5, 2 and 3 words: word 3 of
// the second utterance is word 5 + 3 = 8, in sentence 2.
TEST_F(FlowTest, PlaybackMovesThePlaceFromTheReportedWord) {
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  // The first utterance holds 5 words; the second starts at word 5.
  d->flows->addFlowPart(f, Part("a", "One two three four five. Six seven. Eight nine ten.", 5));
  // Both utterances of a part are spoken together, so the second has an id before the first has
  // any audio.
  const std::string second = Line(2).id;
  struct {
    std::string audio;
    int word;
    int part, sentence, wordOfPart;
  } cases[] = {
      {"a" + second, 3, 0, 2, 8},
      {second, 1, 0, 1, 6},        // no leading "a": looked up as it is
      {"a" + second, -4, 0, 1, 5},  // a negative word counts as 0
      {"a" + second, 1000, 0, 3, 10},  // clamped to the words of the part
  };
  for (const auto& c : cases) {
    protocol::Playback p;
    p.audio_id = c.audio;
    p.state = "playing";
    p.word = c.word;
    d->handlePlayback(nullptr, p);
    auto at = Locked([&] { return f->at; });
    EXPECT_EQ(at.part, c.part) << c.audio << " " << c.word;
    EXPECT_EQ(at.sentence, c.sentence) << c.word;
    EXPECT_EQ(at.word, c.wordOfPart) << c.word;
  }
  // Paused: the place stays where it paused, also when reckoned now.
  Report(second, "paused", 2);
  // 5 + 2 = 7. Reckoning the place now must not add time passed since the pause, which is why
  // speaking has to be false.
  EXPECT_EQ(Locked([&] { return d->flows->placeNowLocked(*f).word; }), 7);
  EXPECT_FALSE(Locked([&] { return f->speaking; }));

  // The app's message reaches the same place.
  auto app = App(true);
  d->handleClientMessage(app, R"({"type":"playback","audio_id":"a)" + second + R"(","state":"playing","word":4})");
  EXPECT_EQ(Locked([&] { return f->at.word; }), 9);

  // Reports for unknown, cancelled or older lines are ignored entirely.
  Report("u-unknown", "playing", 1);
  // Word 0 of this line would be word 5 of the part, so a place still at 9 shows that the report
  // was ignored.
  Locked([&] { return d->flows->utter[second]->cancelled = true; });
  Report(second, "playing", 0);
  EXPECT_EQ(Locked([&] { return f->at.word; }), 9);
}

// A resumed line opens with lead words of bridge and then goes on at word from. With lead 4 and
// from 12, word 6 is 12 + (6 - 4) = 14, and a word inside the bridge, or a negative one, stays at
// 12.
TEST_F(FlowTest, AResumedLineMapsItsWordsPastTheBridgeAndSaturatesNearTheLimit) {
  flowUtter u;
  u.lead = 4;
  u.from = 12;
  EXPECT_EQ(partWord(u, 2), 12);  // still in the bridge line
  EXPECT_EQ(partWord(u, 6), 14);
  EXPECT_EQ(partWord(u, -3), 12);
  flowUtter far;
  far.firstWord = 5;
  // Adding 5 to a word just 2 below the limit would overflow, which is undefined for signed
  // integers, so the sum stops at the largest value. The case below checks the same for a line
  // with from set.
  EXPECT_EQ(partWord(far, std::numeric_limits<std::int64_t>::max() - 2), std::numeric_limits<std::int64_t>::max());
  far.from = 9;
  EXPECT_EQ(partWord(far, std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
}

// No audio is handed over here: reports of playing alone move the frontier and bring the next
// part.
TEST_F(FlowTest, ANewPartHeardRunsThePumpAndAnnouncesOnce) {
  auto app = App(true);
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  for (const char* kind : {"a", "b", "c", "d"}) d->flows->addFlowPart(f, Part(kind, "Some words here."));
  Report(Line(1).id, "playing");
  Report(Line(2).id, "playing");
  const spokenLine third = Line(3);
  ASSERT_EQ(third.part, 2);
  // Empties the app's queue, so that what is counted next comes from the third part's report
  // alone.
  Events(*app);
  Report(third.id, "playing");
  EXPECT_EQ(Line(4).part, 3);
  EXPECT_EQ(Locked([&] { return f->frontier; }), 2);
  auto events = Events(*app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["at"]["part"], 2);
  EXPECT_EQ(events[0]["heard_by"], "client");
  // The same part again moves the place only.
  Report(third.id, "playing", 2);
  EXPECT_EQ(Locked([&] { return f->at.word; }), 2);
  EXPECT_TRUE(Events(*app).empty());
}

// A part with HoldBefore is not spoken ahead like others. Only when the part before it finishes
// does the flow go to held, with both its place and its bookmark on the waiting part.
TEST_F(FlowTest, AFinishedPartHoldsBeforeOneThatNeedsTheUser) {
  auto app = App(true);
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  d->flows->addFlowPart(f, Part("a", "Zero."));
  d->flows->addFlowPart(f, Part("b", "One.", 0));
  flowPart ask = Part("c", "Two.");
  ask.HoldBefore = true;
  ask.Stop = 4;
  d->flows->addFlowPart(f, ask);
  Report(Line(1).id, "playing");
  Report(Line(2).id, "playing");
  Report(Line(1).id, "finished");
  // Part 2 is never queued ahead while part 1 plays.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Spoken().size(), 2u);
  Events(*app);
  Report(Line(2).id, "finished");
  EXPECT_EQ(State(f), "held");
  auto bookmark = Locked([&] { return f->bookmark; });
  ASSERT_TRUE(bookmark);
  EXPECT_EQ(bookmark->part, 2);
  EXPECT_EQ(bookmark->stop, 4);
  EXPECT_EQ(bookmark->word, 0);
  EXPECT_EQ(Locked([&] { return f->at.part; }), 2);
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 held before part 2, waiting to be carried on"));
  auto events = Events(*app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "held");
  EXPECT_EQ(Spoken().size(), 2u);
  // The owner hears of part 1 once the hold is made, before it is announced.
  EXPECT_EQ(host->seen(), (std::vector<std::string>{"heard 0 a (playing)", "heard 1 b (held)"}));
}

// The note for the part says "playing", which proves that the owner was told before the state
// changed to done. A part counts as heard when its last utterance finishes, so the first one
// finishing brings no note.
TEST_F(FlowTest, TheLastPartHeardIsToldToTheOwnerBeforeTheFlowEnds) {
  App(true);
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  d->flows->addFlowPart(f, Part("a", "One two three. Four five.", 3));
  d->flows->flowPlanned(f);
  Report(Line(1).id, "playing");
  Report(Line(1).id, "finished");
  // The first of two utterances does not end the part.
  EXPECT_TRUE(host->seen().empty());
  EXPECT_EQ(State(f), "playing");
  Report(Line(2).id, "playing");
  Report(Line(2).id, "finished");
  EXPECT_EQ(State(f), "done");
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 done: heard to the end"));
  // partHeard comes within the report itself, but flowEnded comes from another task, so the second
  // note is waited for.
  EXPECT_TRUE(base::Eventually([&] { return host->seen().size() == 2; }));
  EXPECT_EQ(host->seen(), (std::vector<std::string>{"heard 0 a (playing)", "ended done"}));
}

// With no report to go by, the time since the audio was sent is held against the word timings.
// Moving atSince into the past plays the part of the clock: 650 ms falls into "beta" (400 to 800),
// so the word is 1.
TEST_F(FlowTest, ThePlaceOfALineOnlySentIsReckonedFromItsWordTimings) {
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  d->flows->addFlowPart(f, Part("a", "Alpha beta gamma. Delta."));
  std::vector<protocol::WordTiming> words{{"Alpha", 0, 300}, {"beta", 400, 800}, {"gamma", 900, 1200}};
  EXPECT_FALSE(d->flows->flowAudio(Line(1).id, words, base::seconds(2)));
  auto at = Locked([&] {
    f->atSince = base::SteadyNow() - std::chrono::milliseconds(650);
    return d->flows->placeNowLocked(*f);
  });
  EXPECT_EQ(at.word, 1);
  at = Locked([&] {
    f->atSince = base::SteadyNow() - std::chrono::milliseconds(5000);
    return d->flows->placeNowLocked(*f);
  });
  // Long after the end the place stays on the last timed word. The text has a fourth word,
  // "Delta.", but the timings list three, so it stops at 2 and in sentence 0.
  EXPECT_EQ(at.word, 2);
  EXPECT_EQ(at.sentence, 0);
  // Once an app reports, the reported place counts.
  Report(Line(1).id, "playing", 0);
  EXPECT_EQ(Locked([&] { return d->flows->placeNowLocked(*f).word; }), 0);
}

// The current part is the bookmark's if there is one, otherwise the place's. Back needs a part
// before it; next needs one after it or a plan that is still open.
TEST_F(FlowTest, TheEventTakesItsButtonsFromThePlaceOrTheBookmark) {
  auto shows = std::make_shared<showingHost>();
  flowRef f = d->flows->startFlow("walk", "A tour", shows);
  auto ev = Locked([&] { return d->flows->flowEventLocked(*f); });
  // Compares the exact text, so field order counts, and so does what is left out: no bookmark,
  // showing or symbols while they are empty. can_next is true with no parts at all because the
  // plan is still open.
  EXPECT_EQ(json::Marshal(json::ToValue(ev)).value_or(""),
            R"({"type":"flow","flow_id":"walk-1","kind":"walk","title":"A tour","state":"planning","gen":0,)"
            R"("at":{"part":0,"sentence":0,"word":0},"parts":0,"planned":false,"rate":1,"can_back":false,)"
            R"("can_next":true,"can_more":true,"later":["b7"],"heard_by":"sent","drafts":[{"id":"d1","kind":"",)"
            R"("state":"","text":"","target":""}],"actions":["post"]})");
  for (int i = 0; i < 5; ++i) {
    flowPart p;
    p.Kind = "k";
    p.Stop = i + 1;
    // Put straight into the list rather than through addFlowPart, so that nothing is spoken and
    // the pump does not move the place. Each part's stop is its index plus 1.
    Locked([&] { f->parts.push_back(p); return 0; });
  }
  struct {
    std::int64_t here;
    std::optional<std::int64_t> bookmark;
    bool planned;
    std::string state;
    std::int64_t showing;
    bool back, next;
    int stop;
  } cases[] = {
      {4, std::nullopt, true, "playing", 0, true, false, 5},
      {4, std::nullopt, false, "playing", 0, true, true, 5},
      {4, 3, true, "held", 0, true, true, 4},
      {0, std::nullopt, true, "playing", 0, false, true, 1},
      {1, 1, true, "detour", 5, true, true, 5},  // the stop the answer showed
  };
  for (const auto& c : cases) {
    ev = Locked([&] {
      f->at = d->flows->markLocked(*f, c.here, 0);
      // The cases share one flow, so the bookmark of the case before has to be cleared.
      f->bookmark.reset();
      if (c.bookmark) f->bookmark = d->flows->markLocked(*f, *c.bookmark, 0);
      f->planned = c.planned;
      f->state = c.state;
      f->showing = c.showing;
      return d->flows->flowEventLocked(*f);
    });
    const std::int64_t current = c.bookmark.value_or(c.here);
    EXPECT_EQ(ev.can_back, c.back) << current;
    EXPECT_EQ(ev.can_next, c.next) << current;
    EXPECT_EQ(ev.showing, c.stop) << current;
    EXPECT_THAT(ev.symbols, ElementsAre(base::Sprintf("sym%d", c.stop))) << current;
    EXPECT_EQ(shows->moreAt, current);
    EXPECT_EQ(ev.bookmark.has_value(), c.bookmark.has_value());
  }
  // Without `symbols` the owner is not asked, and with showing 0 none is.
  flowRef plain = d->flows->startFlow("walk", "Plain", host);
  Locked([&] {
    plain->parts.push_back({});
    plain->parts.back().Stop = 2;
    plain->at = d->flows->markLocked(*plain, 0, 0);
    return 0;
  });
  ev = Locked([&] { return d->flows->flowEventLocked(*plain); });
  EXPECT_EQ(ev.showing, 2);
  EXPECT_TRUE(ev.symbols.empty());
  EXPECT_FALSE(ev.can_more);
}

// What counts as a change is the part or the state. A word moving within a part sends nothing, so
// following the speech does not flood the apps.
TEST_F(FlowTest, AnnouncingOnlyAChangeSendsOncePerPartOrState) {
  auto app = App(false);
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  d->flows->addFlowPart(f, Part("a", "One two three."));
  d->flows->addFlowPart(f, Part("b", "Four five."));
  // Takes out the events from starting the flow and adding its parts, so that the counts below are
  // of broadcastFlowIfChanged alone.
  Events(*app);
  d->flows->broadcastFlowIfChanged(f);  // the first call always sends
  d->flows->broadcastFlowIfChanged(f);
  EXPECT_EQ(Events(*app).size(), 1u);
  Locked([&] { return f->at.word = 2; });
  d->flows->broadcastFlowIfChanged(f);
  EXPECT_TRUE(Events(*app).empty());
  Locked([&] { return f->at.part = 1; });
  d->flows->broadcastFlowIfChanged(f);
  Locked([&] { f->state = kFlowPaused; return 0; });
  d->flows->broadcastFlowIfChanged(f);
  auto events = Events(*app);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["state"], "paused");
  EXPECT_FALSE(events[1].contains("dropped"));
}

// Calls the router directly with a request made by hand, so no listener is needed. The ended flow
// stays readable after open has turned false.
TEST_F(FlowTest, TheFlowStateAnswersBeforeAnyFlowAndAfterOneEnded) {
  auto router = d->routes();
  auto get = [&] {
    net::ServerRequest r;
    r.method = "GET";
    r.request_uri = r.path = r.raw_path = "/flow/state";
    net::ResponseWriter w;
    router->ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
    return w.Body();
  };
  EXPECT_EQ(get(), "{\"open\":false}\n");
  flowRef f = d->flows->startFlow("walk", "A tour", host);
  d->flows->addFlowPart(f, Part("a", "The first part."));
  d->flows->endFlow(f, kFlowStopped, "stopped by terminal");
  auto state = json::Value::parse(get());
  EXPECT_EQ(state["open"], false);
  EXPECT_EQ(state["flow"]["state"], "stopped");
  EXPECT_EQ(state["flow"]["gen"], 1);
  EXPECT_EQ(state["speaking"], false);
  // The two marks tell queued from heard: part 0 was handed to speech, so next is 1, but nothing
  // of it was heard before the stop, so frontier is still -1.
  EXPECT_EQ(state["next"], 1);
  EXPECT_EQ(state["frontier"], -1);
  EXPECT_EQ(state["line"], "The first part.");
  // A place outside a shortened plan has no line.
  Locked([&] { return f->at.part = 7; });
  EXPECT_FALSE(json::Value::parse(get()).contains("line"));
}

// sentenceAt takes a word's index and gives its sentence. In "One. Two three? Four!" words 1 and 2
// are in sentence 1; an index past the end gives 3, the number of sentences, a negative one gives
// 0, and blank text gives 0.
TEST(FlowText, SentencesAndFirstSentences) {
  struct {
    const char* text;
    std::int64_t word, sentence;
  } sentences[] = {
      {"One. Two three? Four!", 0, 0}, {"One. Two three? Four!", 2, 1},  {"One. Two three? Four!", 3, 2},
      {"One. Two three? Four!", 10, 3}, {"One. Two three? Four!", -1, 0}, {"  ", 3, 0},
  };
  for (const auto& c : sentences) EXPECT_EQ(sentenceAt(c.text, c.word), c.sentence) << c.text << " " << c.word;

  // Builds n numbered words with a full stop after those listed in ends: words(3, {2}) is "w1 w2.
  // w3".
  auto words = [](int n, std::initializer_list<int> ends) {
    std::string s;
    for (int i = 1; i <= n; ++i) {
      s += (i > 1 ? " " : "") + base::Sprintf("w%d", i);
      if (std::find(ends.begin(), ends.end(), i) != ends.end()) s += ".";
    }
    return s;
  };
  struct {
    std::string text;
    int firstWords;  // 0: whole
  } splits[] = {
      {words(23, {10}), 0},       {words(30, {10}), 10},    {words(30, {25}), 0},
      {words(24, {17, 20}), 0},   {words(30, {1, 2, 12}), 12}, {words(40, {}), 0},
      {words(40, {32}), 0},       {words(24, {4}), 4},
  };
  for (const auto& c : splits) {
    auto [first, rest] = splitFirstSentence(c.text);
    if (c.firstWords == 0) {
      EXPECT_EQ(first, c.text);
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_EQ(base::Fields(first).size(), static_cast<std::size_t>(c.firstWords)) << c.text;
      // Joining the two with one space must give the text back, so the cut loses no word and the
      // word count of the first is the right start for the second.
      EXPECT_EQ(first + " " + rest, c.text);
    }
  }
  // Blanks before the text do not end up in the first piece, and the rest begins right at its
  // first word, which keeps word positions true.
  auto [first, rest] = splitFirstSentence("  " + words(30, {10}) + "\n");
  EXPECT_EQ(first, "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10.");
  EXPECT_EQ(rest.substr(0, 4), "w11 ");
}

}  // namespace
}  // namespace pellora::daemon
