// The rollup's plan changed while it plays, on a daemon of its own sandbox
// whose speech is held back: rows tapped to play now, briefings left for
// later, the rollup opened at one tapped briefing with its offer of the
// rest, the catch-up on the rest, and briefings that arrive while it plays.
// The test plays the part of the app, reporting lines heard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "base/eventually_testing.h"
#include "base/format.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/speech/speech_testing.h"
#include "json/marshal.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

// Base of the plan tests: a daemon with a gated speech engine and a client in the hub that stands
// for the app. The helpers keep briefings, open a rollup, read its plan and report playback in the
// app's name. The flow moves on partly in the background, so LineOf and Logged wait for an effect,
// while Plan and State read what is there now.
class RollupPlanTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    // Replaces the engine named in the configuration, before any test starts a rollup, so that the
    // speech of all of them meets the gate.
    d->queue->SetEngine(gate);
    // The client is made without a connection. Frames sent to it stay in `app->send`, where a test
    // can read or drain them.
    app = std::make_shared<hubClient>(nullptr);
    app->flows = true;
    app->rollups = true;
    app->device = "dev1";
    // Added last, with its flags and device name already set, so the hub does not hold it in a
    // half-described state.
    d->hub->add(app);
  }
  // Lets held speech go before the fixture's members are destroyed.
  void TearDown() override { gate->let(); }

  // A briefing kept `age` seconds ago.
  protocol::BacklogItem Keep(const std::string& id, const std::string& kind, const std::string& project, int age = 0,
                             bool muted = false) {
    // Ids are built to be told apart: briefing b1 of project api has turn "t-b1" and session
    // "s-api", so briefings of one project share a session. A larger `age` means an older
    // briefing, which comes earlier among those of its tier. The briefing only goes into the
    // backlog here; a test that wants it in an open rollup hands it over itself.
    protocol::BacklogItem b;
    b.id = id;
    b.turn_id = "t-" + id;
    b.session_id = "s-" + project;
    b.project = project;
    b.text = "About " + id + ".";
    b.kind = kind;
    b.muted = muted;
    b.ts = base::Time::Now().Add(-std::chrono::seconds(age));
    EXPECT_TRUE(d->backlog->Enqueue(b));
    return b;
  }
  std::shared_ptr<rollupHost> Open() {
    d->startRollupWith(app, "touch", {}, false);
    auto host = d->openRollup();
    EXPECT_TRUE(host);
    return host;
  }
  flowRef Flow() { return d->flows->currentFlow(); }
  // Each part as its kind, and ":" and its briefing when it names one.
  std::vector<std::string> Plan() {
    // Lists the whole plan, parts already played included, so an index in the result is the part
    // number that LineOf, Hear and the log use.
    std::vector<std::string> out;
    for (const flowPart& p : d->flowPartsOf(Flow())) out.push_back(p.Item.empty() ? p.Kind : p.Kind + ":" + p.Item);
    return out;
  }
  // The line queued for part `part` in the flow's generation now.
  std::string LineOf(std::int64_t part) {
    std::string uid;
    // Lines are queued in the background, so this polls, taking the flows' lock anew for each
    // look. After a timeout the failure shows the log, and the caller goes on with an empty id.
    EXPECT_TRUE(base::Eventually([&] {
      std::lock_guard lock(d->flows->mu);
      for (const auto& [id, u] : d->flows->utter) {
        // The generation has to match because a replan starts a new one: a line made for the same
        // part number before the replan must not be taken for the new plan's line. Cancelled lines
        // are passed over for the same reason.
        if (u->f == d->flows->cur && u->gen == u->f->gen && u->part == part && !u->cancelled) uid = id;
      }
      return !uid.empty();
    })) << "no line queued for part " << part << "\n" << logged();
    return uid;
  }
  void Report(const std::string& uid, const std::string& state) {
    protocol::Playback p;
    // Playback reports name the audio, whose id is "a" followed by the line's id. The report is
    // handed straight to the flows, as if it had come from the app.
    p.audio_id = "a" + uid;
    p.state = state;
    d->flows->handlePlayback(app, p);
  }
  // The app plays part `part` to its end.
  void Hear(std::int64_t part) {
    // The id is looked up once and used for both reports, since the flow may move on as soon as it
    // hears of the first.
    const std::string uid = LineOf(part);
    Report(uid, "playing");
    Report(uid, "finished");
  }
  std::string State() {
    // Takes the flows' lock itself, so a test must leave its own locked block before asking. No
    // flow gives "".
    std::lock_guard lock(d->flows->mu);
    return d->flows->cur ? d->flows->cur->state : "";
  }
  void Resume() {
    protocol::FlowControl c;
    c.action = "resume";
    d->flows->flowControl(c, "test");
  }
  bool Logged(const std::string& text) {
    // Polls, because the log line may come after the call that caused it. It searches all the text
    // logged() returns, so tests that open several rollups need a text that tells them apart, such
    // as the rollup's number.
    return base::Eventually([&] { return logged().find(text) != std::string::npos; });
  }
  void Clear() {
    // The flow is ended before the backlog is emptied, so no open rollup sees its briefings vanish
    // one by one. Flow numbers run on: the next rollup opened after this is rollup-2 unless the
    // test sets the counter back.
    if (auto f = Flow()) d->flows->endFlow(f, kFlowStopped, "test");
    for (const auto& b : d->backlog->Waiting()) (void)d->backlog->PopID(b.id);
  }

  std::shared_ptr<speechtest::GateEngine> gate = std::make_shared<speechtest::GateEngine>();
  clientRef app;
};

