// The rollup's end (held pushes released only when nobody was left), its
// spoken replies, the stop when a line cannot be spoken, and the lines made
// ahead by one worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "backlog/audio.h"
#include "backlog/store.h"
#include "base/eventually_testing.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_lines.h"
#include "daemon/routing/routing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "voice/log_engine.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Everything is derived from the id and the project: "b1" and "api" give session "s-api", turn
// "t-b1" and voice "v-api", so two briefings of one project share a session and a voice. No short
// form is set here; a test that needs one fills in short_ itself.
protocol::BacklogItem endBriefing(const std::string& id, const std::string& kind, const std::string& project) {
  protocol::BacklogItem b;
  b.id = id;
  b.session_id = "s-" + project;
  b.turn_id = "t-" + id;
  b.project = project;
  b.identity.voice = "v-" + project;
  b.text = "The " + project + " work on " + id + " is finished and its tests pass.";
  b.kind = kind;
  b.ts = base::Time::Now();
  return b;
}

// The held speech engine, counting the lines it was asked to make.
class CountingEngine : public speechtest::GateEngine {
 public:
  using GateEngine::GateEngine;
  // The call is counted before it is passed on, because the base engine may hold it until let(). A
  // test can therefore see calls reach 1 while that line is still being held.
  base::Result<voice::Clip> Synthesize(const base::Context& ctx, const std::string& text,
                                       const std::string& voice) override {
    ++calls;
    return GateEngine::Synthesize(ctx, text, voice);
  }
  // Atomic because the worker started by prepareRollupAhead adds to it while the test thread reads
  // it.
  std::atomic<int> calls{0};
};

class RollupEndTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    // Start brings the daemon up with the log engine; the counting one replaces it before a test
    // body runs, so the lines made ahead go through its gate.
    d->queue->SetEngine(engine);
  }
  // Opens the gate so that a worker still held in Synthesize can return while the fixture is being
  // taken down.
  void TearDown() override { engine->let(); }
  // Registers a client without a connection. With rollups false it still plays flows but does not
  // count as a rollup player, which is what rollupVoice asks the hub about.
  clientRef App(bool rollups = true) {
    auto c = std::make_shared<hubClient>(nullptr);
    c->flows = true;
    c->rollups = rollups;
    d->hub->add(c);
    return c;
  }
  // A failed ASSERT here returns from this helper, not from the test that called it.
  void Keep(const protocol::BacklogItem& b) { ASSERT_TRUE(d->backlog->Enqueue(b)); }
  // Counts over the whole log so far, so a figure covers everything since the daemon started and
  // later checks must allow for earlier steps.
  std::size_t Count(const std::string& text) {
    const std::string log = logged();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string LastFeed() {
    auto all = d->pelloraFeed->history();
    return all.empty() ? "" : all.back().kind + ": " + all.back().body;
  }
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
};

// Three joined alerts each meet a different fate in flowEnded: b1 is waiting and unheard and is
// pushed, b2 is dropped by the heard check, and "gone" is dropped because waitingItem does not
// find it.
TEST_F(RollupEndTest, HeldPushesGoOutOnlyWhenNobodyWasLeftAndEachOnce) {
  for (const char* id : {"b1", "b2", "b3"}) Keep(endBriefing(id, "done", "api"));
  auto asker = App();
  d->startRollupWith(asker, "touch", {}, false);
  auto host = d->openRollup();
  ASSERT_TRUE(host);
  auto alert = [](const std::string& id) {
    push::Alert a;
    a.ItemID = id;
    a.Body = "Finished.";
    return a;
  };
  // Fills the host under its own mutex, the one flowEnded takes, so the lock has to be released
  // before a flow is ended.
  auto holdJoins = [&](rollupHost& h) {
    std::lock_guard lock(h.mu);
    h.joined = std::map<std::string, push::Alert>{{"b1", alert("b1")}, {"b2", alert("b2")}, {"gone", alert("gone")}};
    h.heard.insert("b2");
  };
  holdJoins(*host);
  // The client leaves the hub before the daemon is told, so that the audience is already empty
  // when the rollup is looked at.
  d->hub->remove(asker);
  d->rollupClientLeft();
  const std::string pushed = " joined the rollup and was never heard; pushed now\n";
  ASSERT_TRUE(base::Eventually([&] { return Count(pushed) > 0; })) << logged();
  EXPECT_EQ(Count("rollup: b1" + pushed), 1u);
  EXPECT_EQ(Count(pushed), 1u) << "b2 was heard, and the other is no longer waiting";
  // The first end cleared the map, so this second call finds nothing to push. The map is emptied
  // but not reset, which is why joined still holds a value below.
  host->flowEnded(kFlowStopped);
  EXPECT_EQ(Count(pushed), 1u) << "a held alert is considered once";
  EXPECT_TRUE(host->joined && host->joined->empty());

  // Any other end drops them.
  for (auto [state, left] : {std::pair{kFlowDone, true}, std::pair{kFlowStopped, false}}) {
    // A bare host is enough, since flowEnded needs no flow. Each case misses one half of its
    // condition (stopped, and audience left), so it returns before the push loop, but after joined
    // was cleared.
    auto other = std::make_shared<rollupHost>(*d, nullptr, "touch");
    holdJoins(*other);
    other->audienceLeft = left;
    other->flowEnded(state);
    EXPECT_TRUE(other->joined->empty());
  }
  EXPECT_EQ(Count(pushed), 1u);
}

// "Okay so catch me up on the rest of them" is ten words as said and eight once "okay so" is cut,
// just within kReplyWords. "Okay." has to match as said, because there the filler is the answer.
// The rest grammar is tried first, so "Okay, all of them" is not taken for a yes.
TEST_F(RollupEndTest, TheRepliesAreMatchedAsSaidAndWithTheirFillersCut) {
  const std::vector<std::pair<const char*, rollupReply>> cases = {
      {"Catch me up on the rest.", rollupReply::rest},
      {"catch me up on the rest", rollupReply::rest},
      {"The rest!", rollupReply::rest},
      {"Okay, all of them", rollupReply::rest},
      {"catch me up on all of them", rollupReply::rest},
      {"Catch me up on the rest of them, please.", rollupReply::rest},
      {"okay so catch me up on the rest of them", rollupReply::rest},
      {"catch me up on the news", rollupReply::none},
      {"Yes please", rollupReply::yes},
      {"Okay.", rollupReply::yes},
      {"ok", rollupReply::yes},
      {"Please!", rollupReply::yes},
      {"let's hear them", rollupReply::yes},
      {"That's enough", rollupReply::no},
      {"that\u2019s enough", rollupReply::no},
      {"thats enough", rollupReply::no},
      {"So, no.", rollupReply::no},
      {"no thank you", rollupReply::no},
      {"no I think we should leave these for later today", rollupReply::none},
      {"  ", rollupReply::none},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(rollupReplyTo(text), want) << text;
  }
}