// Three briefings, b1 and b2 wanting the user and b3 done, with the
// listener in part 2 (b2 being told, nothing after it begun).
class RollupReplanTest : public RollupPlanTest {
 protected:
  std::shared_ptr<rollupHost> OpenAtB2() {
    // b1 and b2 are both tier 1 and the older goes first. b3 is done, tier 4, so it comes last and
    // has a connective before it, which puts b2 at part 2 and b3 at part 4.
    Keep("b1", "decision", "api", 30);
    Keep("b2", "decision", "web", 20);
    Keep("b3", "done", "docs", 10);
    auto host = Open();
    EXPECT_THAT(Plan(), ElementsAre("overview", "briefing:b1", "briefing:b2", "connective", "briefing:b3", "ending"));
    // b1 reported begun, never finished: it stays waiting.
    Hear(0);
    Report(LineOf(1), "playing");
    // This puts the listener in part 2. A tap now cuts the plan there: parts 0 and 1 stay, and
    // what follows is planned again.
    Report(LineOf(2), "playing");
    return host;
  }
};

TEST_F(RollupReplanTest, TheWorkedExampleTapThenLeaveForLater) {
  auto host = OpenAtB2();
  // Kept for the comparison below: the plan alone would not show that lines queued under the old
  // generation were given up.
  std::int64_t gen = Flow()->gen;
  // Parts 0 and 1 stay, the tapped b3 takes part 2, and b2, cut off in the middle, is told again
  // after it. No connective is left, since b3 comes by the tap and b2 is a decision.
  host->playNow({"b3"}, "touch");
  EXPECT_TRUE(Logged("rollup: rollup-1 plays b3 now (via touch), cutting off part 2\n"));
  EXPECT_THAT(Plan(), ElementsAre("overview", "briefing:b1", "briefing:b3", "briefing:b2", "ending"));
  EXPECT_EQ(host->full, std::set<std::string>{"b3"});
  // The listener was in part 2: a new generation plays the tapped row at once.
  EXPECT_GT(Flow()->gen, gen);
  // Called for its wait alone: it fails unless a line for part 2 is queued in the new generation.
  LineOf(2);
  EXPECT_EQ(d->flowPartsOf(Flow())[2].Say, "Docs here. About b3.");

  // The same rollup again, b2 left for later instead.
  Clear();
  host = OpenAtB2();
  // b2 is the part being told, so the cut is at part 2 again. With b2 gone, the done b3 follows
  // the decision b1 directly and still gets its connective.
  host->leaveForLater({"b2"}, "touch");
  EXPECT_TRUE(Logged("rollup: rollup-2 leaves b2 for later via touch; planned again from part 2\n"));
  EXPECT_THAT(Plan(), ElementsAre("overview", "briefing:b1", "connective", "briefing:b3", "ending"));
  EXPECT_EQ(host->later, std::set<std::string>{"b2"});
  EXPECT_TRUE(d->waitingItem("b2").second) << "left for later, it stays waiting";
  // A later replan (a tap of another row) does not bring b2 back.
  host->playNow({"b1"}, "touch");
  EXPECT_THAT(Plan(), Not(testing::Contains("briefing:b2")));
}

TEST_F(RollupReplanTest, TapsAndLaterFromTheMiddleOfTheRollup) {
  struct Case {
    const char* name;
    std::vector<std::string> play, later;
    bool b1Heard;
    bool b3KnownFirst;  // the rollup came to know b3 before b2
    std::vector<std::string> plan;
    std::string log;
  };
  const std::vector<std::string> untouched = {"overview", "briefing:b1", "briefing:b2", "connective", "briefing:b3",
                                              "ending"};
  // Several plans look the same before and after, so the log text is what proves a case did
  // something. Tapping b2 while it is told plans the same parts again from part 2, whereas a tap
  // on "gone" or leaving b1 for later, which lies before the listener, replans nothing.
  const std::vector<Case> cases = {
      {"the row being told restarts it, once", {"b2"}, {}, false, false,
       {"overview", "briefing:b1", "briefing:b2", "connective", "briefing:b3", "ending"}, "plays b2 now"},
      {"a heard row is told again in full", {"b1"}, {}, true, false,
       {"overview", "briefing:b1", "briefing:b1", "briefing:b2", "connective", "briefing:b3", "ending"},
       "plays b1 now"},
      {"an id tapped twice is told once", {"b3", "b3"}, {}, false, false,
       {"overview", "briefing:b1", "briefing:b3", "briefing:b2", "ending"},
       "plays b3 now (via touch)"},
      {"a row no longer waiting changes nothing", {"gone"}, {}, false, false, untouched,
       "rollup: gone asked for via touch, but it is no longer waiting\n"},
      {"leaving for later what was told changes nothing", {}, {"b1"}, false, false, untouched,
       "rollup: 1 left for later via touch, none of them still to come\n"},
      {"the one cut off comes right after the tapped rows", {"b1"}, {}, false, true,
       {"overview", "briefing:b1", "briefing:b1", "briefing:b2", "connective", "briefing:b3", "ending"}, "plays b1 now"},
      {"leaving for later one still to come cuts there", {}, {"b3"}, false, false,
       {"overview", "briefing:b1", "briefing:b2", "connective", "ending"}, "leaves b3 for later via touch; planned again from part 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one daemon, so the last case's flow and briefings have to go first;
    // otherwise Keep would add to what is still waiting.
    Clear();
    auto host = OpenAtB2();
    {
      // The host's fields are set under its own lock, and the block ends before playNow or
      // leaveForLater is called on the host. OpenAtB2 does not report b1 finished, so a heard b1
      // has to be entered by hand.
      std::lock_guard lock(host->mu);
      if (c.b1Heard) host->heard.insert("b1");
      if (c.b3KnownFirst) host->order = {"b1", "b3", "b2"};
    }
    if (!c.play.empty()) host->playNow(c.play, "touch");
    if (!c.later.empty()) host->leaveForLater(c.later, "touch");
    EXPECT_TRUE(Logged(c.log));
    EXPECT_THAT(Plan(), ElementsAreArray(c.plan));
  }
}

TEST_F(RollupPlanTest, ATapBeforeAnythingOrWhileHeldPlaysTheRowAtOnce) {
  Keep("b1", "decision", "api", 30);
  Keep("b2", "done", "web", 20);
  auto host = Open();
  // Nothing begun: replanned from part 0.
  host->playNow({"b2"}, "touch");
  // Nothing was reported playing, so the cut falls at part 0 and even the overview goes. The plan
  // starts with the tapped b2, and b1 follows although its tier ranks higher.
  EXPECT_TRUE(Logged("rollup: rollup-1 plays b2 now (via touch), cutting off part 0\n"));
  EXPECT_THAT(Plan(), ElementsAre("briefing:b2", "briefing:b1", "ending"));

  // Held before part 2: the tap resumes it with the tapped row.
  Clear();
  Keep("b1", "decision", "api", 30);
  Keep("b2", "decision", "web", 20);
  Keep("b3", "decision", "docs", 10);
  host = Open();
  Hear(0);
  {
    std::lock_guard lock(d->flows->mu);
    // Set while part 1 is still to be heard, so that the flow meets the hold when that part
    // finishes.
    d->flows->cur->parts[2].HoldBefore = true;
  }
  Hear(1);
  // The tap must find the flow held, so the test stops here if it is not. Afterwards the state has
  // to return to playing without a call of Resume.
  ASSERT_TRUE(base::Eventually([&] { return State() == kFlowHeld; }));
  host->playNow({"b3"}, "touch");
  EXPECT_THAT(Plan(), ElementsAre("overview", "briefing:b1", "briefing:b3", "briefing:b2", "ending"));
  EXPECT_TRUE(base::Eventually([&] { return State() == kFlowPlaying; }));
  LineOf(2);
}

TEST_F(RollupPlanTest, WhatRemainsIsFreshInOrderAndTierOfKnowsTheKinds) {
  Keep("b1", "decision", "api", 30);
  Keep("b2", "snag", "web", 20);
  Keep("b3", "progress", "docs", 10);
  auto host = Open();
  {
    std::lock_guard lock(host->mu);
    // Each change here prepares one check: an altered copy of b3 shows where the text is read
    // from, "x" has a kind outside the five, "gone" is in the order but not in the backlog, and b2
    // counts as already summed up.
    host->items["b3"].text = "An older copy.";
    host->items["x"].kind = "chore";
    host->order.push_back("gone");
    host->summed.insert("b2");
  }
  auto ids = [](const std::vector<protocol::BacklogItem>& items) {
    std::vector<std::string> out;
    for (const auto& b : items) out.push_back(b.id);
    return out;
  };
  // First taken as given (summed b2 too, once); then the order, less skip,
  // summed and those gone.
  auto left = host->remaining({"b2", "b2"}, {"b1"});
  EXPECT_THAT(ids(left), ElementsAre("b2", "b3"));
  EXPECT_EQ(left[1].text, "About b3.") << "the backlog's record, not the host's";
  // With nothing asked for first, b2 drops out as summed up and "gone" because the backlog does
  // not have it, which leaves b1 and b3.
  EXPECT_THAT(ids(host->remaining({}, {})), ElementsAre("b1", "b3"));
  EXPECT_EQ(host->tierOf("b1"), 1);
  EXPECT_EQ(host->tierOf("b2"), 2);
  EXPECT_EQ(host->tierOf("b3"), 3);
  EXPECT_EQ(host->tierOf("x"), 3);
  EXPECT_EQ(host->tierOf("unknown"), 3);
  auto parts = d->flowPartsOf(Flow());
  ASSERT_THAT(Plan(), ElementsAre("overview", "briefing:b1", "connective", "briefing:b2", "connective", "briefing:b3",
                                  "ending"));
  // The carried tier is that of the nearest briefing before the given part. Before part 4 that is
  // b2 at part 3, tier 2; before part 3 a connective is stepped over to reach b1, tier 1; before
  // part 1 there is only the overview, which gives 0. An index past the end finds the last
  // briefing, b3.
  EXPECT_EQ(host->carriedTier(4, parts), 2);
  EXPECT_EQ(host->carriedTier(3, parts), 1);
  EXPECT_EQ(host->carriedTier(1, parts), 0);
  EXPECT_EQ(host->carriedTier(99, parts), 3);
}

TEST_F(RollupPlanTest, OpenedAtOneBriefingItHoldsThereThenOffersTheRestAndHoldsAgain) {
  Keep("t1", "decision", "api", 30);
  Keep("o1", "decision", "web", 20);
  d->startRollupAt(app, "touch", "t1");
  EXPECT_TRUE(Logged("rollup: rollup-1 opened at t1 via touch, held there; 1 more after it\n"));
  auto host = d->openRollup();
  ASSERT_TRUE(host);
  EXPECT_THAT(Plan(), ElementsAre("briefing:t1", "offer", "briefing:o1", "ending"));
  // Part 0 is the tapped briefing and part 1 the offer, so the rest begins at part 2, where the
  // second hold is.
  EXPECT_EQ(host->restAt, 2);
  EXPECT_TRUE(host->restHolds);
  EXPECT_EQ(host->full, std::set<std::string>{"t1"});
  // The rollup opens held at part 0, and the empty list of lines confirms that nothing was queued
  // for speech. The host counts this first hold as being at the offer as well, until Resume lets
  // it go.
  EXPECT_EQ(State(), kFlowHeld) << "held before a word is said";
  {
    std::lock_guard lock(d->flows->mu);
    EXPECT_TRUE(d->flows->utter.empty());
  }
  EXPECT_TRUE(host->heldAtOffer());

  Resume();
  EXPECT_FALSE(host->heldAtOffer());
  // The offer is made while the tapped one is heard.
  Report(LineOf(0), "playing");
  LineOf(1);
  // Read only after the offer's line is queued, since its words depend on what is still waiting at
  // that time.
  EXPECT_EQ(d->flowPartsOf(Flow())[1].Say, "One more is waiting, and it wants you. Carry on when you want them.");
  Report(LineOf(0), "finished");
  Hear(1);
  // The second hold comes without a request, once the offer was heard to its end. Only another
  // Resume brings the line of part 2.
  ASSERT_TRUE(base::Eventually([&] { return State() == kFlowHeld; }));
  EXPECT_TRUE(host->heldAtOffer()) << "held before the others";
  Resume();
  LineOf(2);
  EXPECT_FALSE(host->heldAtOffer());
}

// Everything else left the backlog before the offer was reached: nothing is
// offered, so nothing holds for an answer and the rollup goes on to its end.
TEST_F(RollupPlanTest, AnOfferWithNothingLeftToOfferHoldsNothing) {
  Keep("t1", "decision", "api", 30);
  Keep("o1", "decision", "web", 20);
  d->startRollupAt(app, "touch", "t1");
  auto host = d->openRollup();
  ASSERT_TRUE(host);
  // Taken out while the rollup is held at t1, when the plan already has t1, offer, o1 and ending.
  ASSERT_TRUE(d->backlog->PopID("o1"));
  Resume();
  Hear(0);
  // The ending is still part 3, so the plan was not made anew: the offer and o1 are passed over.
  // Its line is queued after a single Resume, which shows that no second hold came between.
  EXPECT_FALSE(LineOf(3).empty()) << "the ending was never said";
  EXPECT_NE(State(), kFlowHeld);
  EXPECT_FALSE(host->heldAtOffer());
}

TEST_F(RollupPlanTest, OpeningAtOneBriefingFindsItOrSaysWhy) {
  struct Case {
    const char* name;
    int others;
    bool tappedMuted, open;
    std::string tapped;
    std::vector<std::string> plan;  // empty: no new rollup
    bool grouped;
    std::string log;
  };
  // The muted m1 waits in each case, yet the log counts 0 more when it is the only other one.
  // Grouping begins between 18 and 19 others, that is when t1 and the others make 20. The large
  // cases leave `plan` empty, so only their log, grouping and order are checked.
  const std::vector<Case> cases = {
      {"the only one waiting", 0, false, false, "t1", {"briefing:t1", "ending"}, false,
       "opened at t1 via touch, held there; 0 more after it"},
      {"a muted one, with only muted others", 0, true, false, "t1", {"briefing:t1", "ending"}, false,
       "opened at t1 via touch, held there; 0 more after it"},
      {"eighteen others", 18, false, false, "t1", {}, false, "opened at t1 via touch, held there; 18 more after it"},
      {"nineteen others", 19, false, false, "t1", {}, true, "opened at t1 via touch, held there; 19 more after it"},
      {"no longer waiting", 1, false, false, "gone", {}, false,
       "rollup: asked to open at gone via touch, which is no longer waiting\n"},
      {"a rollup already open", 1, false, true, "t1", {}, false,
       "rollup: opened at t1 via touch while rollup-1 is playing; carrying on\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    {
      std::lock_guard lock(d->flows->mu);
      // Set back so that each case's rollup is rollup-1 again, the name the last case expects in
      // its log.
      d->flows->seq = 0;
    }
    Keep("t1", "decision", "api", 100, c.tappedMuted);
    Keep("m1", "decision", "web", 100, true);
    for (int i = 0; i < c.others; ++i) Keep(base::Sprintf("o%d", i), "progress", "docs", i);
    std::shared_ptr<rollupHost> before;
    if (c.open) before = Open();
    // Empties the client's queue, so a "nothing_to_play" found later was caused by this opening
    // and not by an earlier case.
    while (app->send.TryReceive()) {
    }
    d->startRollupAt(app, "touch", c.tapped);
    EXPECT_TRUE(Logged(c.log));
    auto host = d->openRollup();
    if (c.tapped == "gone") {
      EXPECT_EQ(host, nullptr);
      bool told = false;
      while (auto frame = app->send.TryReceive()) {
        const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&frame->json);
        // Frames of other forms and types are passed over. The reason has to match word for word,
        // as the app is told why nothing opened.
        if (v && (**v).value("type", "") == "nothing_to_play") {
          told = (**v).value("reason", "") == "that briefing is no longer waiting";
        }
      }
      EXPECT_TRUE(told);
      continue;
    }
    ASSERT_TRUE(host);
    if (c.open) {
      EXPECT_EQ(host, before);
      continue;
    }
    EXPECT_EQ(host->grouped, c.grouped);
    EXPECT_THAT(host->order, Not(testing::Contains("m1"))) << "muted others are never among them";
    if (!c.plan.empty()) {
      EXPECT_THAT(Plan(), ElementsAreArray(c.plan));
      // With nobody else to offer there is no offer part, so the index that elsewhere marks the
      // first of the rest points at the ending, and nothing holds there.
      EXPECT_EQ(host->restAt, 1) << "the ending's index";
      EXPECT_FALSE(host->restHolds);
      EXPECT_EQ(State(), kFlowHeld);
    }
  }
}