TEST_F(RollupEndTest, CatchingUpIsTakenWithARollupPlayerAndYesOrNoOnlyAtAHold) {
  const auto ctx = base::Context::Background();
  // This app plays no rollups, so the request is turned down before anything is recorded in the
  // feed.
  auto digestApp = App(false);
  EXPECT_FALSE(d->rollupVoice(ctx, "catch me up on the rest", digestApp).second) << "no app plays rollups";
  auto app = App();
  auto [r, taken] = d->rollupVoice(ctx, "Catch me up on the rest.", app);
  EXPECT_TRUE(taken);
  EXPECT_EQ(r.Spoken, "Nothing's waiting.");
  auto feed = d->pelloraFeed->history();
  // Guards the size() - 2 index below, which would wrap round on a shorter feed. The user's words
  // are recorded before the reply, so they stand second from the end.
  ASSERT_GE(feed.size(), 2u);
  EXPECT_EQ(feed[feed.size() - 2].kind + ": " + feed[feed.size() - 2].body, "user_text: Catch me up on the rest.");
  EXPECT_EQ(LastFeed(), "assistant_text: Nothing's waiting.");

  Keep(endBriefing("b1", "done", "api"));
  std::tie(r, taken) = d->rollupVoice(ctx, "okay, catch me up on the rest of them", app);
  EXPECT_TRUE(taken);
  // Nothing is returned to speak because catchUpRest starts a rollup, and its lines do the
  // talking.
  EXPECT_EQ(r.Spoken, "");
  auto rest = d->openRollup();
  ASSERT_TRUE(rest) << "the whole rollup, started for the app that spoke";
  EXPECT_EQ(rest->via, "voice");
  EXPECT_EQ(rest->asker, app);
  feed = d->pelloraFeed->history();
  // The whole feed is searched, as starting the rollup may have added entries after the user's
  // words.
  EXPECT_TRUE(std::any_of(feed.begin(), feed.end(), [](const auto& e) {
    return e.kind == "user_text" && e.body == "okay, catch me up on the rest of them";
  }));
  // The rollup must be ended here, or the "yes" below would find one open.
  d->flows->endFlow(rest->flow.lock(), kFlowStopped, "test");

  EXPECT_FALSE(d->rollupVoice(ctx, "yes", app).second) << "no rollup open";
  d->startRollupWith(app, "touch", {}, false);
  ASSERT_TRUE(d->openRollup());
  EXPECT_FALSE(d->rollupVoice(ctx, "No", app).second) << "playing, not holding";
  d->flows->endFlow(d->openRollup()->flow.lock(), kFlowStopped, "test");

  // Opened at one briefing with another waiting, it holds before the first.
  Keep(endBriefing("b2", "done", "web"));
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; a
  // missing host gives a null flow instead.
  auto held = [&] {
    d->startRollupAt(app, "touch", "b1");
    auto h = d->openRollup();
    EXPECT_TRUE(h && h->heldAtOffer());
    return h ? h->flow.lock() : nullptr;
  };
  flowRef f = held();
  EXPECT_FALSE(d->rollupVoice(ctx, "what did the api session say about the tests today", app).second);
  std::tie(r, taken) = d->rollupVoice(ctx, "Okay.", app);
  EXPECT_TRUE(taken);
  // On a yes, Spoken is whatever flowControl returned, so an empty string means the resume had
  // nothing to report.
  EXPECT_EQ(r.Spoken, "");
  {
    // The state is read under the flows mutex, and the block releases it before endFlow is called,
    // the same order rollupLineFailed keeps.
    std::lock_guard lock(d->flows->mu);
    EXPECT_EQ(f->state, kFlowPlaying);
  }
  EXPECT_EQ(LastFeed(), "user_text: Okay.");
  d->flows->endFlow(f, kFlowStopped, "test");
  f = held();
  EXPECT_TRUE(d->rollupVoice(ctx, "No thanks.", app).second);
  EXPECT_THAT(logged(), HasSubstr("flow: " + f->id + " stopped: the rest declined by voice\n"));
  EXPECT_EQ(d->openRollup(), nullptr);
}