TEST_F(RollupPlanTest, CatchingUpOnTheRestEndsTheOpenRollupAndNeverGroups) {
  for (int i = 0; i < 25; ++i) Keep(base::Sprintf("b%d", i), "done", "api", i);
  auto first = Open();
  // The 25 waiting are enough for an ordinary rollup to group them. This must hold first, or the
  // check that the rest is not grouped would prove nothing.
  ASSERT_TRUE(first->grouped);
  d->catchUpRest(app, "touch");
  EXPECT_TRUE(Logged("flow: rollup-1 stopped: catch me up on the rest, via touch\n"));
  EXPECT_TRUE(Logged("rollup: catching up on the rest via touch\n"));
  auto rest = d->openRollup();
  ASSERT_TRUE(rest);
  // `first` keeps the ended host alive, so a different pointer does mean a different rollup and
  // not reused memory.
  EXPECT_NE(rest, first);
  EXPECT_FALSE(rest->grouped);
  // With none open it starts all the same.
  d->flows->endFlow(Flow(), kFlowStopped, "test");
  // Neither a client nor a source is given: the catch-up still starts, and the log writes "-" for
  // the blank source.
  d->catchUpRest(nullptr, "");
  EXPECT_TRUE(Logged("rollup: catching up on the rest via -\n"));
  EXPECT_TRUE(d->openRollup());
}

TEST_F(RollupPlanTest, ALateArrivalTakesItsPlaceByTierThenTime) {
  Keep("d1", "decision", "api", 50);
  Keep("p1", "progress", "web", 40);
  Keep("p2", "progress", "web", 30);
  auto host = Open();
  ASSERT_THAT(Plan(), ElementsAre("overview", "briefing:d1", "connective", "briefing:p1", "briefing:p2", "ending"));
  Hear(0);
  // The listener is in part 1, so parts 0 and 1 are fixed and each arrival is planned in from part
  // 2.
  Report(LineOf(1), "playing");
  struct Case {
    std::string id, kind;
    int age;
    std::vector<std::string> plan;
    std::string log;
  };
  // The cases build on each other. l1 is the newest but a decision, so it goes ahead of the
  // progress notes; l2 is done and goes last behind its own connective. l3 has an unknown kind,
  // told as progress, and at 35 seconds old falls between p1 (40) and p2 (30). The "to come"
  // number counts briefings, not connectives: 3, then 4, then 5.
  const std::vector<Case> joins = {
      {"l1", "decision", 0,
       {"overview", "briefing:d1", "briefing:l1", "connective", "briefing:p1", "briefing:p2", "ending"},
       "rollup: l1 from docs (a decision) arrived while rollup-1 plays; it joins the plan at part 2, 3 to come\n"},
      {"l2", "done", 0,
       {"overview", "briefing:d1", "briefing:l1", "connective", "briefing:p1", "briefing:p2", "connective",
        "briefing:l2", "ending"},
       "rollup: l2 from docs (a done) arrived while rollup-1 plays; it joins the plan at part 2, 4 to come\n"},
      {"l3", "chore", 35,
       {"overview", "briefing:d1", "briefing:l1", "connective", "briefing:p1", "briefing:l3", "briefing:p2",
        "connective", "briefing:l2", "ending"},
       "rollup: l3 from docs (a progress) arrived while rollup-1 plays; it joins the plan at part 2, 5 to come\n"},
  };
  for (const Case& c : joins) {
    SCOPED_TRACE(c.id);
    auto b = Keep(c.id, c.kind, "docs", c.age);
    host->join(b, d->alertFor(b));
    EXPECT_TRUE(Logged(c.log));
    EXPECT_THAT(Plan(), ElementsAreArray(c.plan));
  }
  // Kept again under the same id: listed once, its held alert replaced.
  auto again = d->waitingItem("l1").first;
  // The title is changed so that the check below can tell the new alert from the one held since
  // the first join.
  push::Alert alert = d->alertFor(again);
  alert.Title = "again";
  host->join(again, alert);
  std::lock_guard lock(host->mu);
  EXPECT_EQ(std::count(host->order.begin(), host->order.end(), "l1"), 1);
  ASSERT_TRUE(host->joined);
  EXPECT_EQ(host->joined->size(), 3u);
  EXPECT_EQ(host->joined->at("l1").Title, "again");
}