TEST_F(RollupEndTest, ALineThatFailsStopsOnlyItsOwnCurrentRollupAndSaysWhatWaits) {
  // waiting is what the backlog holds when the line fails, takenBack marks the line as cancelled
  // beforehand, and an empty note means the feed must not change.
  struct Case {
    int waiting;
    bool takenBack;
    std::string note;
  };
  const std::vector<Case> cases = {
      {1, false, "My voice stopped working, so I stopped the briefings. One is still waiting; they'll keep."},
      {0, false, "My voice stopped working, so I stopped the briefings. Nothing else is waiting."},
      {1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // The rounds share one daemon, so what an earlier round left waiting is cleared first.
    for (const auto& b : d->backlog->Waiting()) (void)d->backlog->PopID(b.id);
    Keep(endBriefing("b1", "done", "api"));
    d->startRollupWith(App(), "touch", {}, false);
    auto host = d->openRollup();
    ASSERT_TRUE(host);
    // Taken off after the start, since the rollup needs a briefing to open with; the count in
    // rollupLineFailed is then 0.
    if (c.waiting == 0) (void)d->backlog->PopID("b1");
    std::string uid;
    {
      std::lock_guard lock(d->flows->mu);
      for (const auto& [id, u] : d->flows->utter) {
        // The table may still hold lines of earlier rounds, so the id is picked by its flow.
        if (u->f == host->flow.lock()) {
          uid = id;
          u->cancelled = c.takenBack;
        }
      }
    }
    ASSERT_FALSE(uid.empty());
    const std::string before = LastFeed();
    d->rollupLineFailed(uid, "the engine broke");
    // A cancelled line makes rollupLineFailed return early, so the rollup stays open and has to be
    // ended by hand.
    if (c.takenBack) {
      EXPECT_EQ(d->openRollup(), host);
      EXPECT_EQ(LastFeed(), before);
      d->flows->endFlow(host->flow.lock(), kFlowStopped, "test");
      continue;
    }
    EXPECT_EQ(d->openRollup(), nullptr);
    EXPECT_EQ(LastFeed(), "assistant_text: " + c.note);
  }
}

TEST_F(RollupEndTest, TheLinesAheadAreThoseARollupStartedNowWouldSay) {
  auto asks = endBriefing("q1", "decision", "api");
  asks.short_ = "Per user or global?";
  auto done = endBriefing("d1", "done", "web");
  const std::string persona = d->pelloraIdentity().voice.empty() ? d->pelloraVoiceFallback() : d->pelloraIdentity().voice;
  std::vector<std::string> got;
  // The item is filled in just for a line that carries a briefing's full text. q1 has a short
  // form, so its full text comes as an extra line at the end, while d1's single line is already
  // its full text.
  for (const aheadLine& l : d->rollupAheadLines({asks, done})) got.push_back(l.voice + "|" + l.item + "|" + l.text);
  EXPECT_THAT(got, ElementsAre(persona + "||" + openingLine(std::vector{asks, done}, false, false).say,
                               "v-api||Api here. Per user or global?", persona + "||And what's done.",
                               "v-web|d1|" + briefingLine(done).first, "v-api|q1|" + announced("api", asks.text)));
  EXPECT_TRUE(d->rollupAheadLines({}).empty());

  // Twenty waiting: the quiet ones are summed up, so a quiet one has a line
  // of its own only for its full text when it has a short form.
  std::vector<protocol::BacklogItem> many = {endBriefing("s1", "snag", "api")};
  // One snag and nineteen done make twenty. d0 is many[1], the one given a short form below.
  for (int i = 0; i < 19; ++i) many.push_back(endBriefing(base::Sprintf("d%d", i), "done", i % 2 ? "web" : "docs"));
  many[1].short_ = "Docs done.";
  auto itemsOf = [&](const std::vector<protocol::BacklogItem>& briefings) {
    std::vector<std::string> items;
    for (const aheadLine& l : d->rollupAheadLines(briefings)) {
      if (!l.item.empty()) items.push_back(l.item);
    }
    return items;
  };
  EXPECT_THAT(itemsOf(many), ElementsAre("s1", "d0"));
  // Dropping d18 leaves s1 and d0 to d17, which is 1 + 18 = 19 full-text lines; d0's short line
  // has no item and is not counted.
  many.pop_back();
  EXPECT_EQ(itemsOf(many).size(), 19u) << "nineteen: each told on its own, d0 by its short form and in full";
}

TEST_F(RollupEndTest, APassMakesWhatIsMissingAndKeepsOnlyWhatTheWaitingSetWants) {
  // The pass runs on the test's own thread, so the gate must be open before it starts.
  engine->let();
  auto shortOne = endBriefing("d1", "done", "api");
  shortOne.short_ = "Api is done.";
  Keep(shortOne);
  Keep(endBriefing("d2", "done", "web"));
  auto muted = endBriefing("m1", "snag", "docs");
  muted.muted = true;
  Keep(muted);
  d->prepareRollupOnce(*engine);
  // The opening, d1's short line, d2's line and d1's full line.
  EXPECT_EQ(engine->calls, 4);
  EXPECT_THAT(logged(), HasSubstr("rollup: the overview line for 2 briefings made ahead in "));
  EXPECT_THAT(logged(), HasSubstr("rollup: 4 lines made ahead for 2 waiting briefings in "));
  EXPECT_EQ(d->rollups->ahead.size(), 2u) << "the full lines are in the audio store";
  EXPECT_FALSE(d->preparedAudio("d1").first.empty());
  EXPECT_FALSE(d->preparedAudio("d2").first.empty());

  d->prepareRollupOnce(*engine);
  EXPECT_EQ(engine->calls, 4) << "nothing made twice";
  EXPECT_EQ(Count(" lines made ahead for "), 1u) << "a pass that made nothing logs nothing";

  (void)d->backlog->PopID("d1");
  d->prepareRollupOnce(*engine);
  // With d1 gone the opening changes, while d2's full line is still in the audio store: 4 + 1 = 5.
  EXPECT_EQ(engine->calls, 5) << "only the new opening";
  const auto lines = d->rollupAheadLines({d->waitingItem("d2").first});
  ASSERT_EQ(d->rollups->ahead.size(), 1u) << "d1's short line and the old opening are gone";
  EXPECT_EQ(d->rollups->ahead.begin()->first, preparedKey(lines[0].voice, lines[0].text));

  // Without an audio store the full lines are kept with the others, and
  // found there by the next pass.
  d->audio = std::move(*backlog::NewAudioStore("", 0));
  Keep(shortOne);
  d->prepareRollupOnce(*engine);
  // The total is noted rather than spelled out, as what matters is that the next pass adds nothing
  // to it.
  const int made = engine->calls;
  // Lines are keyed by voice and text, not by briefing id.
  EXPECT_EQ(d->rollups->ahead.count(preparedKey("v-api", announced("api", shortOne.text))), 1u);
  d->prepareRollupOnce(*engine);
  EXPECT_EQ(engine->calls, made);

  for (const char* id : {"d1", "d2"}) (void)d->backlog->PopID(id);
  d->prepareRollupOnce(*engine);
  EXPECT_TRUE(d->rollups->ahead.empty()) << "only a muted one waits";
}

TEST_F(RollupEndTest, RequestsWhileTheWorkerRunsCollapseIntoOneFurtherPass) {
  Keep(endBriefing("d1", "done", "api"));
  Keep(endBriefing("d2", "done", "web"));
  d->prepareRollupAhead();
  ASSERT_TRUE(base::Eventually([&] { return engine->calls == 1; }));  // held in the opening
  // These find a worker running, so they leave one flag set however many there are.
  for (int i = 0; i < 3; ++i) d->prepareRollupAhead();
  {
    std::lock_guard lock(d->rollups->mu);
    EXPECT_TRUE(d->rollups->preparing && d->rollups->again);
  }
  // Added while the first pass is held, so the set that pass began with is out of date once the
  // gate opens.
  Keep(endBriefing("d3", "done", "docs"));
  engine->let();
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(d->rollups->mu);
    return !d->rollups->preparing;
  }));
  EXPECT_EQ(Count(" lines made ahead for "), 1u) << "the stale pass ended early, the fresh one summed up";
  EXPECT_THAT(logged(), HasSubstr("rollup: 4 lines made ahead for 3 waiting briefings in "));
  EXPECT_EQ(engine->calls, 5) << "the old opening, then the new one and the three briefings";

  // An engine that only speaks aloud makes nothing.
  d->queue->SetEngine(std::make_shared<voice::Log>(d->logf));
  Keep(endBriefing("d4", "done", "api"));
  d->prepareRollupAhead();
  std::lock_guard lock(d->rollups->mu);
  // Checked straight after the request, without waiting: no worker was started at all.
  EXPECT_FALSE(d->rollups->preparing);
}

}  // namespace
}  // namespace pellora::daemon