TEST_F(RollupPlanTest, ALateArrivalWhileHeldAtTheTappedOneJoinsBehindTheOffer) {
  Keep("t1", "decision", "api", 30);
  Keep("o1", "progress", "web", 20);
  d->startRollupAt(app, "touch", "t1");
  auto host = d->openRollup();
  ASSERT_TRUE(host);
  ASSERT_THAT(Plan(), ElementsAre("briefing:t1", "offer", "connective", "briefing:o1", "ending"));
  auto late = Keep("l1", "decision", "docs", 0);
  host->join(late, d->alertFor(late));
  EXPECT_TRUE(Logged("it joins the plan at part 2, 2 to come"));
  // The new decision goes ahead of o1 and takes part 2. The hold has to move to it: left on the
  // old first part, it would let l1 play without an answer to the offer.
  EXPECT_THAT(Plan(), ElementsAre("briefing:t1", "offer", "briefing:l1", "connective", "briefing:o1", "ending"));
  EXPECT_TRUE(d->flowPartsOf(Flow())[2].HoldBefore) << "the rest still waits behind the offer";
  EXPECT_EQ(State(), kFlowHeld);
  Resume();
  Report(LineOf(0), "playing");
  LineOf(1);
  // The offer's wording takes the arrival in: two are waiting, and only l1, the decision, is for
  // the user.
  EXPECT_EQ(d->flowPartsOf(Flow())[1].Say, "Two more are waiting, one of them for you. Carry on when you want them.");
  Report(LineOf(0), "finished");
  Hear(1);
  EXPECT_TRUE(base::Eventually([&] { return host->heldAtOffer(); }));
}

TEST_F(RollupPlanTest, ALateArrivalDuringTheEndingIsIntroducedAndEndedAgain) {
  Keep("b1", "done", "api", 30);
  auto host = Open();
  ASSERT_THAT(Plan(), ElementsAre("overview", "briefing:b1", "ending"));
  for (int part = 0; part < 2; ++part) Hear(part);
  Report(LineOf(2), "playing");
  auto late = Keep("l1", "snag", "web", 0);
  EXPECT_TRUE(d->joinRollup(late, d->alertFor(late)));
  ASSERT_TRUE(Logged("it joins the plan at part 3, 1 to come"));
  // The ending has begun and cannot be taken back, so it stays at part 2 and everything new goes
  // behind it, closed by a second ending.
  EXPECT_THAT(Plan(), ElementsAre("overview", "briefing:b1", "ending", "connective", "connective", "briefing:l1",
                                  "ending"));
  const flowPart came = d->flowPartsOf(Flow())[3];
  EXPECT_EQ(came.Say, "One more just came in.");
  EXPECT_EQ(came.Group, "s-web");
  // Counting from 0 in "One more just came in.", word 3 is "came", and there the new briefing's
  // row lights up.
  EXPECT_THAT(json::Marshal(came.Scene).value_or(""), HasSubstr(R"("cues":[{"word":3,"do":"light","target":"b-l1"}])"));
  Report(LineOf(2), "finished");
  LineOf(3);
  EXPECT_EQ(State(), kFlowPlaying) << "a second ending comes";
}

TEST_F(RollupPlanTest, TwoKeptAtOnceBothJoin) {
  // The two joins may overlap in different ways from run to run, so the case is repeated to give a
  // lost arrival many chances to show.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Clear();
    Keep("d1", "decision", "api", 50);
    Keep("p1", "progress", "web", 40);
    Open();
    Hear(0);
    Report(LineOf(1), "playing");
    auto a = Keep("la", "snag", "docs", 20);
    auto b = Keep("lb", "snag", "docs", 10);
    ASSERT_TRUE(d->joinRollup(a, d->alertFor(a)));
    ASSERT_TRUE(d->joinRollup(b, d->alertFor(b)));
    // The flow's own id is part of the text, and Clear does not set the numbers back, so lines
    // logged in earlier rounds do not match.
    const std::string replanned = "flow: " + Flow()->id + " planned again from part 2 (a briefing arrived)";
    ASSERT_TRUE(base::Eventually([&] {
      const std::string log = logged();
      const auto first = log.find(replanned);
      // Searching on from just after the first match finds the second, so the wait ends only when
      // both arrivals have been planned in.
      return first != std::string::npos && log.find(replanned, first + 1) != std::string::npos;
    }));
    EXPECT_THAT(Plan(), testing::IsSupersetOf({"briefing:la", "briefing:lb"}));
  }
}

TEST_F(RollupPlanTest, NoRollupOpenTakesNoLateArrival) {
  auto b = Keep("l1", "decision", "docs", 0);
  // False tells the caller that the briefing was not taken in, since there is no rollup to join.
  EXPECT_FALSE(d->joinRollup(b, d->alertFor(b)));
}

}  // namespace
}  // namespace pellora::daemon
