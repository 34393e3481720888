// The rollup on a daemon of its own sandbox: its start with every refusal,
// grouping at twenty, the spoken "what's waiting", the parts of its script
// and what they say when reached, one line queued for the apps that play
// rollups, the end when its listeners leave or a line cannot be spoken, and
// the answer and plan it gives in words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "base/files.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/routing/routing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "json/marshal.h"
#include "voice/engine.h"
#include "voice/queue.h"
#include "voice/unavailable.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

// Turn and session ids are derived from the arguments, so briefings of one project share a
// session: "api" gives "s-api", and an empty project gives "s-". The group ids expected in the
// script tests rest on this. Fields not set here keep their defaults, so a test that needs muted,
// short_, options or an identity name sets it on the returned item before keeping it.
protocol::BacklogItem rollupBriefing(const std::string& id, const std::string& kind, const std::string& project,
                               const std::string& text) {
  protocol::BacklogItem b;
  b.id = id;
  b.turn_id = "t-" + id;
  b.session_id = "s-" + project;
  b.project = project;
  b.text = text;
  b.kind = kind;
  b.ts = base::Time::Now();
  return b;
}

class RollupTest : public speechtest::SandboxDaemon {
 protected:
  // The environment and the fake's directory are put in place before Start, so the daemon never
  // runs without them. The configuration turns summarizing off but still points summarize_command
  // at the fake claude, so a test can tell from the fake's files whether a model call was made.
  void SetUp() override {
    sandbox.Setenv("PATH", sandbox.bin() + ":/usr/bin:/bin");
    sandbox.Setenv("FAKE_CLAUDE_DIR", fake);
    std::filesystem::create_directories(fake);
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off","summarize_command":")" +
          std::string(PELLORA_TESTDATA) + R"(/fakes/claude"})");
    // The engine can be swapped only after Start, which makes the queue. Tests that read the queue
    // or the pending lines count on those lines still being there, so they must not open the gate
    // first.
    d->queue->SetEngine(gate);
  }
  void TearDown() override { gate->let(); }
  // The handle of a line of part 0 of a flow opened for `host`.
  flowLine LineFor(const std::shared_ptr<rollupHost>& host) {
    auto f = d->flows->startFlow("rollup", "What's waiting", host);
    // Tests that build a host directly bypass startRollupWith, so the host is tied to its flow by
    // hand. The host holds the flow weakly, as the calls to flow.lock() show; the returned handle
    // keeps a strong reference.
    host->flow = f;
    flowLine line;
    line.d = d.get();
    line.f = f;
    return line;
  }
  // The client has no connection behind it, so what is sent to it stays in its send queue until
  // OfType reads it. With `rollups` false it still takes flows, which lets a test tell an app that
  // merely listens from one that plays rollups.
  clientRef App(bool rollups = true) {
    auto c = std::make_shared<hubClient>(nullptr);
    c->flows = true;
    c->rollups = rollups;
    c->device = "dev1";
    d->hub->add(c);
    return c;
  }
  // A failed ASSERT returns from this helper alone: the test is marked failed but carries on
  // without the briefing, so later failures may only be consequences of this one.
  void Keep(const protocol::BacklogItem& b) { ASSERT_TRUE(d->backlog->Enqueue(b)); }
  // The JSON frames of `type` queued for an app so far, as sent; the
  // others are taken out too.
  std::vector<std::string> OfType(hubClient& c, const std::string& type) {
    std::vector<std::string> out;
    while (auto f = c.send.TryReceive()) {
      const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json);
      // A frame without a type counts as type "", so it matches only a call that asks for "". A
      // frame that cannot be marshalled is returned as "?" rather than dropped, which keeps the
      // size checks honest.
      if (v && (**v).value("type", "") == type) out.push_back(json::Marshal(**v).value_or("?"));
    }
    return out;
  }
  // The persona feed's entries as "kind: body".
  std::vector<std::string> Feed() {
    std::vector<std::string> out;
    for (const auto& e : d->pelloraFeed->history()) out.push_back(e.kind + ": " + e.body);
    return out;
  }
  // Takes one copy of the log and searches it again from one character past each hit, so
  // overlapping matches count too. It serves where a line must appear exactly once, which a
  // substring matcher cannot show.
  std::size_t Count(const std::string& text) {
    std::string log = logged();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Tests steer the fake command by writing `out` and `exit` here, and read back `count` and
  // `stdin.1`. The initialiser uses the base class's sandbox, which is built before this member.
  std::string fake = sandbox.root() + "/claude";
  std::shared_ptr<speechtest::GateEngine> gate = std::make_shared<speechtest::GateEngine>();
};

// Each case checks all that a refused start leaves behind: one frame to the asker with the reason,
// a log line, a feed note when speech is the cause, and neither a current flow nor an open rollup.
TEST_F(RollupTest, AStartThatFindsNothingToPlayOrNoVoiceOpensNoFlow) {
  struct Case {
    const char* name;
    int waiting;
    std::vector<std::string> ids;
    bool speechFails;
    std::string reason, logLine, note;
  };
  const std::vector<Case> cases = {
      {"nothing waiting", 0, {}, false, "nothing is waiting",
       "rollup: asked for via backlog_play, but nothing is waiting", ""},
      {"the ids asked for are gone", 1, {"gone"}, false, "nothing is waiting",
       "rollup: asked for via backlog_play, but nothing is waiting", ""},
      {"speech failing, three waiting", 3, {}, true, "speech is not working: no voice here",
       "rollup: not started, speech is failing (no voice here); 3 briefings stay waiting",
       "assistant_text: I can't speak right now, so I haven't played your briefings. Three are still waiting, on "
       "screen; they'll keep."},
      {"speech failing, one waiting", 1, {}, true, "speech is not working: no voice here",
       "rollup: not started, speech is failing (no voice here); 1 briefings stay waiting",
       "assistant_text: I can't speak right now, so I haven't played your briefings. One is still waiting, on "
       "screen; they'll keep."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one daemon, so what the previous one left waiting is taken out first.
    // Without this the last case would find 3 + 1 = 4 briefings, and its note would not say "One
    // is still waiting".
    for (const auto& b : d->backlog->Waiting()) (void)d->backlog->PopID(b.id);
    for (int i = 0; i < c.waiting; ++i) Keep(rollupBriefing(c.name + std::to_string(i), "done", "api", "Tests pass."));
    auto unavailable = std::make_shared<voice::Unavailable>();
    unavailable->Reason = "no voice here";
    // The failing engine is never swapped back, so cases that need working speech have to stand
    // before those that set speechFails.
    if (c.speechFails) d->queue->SetEngine(unavailable);
    auto app = App();
    d->startRollupWith(app, "backlog_play", c.ids, false);
    auto nothing = OfType(*app, "nothing_to_play");
    ASSERT_EQ(nothing.size(), 1u);
    EXPECT_EQ(nothing[0], R"({"type":"nothing_to_play","reason":")" + c.reason + "\"}");
    EXPECT_THAT(logged(), HasSubstr(c.logLine));
    if (!c.note.empty()) {
      EXPECT_EQ(Feed().back(), c.note);
    }
    EXPECT_EQ(d->flows->currentFlow(), nullptr);
    EXPECT_EQ(d->openRollup(), nullptr);
    d->hub->remove(app);
  }
}

// Pins the limit from both sides: 19 are told one by one and 20 are grouped. With `rest` set, even
// 25 stay ungrouped, because the person asked for them in full.
TEST_F(RollupTest, TwentyWaitingAreSummedUpButNineteenOrTheRestInFullAreNot) {
  struct Case {
    int waiting;
    bool rest;
    bool grouped;
  };
  auto app = App();
  int flowsOpened = 0;
  for (const Case& c : std::vector<Case>{{19, false, false}, {20, false, true}, {25, true, false}}) {
    SCOPED_TRACE(c.waiting);
    for (const auto& b : d->backlog->Waiting()) (void)d->backlog->PopID(b.id);
    for (int i = 0; i < c.waiting; ++i) {
      Keep(rollupBriefing(base::Sprintf("b%d-%d", c.waiting, i), "done", base::Sprintf("p%d", i % 3), "Tests pass."));
    }
    d->startRollupWith(app, "touch", {}, c.rest);
    auto host = d->openRollup();
    ASSERT_TRUE(host);
    ++flowsOpened;
    // Flow numbers run on within one daemon, so the expected id follows the count of flows opened
    // so far: the third case looks for rollup-3.
    const std::string id = base::Sprintf("rollup-%d", flowsOpened);
    const std::string start = base::Sprintf("rollup: %s for %d briefings via touch: %d waiting: %d finished pieces of work.",
                                            id, c.waiting, c.waiting, c.waiting);
    EXPECT_THAT(logged(), HasSubstr(start + (c.grouped ? " (a big backlog: the quieter ones summed up)\n" : "\n")));
    EXPECT_EQ(host->grouped, c.grouped);
    // The overview is part 0, so the rest begins at part 1. A rollup of given ids has no overview
    // and gets 0 instead.
    EXPECT_EQ(host->restAt, 1);
    EXPECT_EQ(host->order.size(), static_cast<std::size_t>(c.waiting));
    auto parts = d->flowPartsOf(host->flow.lock());
    const auto briefingParts = std::count_if(parts.begin(), parts.end(), [](const flowPart& p) { return p.Kind == "briefing"; });
    EXPECT_EQ(briefingParts, c.grouped ? 0 : c.waiting) << "done briefings are summed up in a big backlog";
    // An open rollup would make the next start carry on with it instead of opening a new one, so
    // each case ends its own.
    d->flows->endFlow(host->flow.lock(), kFlowStopped, "test");
  }
}

TEST_F(RollupTest, AStartWhileOneIsOpenCarriesOnAndIdsPlayEvenMutedOnes) {
  auto app = App();
  auto muted = rollupBriefing("m1", "snag", "web", "The build is red.");
  muted.muted = true;
  Keep(muted);
  // Only a muted briefing waits: it plays, and the log says so.
  d->startRollupWith(app, "", {}, false);
  // An empty `via` is written as "-" in the log.
  EXPECT_THAT(logged(), HasSubstr("rollup: only muted briefings are waiting, 1; asked for via -, so they play"));
  auto first = d->openRollup();
  ASSERT_TRUE(first);
  d->startRollupWith(app, "touch", {}, false);
  EXPECT_THAT(logged(), HasSubstr("rollup: asked again via touch while rollup-1 is playing; carrying on"));
  EXPECT_EQ(d->openRollup(), first);
  EXPECT_TRUE(OfType(*app, "nothing_to_play").empty());

  Keep(rollupBriefing("b1", "done", "api", "Tests pass."));
  // Given ids do not count as asking again: a new host opens although rollup-1 is still playing.
  // b1 is waiting and not muted, yet stays out of the order, because only the ids asked for are
  // played.
  d->startRollupWith(app, "touch", {"m1"}, false);
  auto second = d->openRollup();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first) << "ids open a rollup of their own";
  EXPECT_EQ(second->order, std::vector<std::string>{"m1"});
  EXPECT_EQ(second->full, std::set<std::string>{"m1"});
  EXPECT_EQ(second->restAt, 0);
  auto parts = d->flowPartsOf(second->flow.lock());
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.front().Kind, "briefing") << "no overview for a rollup of given ids";
}

TEST_F(RollupTest, TheScriptNumbersStopsAndGroupsSessionsAcrossReplans) {
  auto b1 = rollupBriefing("b1", "decision", "api", "Should the cache be per user?");
  auto b2 = rollupBriefing("b2", "decision", "web", "Ship the header now?");
  auto b3 = rollupBriefing("b3", "done", "api", "Tests pass.");
  auto b4 = rollupBriefing("b4", "done", "docs", "The guide is written.");
  auto b5 = rollupBriefing("b5", "done", "web", "Layout fixed.");
  for (const auto& b : {b1, b2, b3, b4, b5}) Keep(b);
  auto host = std::make_shared<rollupHost>(*d, nullptr, "test");
  // The second argument asks for the overview. The third is 0 at a fresh start; the replan below
  // passes 1, and its script then opens with a connective, as something has been told before it.
  auto parts = host->script({b1, b2, b3, b4, b5}, true, 0);
  std::vector<std::string> kinds, items;
  std::vector<std::int64_t> stops;
  for (const auto& p : parts) {
    kinds.push_back(p.Kind);
    items.push_back(p.Item);
    stops.push_back(p.Stop);
  }
  EXPECT_THAT(kinds, ElementsAre("overview", "briefing", "briefing", "connective", "briefing", "briefing", "briefing",
                                 "ending"));
  EXPECT_THAT(items, ElementsAre("", "b1", "b2", "", "b3", "b4", "b5", ""));
  EXPECT_THAT(stops, ElementsAre(0, 1, 2, 0, 3, 4, 5, 0));
  // Counted from the five briefings: sessions s-api, s-web and s-docs make three, the two
  // decisions are what "want you", and b3, b4 and b5 are done.
  EXPECT_EQ(parts[0].Say, "Five things, from three sessions. Two want you, and three are done.");
  EXPECT_EQ(parts[3].Say, "And what's done.");
  EXPECT_FALSE(parts[0].Scene.is_null());
  EXPECT_TRUE(parts[1].Scene.is_null()) << "a briefing's scene is made when it is reached";
  // The overview's words are fixed when the script is planned. Briefings and the ending carry a
  // Make instead, which runs when the part is reached, so they can tell the state of that moment;
  // until then the ending's Say is empty.
  EXPECT_TRUE(parts[1].Make && parts[7].Make && !parts[0].Make);
  // A connective belongs to the session of the briefing it introduces, here b3 of api.
  EXPECT_EQ(parts[3].Group, "s-api");
  EXPECT_TRUE(parts[7].Say.empty());

  // There is one group per session, in order of first appearance, and its `part` is the first that
  // belongs to it. So api points at part 1 (b1) although b3 at part 4 is api's too, and docs
  // points at part 5 (b4).
  auto groups = host->groups(parts);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].id, "s-api");
  EXPECT_EQ(groups[0].label, "api");
  EXPECT_EQ(groups[0].part, 1);
  EXPECT_EQ(groups[1].id, "s-web");
  EXPECT_EQ(groups[1].part, 2);
  EXPECT_EQ(groups[2].id, "s-docs");
  EXPECT_EQ(groups[2].part, 5);

  // A replan continues the count, and without the opening has no overview.
  auto again = host->script({b3}, false, 1);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].Kind, "connective");
  // The host keeps the stop count between scripts. The first script used stops 1 to 5, so b3,
  // which was stop 3 there, becomes stop 6 here; connectives and endings take no number.
  EXPECT_EQ(again[1].Stop, 6);
  EXPECT_EQ(again[2].Kind, "ending");
}

TEST_F(RollupTest, AGroupedScriptTellsTheFullOnesFirstAndSumsTheQuietUp) {
  std::vector<protocol::BacklogItem> all = {
      rollupBriefing("s1", "snag", "api", "The cache test fails."), rollupBriefing("p1", "progress", "api", "Half the tests."),
      rollupBriefing("d1", "done", "api", "Tests pass."), rollupBriefing("d2", "done", "web", "Layout fixed."),
      rollupBriefing("p2", "progress", "web", "Header started.")};
  for (const auto& b : all) Keep(b);
  auto host = std::make_shared<rollupHost>(*d, nullptr, "test");
  host->grouped = true;
  // Both fields steer the script, so they are set before it is called: `grouped` lets quiet kinds
  // be summed up, and `full` names the ones told in full all the same.
  host->full = {"p1", "d2"};
  auto parts = host->script(all, false, 0);
  std::vector<std::string> kinds, items;
  for (const auto& p : parts) {
    kinds.push_back(p.Kind);
    items.push_back(p.Item);
  }
  // p1 and d2 in full first; then the snag told, introduced as it follows
  // what was done, and the quiet rest in one group per project.
  EXPECT_THAT(kinds, ElementsAre("briefing", "connective", "briefing", "connective", "briefing", "group", "group",
                                 "ending"));
  EXPECT_THAT(items, ElementsAre("p1", "", "d2", "", "s1", "", "", ""));
  EXPECT_EQ(parts[3].Say, "Next, the snag.");
  // Stops count what is told, not parts: p1 is 1, d2 is 2, and the snag at part 4 is 3 because the
  // connectives between them take none. Each group line then counts as one stop, however many
  // briefings it covers.
  EXPECT_EQ(parts[4].Stop, 3);
  EXPECT_EQ(parts[5].Stop, 4);
  EXPECT_EQ(parts[6].Stop, 5);
  EXPECT_EQ(parts[5].Group, "s-api");
  EXPECT_EQ(parts[6].Group, "s-web");
  EXPECT_TRUE(host->summed.empty()) << "summed up only once the group line is queued";
  // The group's speaker marks its briefings summed up as it queues the line.
  flowLine line = LineFor(host);
  // The api group covers d1 alone, since p1 was told in full and the snag s1 has a part of its
  // own. p2 belongs to the web group, whose line is not spoken here, so it is not marked.
  auto ids = parts[5].Speak(parts[5].Say, parts[5].Scene, line);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(host->summed, (std::set<std::string>{"d1"}));
}

TEST_F(RollupTest, ABriefingIsToldFromItsLatestRecordOrPassedOverWhenGone) {
  auto shortOne = rollupBriefing("b1", "done", "api", "The checkout tests pass again after the refactor.");
  shortOne.short_ = "Tests pass.";
  Keep(shortOne);
  auto gone = rollupBriefing("b2", "done", "web", "Layout fixed.");
  auto host = std::make_shared<rollupHost>(*d, nullptr, "test");
  // b2 is known to the host but was never put in the backlog, as if it had been dealt with after
  // planning. b1 is the reverse: it is only in the backlog, and makeBriefing fills in the host's
  // copy.
  host->items["b2"] = gone;
  auto [line, scene] = host->makeBriefing("b1");
  // The opener comes from the project name, capitalised, and the short form is told in place of
  // the longer text.
  EXPECT_EQ(line, "Api here. Tests pass.");
  EXPECT_EQ(host->items["b1"].short_, "Tests pass.");

  auto [none, noScene] = host->makeBriefing("b2");
  EXPECT_EQ(none, "");
  EXPECT_TRUE(noScene.is_null());
  EXPECT_THAT(logged(), HasSubstr("rollup: b2 is no longer waiting, so it is not said"));
  // Heard earlier in this rollup and tapped again: told again.
  host->heard.insert("b2");
  // For a briefing in `heard`, being gone from the backlog is no reason to pass it over: the
  // host's own copy in `items` is told.
  EXPECT_EQ(host->makeBriefing("b2").first, "Web here. Layout fixed.");
}

TEST_F(RollupTest, ALineGoesOnlyToRollupPlayersAheadOfOtherSpeechAndIsDroppedWhenRefused) {
  auto host = std::make_shared<rollupHost>(*d, nullptr, "test");
  auto b = rollupBriefing("b1", "done", "", "Tests pass.");
  b.identity.name = "";
  b.needs_input = true;
  host->items["b1"] = b;
  // The wait logged for the first line is measured from `started`, which has to be set by hand as
  // this host was not opened by a normal start.
  host->started = base::SteadyNow();
  flowLine line = LineFor(host);
  // Spoken with its opener, shown without it; a blank label queues as "briefing".
  auto ids = host->speakBriefing("b1", "Tests pass.", nullptr, line);
  ASSERT_EQ(ids.size(), 1u);
  {
    // `rollupsOnly` and `pending` are both guarded by d->mu. The lock lives in a block of its own
    // so that it is released before the next line is spoken.
    std::lock_guard lock(d->mu);
    EXPECT_TRUE(d->rollupsOnly.at(ids[0]));
    const protocol::Speaking& ev = d->pending.at(ids[0]);
    EXPECT_EQ(ev.text, "Tests pass.");
    EXPECT_EQ(ev.session_id, "s-");
    EXPECT_EQ(ev.turn_id, "t-b1");
    EXPECT_TRUE(ev.needs_input);
  }
  EXPECT_THAT(logged(), HasSubstr("rollup: no speech ready for b1, synthesising now"));
  EXPECT_EQ(Count("rollup: first line queued "), 1u);
  EXPECT_THAT(logged(), HasSubstr(" after it was asked for, speech to be made now: \"Tests pass.\""));

  auto named = rollupBriefing("b2", "done", "api", "Layout fixed.");
  host->items["b2"] = named;
  // Queued before the line for b2, so b2 can come out ahead only by overtaking it, not by arriving
  // first.
  const std::string ordinary = d->sayPart("An ordinary line.", "pellora", d->pelloraIdentity(), false, nullptr,
                                          nullptr, false, nullptr);
  ids = host->speakBriefing("b2", "Api here. Layout fixed.", nullptr, line);
  ASSERT_EQ(ids.size(), 1u);
  // Remove is used here only to walk the queue: its predicate notes each id and returns false, so
  // nothing is taken out.
  std::vector<std::string> order;
  (void)d->queue->Remove([&](const voice::Item& item) {
    order.push_back(item.ID);
    return false;
  });
  const auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at(ids[0]), at(ordinary)) << "a rollup line goes ahead of ordinary speech";
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->pending.at(ids[0]).text, "Layout fixed.");
  }
  EXPECT_EQ(Count("rollup: first line queued "), 1u) << "only the first line of a rollup is timed";

  // A line made ahead is found under its voice and exact text.
  {
    std::lock_guard lock(d->rollups->mu);
    // The key must be built as the speaker builds it: the persona's voice, or the fallback voice
    // when that is empty, together with the exact text. Another voice or wording would miss the
    // entry.
    d->rollups->ahead[preparedKey(d->pelloraIdentity().voice.empty() ? d->pelloraVoiceFallback()
                                                                      : d->pelloraIdentity().voice,
                                  "All done.")] = preparedLine{{1, 2, 3}, "audio/wav"};
  }
  auto ahead = host->speakPellora(true, "All done.", nullptr, line);
  ASSERT_EQ(ahead.size(), 1u);
  EXPECT_EQ(Feed().back(), "assistant_text: All done.");
  EXPECT_TRUE(host->speakPellora(true, "  ", nullptr, line).empty());

  gate->let();
  d->queue->Stop();
  // Once the queue is stopped the line is refused, and speakPellora must leave no trace of it: no
  // id returned, no feed entry and no pending record.
  EXPECT_TRUE(host->speakPellora(true, "Never queued.", nullptr, line).empty());
  EXPECT_THAT(logged(), HasSubstr("rollup: queueing speech: voice queue is closed"));
  EXPECT_NE(Feed().back(), "assistant_text: Never queued.") << "nothing recorded for a line not queued";
  std::lock_guard lock(d->mu);
  // No id came back for the refused line, so the whole map is searched by text.
  for (const auto& [id, ev] : d->pending) EXPECT_NE(ev.text, "Never queued.");
}

TEST_F(RollupTest, TheEndingTellsWhatWaitsAtThatMomentAndTheThingsToLearn) {
  for (const auto& b : {rollupBriefing("b1", "decision", "api", "Per user?"), rollupBriefing("b2", "done", "api", "Tests pass."),
                        rollupBriefing("b3", "done", "web", "Layout fixed."), rollupBriefing("b4", "done", "docs", "Written.")}) {
    Keep(b);
  }
  auto host = std::make_shared<rollupHost>(*d, nullptr, "test");
  // The offer to hear the rest in full belongs to a grouped rollup, in which summed-up briefings
  // are still waiting at the end.
  host->grouped = true;
  (void)LineFor(host);
  (void)d->learnTool("oai-1", "note_gap", R"({"words":"set a timer","ability":"set a timer"})");
  (void)d->learnTool("oai-1", "note_gap", R"({"words":"order lunch","ability":"order food"})");
  auto [said, scene] = host->makeEnding();
  EXPECT_THAT(said, EndsWith(" Say catch me up on the rest to hear them in full. And two things to learn, whenever "
                             "you like."));
  EXPECT_FALSE(scene.is_null());
  EXPECT_THAT(logged(), HasSubstr("rollup: rollup-1 ends with 4 still waiting: "));

  for (const auto& b : d->backlog->Waiting()) (void)d->backlog->PopID(b.id);
  (void)d->learnTool("oai-1", "forget_gap", "");
  // The same host makes its ending a second time, which shows that the counts are read afresh. The
  // first time 4 briefings wait and 2 gaps are noted; now nothing waits and 1 gap is left, so the
  // offer and the scene go while the reminder stays.
  auto [last, none] = host->makeEnding();
  EXPECT_THAT(last, EndsWith(" And one thing to learn, whenever you like."));
  EXPECT_THAT(last, Not(HasSubstr("catch me up"))) << "nothing is left to catch up on";
  EXPECT_TRUE(none.is_null());
}

TEST_F(RollupTest, WhatsWaitingIsTakenOnlyWithARollupPlayerAndSaysNothingWhenNothingIs) {
  auto other = App(false);
  auto [r, handled] = d->rollupUtterance(base::Context::Background(), "What's waiting?", other);
  EXPECT_FALSE(handled) << "no app that plays rollups";
  auto app = App();
  // These begin like the command but go on to name a topic, so they are left for other handling.
  for (const char* text : {"catch me up on the payments work", "what is going on with the api"}) {
    EXPECT_FALSE(d->rollupUtterance(base::Context::Background(), text, app).second) << text;
  }
  std::tie(r, handled) = d->rollupUtterance(base::Context::Background(), "Pellora, what's waiting?", app);
  EXPECT_TRUE(handled);
  EXPECT_EQ(r.Spoken, "Nothing's waiting.");
  // The match is exact, so it also shows that the utterances turned down above put nothing in the
  // feed.
  EXPECT_THAT(Feed(), ElementsAre("user_text: Pellora, what's waiting?", "assistant_text: Nothing's waiting."));
  EXPECT_THAT(logged(), HasSubstr("rollup: asked what's waiting, and nothing is"));

  Keep(rollupBriefing("b1", "done", "api", "Tests pass."));
  for (const char* text : {"please catch me up", "catch me up please"}) {
    SCOPED_TRACE(text);
    std::tie(r, handled) = d->rollupUtterance(base::Context::Background(), text, app);
    EXPECT_TRUE(handled);
    // The utterance is handled, yet there is no reply to speak: the rollup's own lines are the
    // answer.
    EXPECT_EQ(r.Spoken, "");
    auto host = d->openRollup();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->asker, app);
    EXPECT_EQ(host->via, "voice");
    d->flows->endFlow(host->flow.lock(), kFlowStopped, "test");
  }
  // Asked from an app that does not play rollups: no asker.
  std::tie(r, handled) = d->rollupUtterance(base::Context::Background(), "brief me", other);
  ASSERT_TRUE(handled);
  ASSERT_TRUE(d->openRollup());
  EXPECT_EQ(d->openRollup()->asker, nullptr);
}

TEST_F(RollupTest, TheRollupStopsWhenItsAskerOrItsLastListenerLeaves) {
  Keep(rollupBriefing("b1", "done", "api", "Tests pass."));
  auto asker = App();
  auto other = App();
  d->startRollupWith(asker, "touch", {}, false);
  auto host = d->openRollup();
  ASSERT_TRUE(host);
  d->rollupClientLeft();
  EXPECT_EQ(d->openRollup(), host) << "its asker is still there";
  // The app has to leave the hub before rollupClientLeft is called, as that call looks at who is
  // still there. `other` stays connected, but a rollup with an asker ends when that asker goes.
  d->hub->remove(asker);
  d->rollupClientLeft();
  EXPECT_EQ(d->openRollup(), nullptr);
  EXPECT_TRUE(host->audienceLeft);
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-1 stopped: nobody is left to hear it"));

  // With no asker it goes on while some app takes flows.
  d->startRollupWith(nullptr, "voice", {}, false);
  host = d->openRollup();
  ASSERT_TRUE(host);
  d->rollupClientLeft();
  EXPECT_EQ(d->openRollup(), host);
  d->hub->remove(other);
  d->rollupClientLeft();
  EXPECT_EQ(d->openRollup(), nullptr);
  EXPECT_TRUE(host->audienceLeft);
}

TEST_F(RollupTest, ClearingTheBriefingsStopsTheRollupAndTheNextStartFindsNothing) {
  Keep(rollupBriefing("b1", "done", "api", "Tests pass."));
  auto app = App();
  d->startRollupWith(app, "touch", {}, false);
  ASSERT_TRUE(d->openRollup());
  // The rollup is stopped within this call, and the second argument ends up in the logged reason
  // as "by voice".
  auto [cleared, needYou] = d->clearBriefings({}, "voice");
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(d->openRollup(), nullptr);
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-1 stopped: the briefings were cleared, by voice"));
  (void)OfType(*app, "");
  d->startRollupWith(app, "touch", {}, false);
  EXPECT_EQ(OfType(*app, "nothing_to_play"), std::vector<std::string>{R"({"type":"nothing_to_play","reason":"nothing is waiting"})"});
}

TEST_F(RollupTest, ALineThatCannotBeSpokenStopsTheRollupWithANoteInTheFeed) {
  Keep(rollupBriefing("b1", "done", "api", "Tests pass."));
  Keep(rollupBriefing("b2", "done", "web", "Layout fixed."));
  auto asker = App();
  d->startRollupWith(asker, "touch", {}, false);
  auto host = d->openRollup();
  ASSERT_TRUE(host);
  std::string uid;
  {
    // startRollupWith does not return the id of the queued line, so it is looked up by its flow
    // under flows->mu. The lock is dropped before the failure is reported.
    std::lock_guard lock(d->flows->mu);
    for (const auto& [id, u] : d->flows->utter) {
      if (u->f == host->flow.lock()) uid = id;
    }
  }
  ASSERT_FALSE(uid.empty()) << "the overview was queued";
  d->rollupLineFailed("u-unknown", "boom");
  EXPECT_EQ(d->openRollup(), host) << "a line of no flow changes nothing";
  (void)OfType(*asker, "");
  d->rollupLineFailed(uid, "the engine broke");
  EXPECT_EQ(d->openRollup(), nullptr);
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-1 stopped: a line could not be made into speech: the engine broke"));
  EXPECT_EQ(Feed().back(),
            "assistant_text: My voice stopped working, so I stopped the briefings. Two are still waiting; they'll keep.");
  auto nothing = OfType(*asker, "nothing_to_play");
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0], R"({"type":"nothing_to_play","reason":"speech is not working: the engine broke"})");
  // A failed line uses up no briefing: both still wait, which is what "Two" in the note counts.
  EXPECT_EQ(d->backlog->Waiting().size(), 2u);
}

TEST_F(RollupTest, ThePlanIsDescribedInOrderWithStatesAndAnswers) {
  auto host = std::make_shared<rollupHost>(*d, nullptr, "test");
  auto b1 = rollupBriefing("b1", "question", "api", "Should the cache be per user or global?");
  b1.options = {{"a", "Per user", "", "per user"}, {"b", "Global", "", "global"}};
  // The text is only "x", so the description can come from nowhere but the gist, which is shown
  // trimmed.
  auto b2 = rollupBriefing("b2", "progress", "web", "x");
  b2.gist = "  Header layout fixed on small screens ";
  // Three rules meet here: an unknown kind is described as a progress, the identity's name goes
  // before the project, and a text of thirteen words is cut after the twelfth with "..." added.
  auto b3 = rollupBriefing("b3", "chore", "docs", "one two three four five six seven eight nine ten eleven twelve thirteen");
  b3.identity.name = "scribe";
  auto b4 = rollupBriefing("b4", "done", "api", "Tests pass.");
  auto b5 = rollupBriefing("b5", "done", "web", "Layout fixed.");
  host->order = {"b1", "b2", "b3", "b4", "b5"};
  for (const auto& b : {b1, b2, b3, b4, b5}) host->items[b.id] = b;
  host->heard = {"b1", "b4"};
  // b4 is in `heard` as well and is described as heard, so that state outranks "left for later";
  // b3 is in `later` alone.
  host->later = {"b4", "b3"};
  host->summed = {"b5"};
  EXPECT_EQ(host->describe(),
            "The briefings in it, in the order planned:\n"
            "- [b1] api, a question: Should the cache be per user or global? (heard)\n"
            "  It asks; its answers: [a] Per user; [b] Global\n"
            "- [b2] web, a progress: Header layout fixed on small screens (waiting)\n"
            "- [b3] scribe, a progress: one two three four five six seven eight nine ten eleven twelve... (left for "
            "later)\n"
            "- [b4] api, a done: Tests pass. (heard)\n"
            "- [b5] web, a done: Layout fixed. (summed up with its session's others, still waiting)\n");
  EXPECT_EQ(std::make_shared<rollupHost>(*d, nullptr, "")->describe(), "The briefings in it, in the order planned:\n");
}

TEST_F(RollupTest, AQuestionIsAnsweredOnlyFromTheBriefingsTold) {
  auto host = std::make_shared<rollupHost>(*d, nullptr, "test");
  auto b1 = rollupBriefing("b1", "snag", "api", "The cache test fails on a cold start.");
  host->items["b1"] = b1;
  flowPart overview;
  overview.Kind = "overview";
  flowPart told;
  told.Kind = "briefing";
  told.Item = "b1";
  flowPart unknown;
  unknown.Item = "nope";
  flowQuestion q;
  const auto ctx = base::Context::Background();

  // Nothing told yet, or an empty question: the fixed line, no model call.
  q.Text = "what was the snag?";
  // Neither part yields anything to answer from: the overview has no item, and "nope" is not among
  // the host's items.
  auto [early, st] = host->answer(ctx, q, {overview, unknown});
  EXPECT_EQ(early.Say, "I can only tell you what the briefings said. Tap one to hear it again.");
  // The fixed line counts as a successful answer, not an error.
  EXPECT_TRUE(st);
  q.Text = " \t ";
  EXPECT_EQ(host->answer(ctx, q, {overview, told}).first.Say, early.Say);
  EXPECT_FALSE(std::filesystem::exists(fake + "/count")) << "no model call";

  config::testing::Sandbox::Write(fake + "/out", "\n\nA cold start breaks the cache test.\n\n");
  q.Text = "  what  was the snag? ";
  // `told` is passed twice and its text stands twice in the prompt, so parts are not merged by
  // briefing. The question is quoted with its spaces as typed, while the reply loses the blank
  // lines around it.
  auto [said, ok] = host->answer(ctx, q, {overview, told, told});
  EXPECT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(said.Say, "A cold start breaks the cache test.");
  EXPECT_TRUE(said.Scene.is_null());
  EXPECT_EQ(base::ReadFile(fake + "/stdin.1").value_or(""),
            "These are briefings from coding sessions that were just played to the person:\n\n"
            "api said: The cache test fails on a cold start.\n\n"
            "api said: The cache test fails on a cold start.\n\n"
            "They asked: \"  what  was the snag? \"\n\n"
            "Answer in at most two short spoken sentences, using only what the briefings say. If they do not say, "
            "say so plainly. Reply with the answer only.");

  // When the command fails, the caller gets both the error and a line to say, so the person still
  // hears a reply.
  config::testing::Sandbox::Write(fake + "/exit", "1");
  auto [failed, err] = host->answer(ctx, q, {told});
  EXPECT_EQ(failed.Say, "I couldn't work that out just now.");
  EXPECT_FALSE(err);
}

TEST_F(RollupTest, TheWaitingAreRankedAndTheMutedAddedAfterTheGiven) {
  auto decision = rollupBriefing("b1", "decision", "api", "Per user?");
  auto done = rollupBriefing("b2", "done", "api", "Tests pass.");
  auto muted = rollupBriefing("b3", "snag", "web", "Red build.");
  muted.muted = true;
  // The decision is kept last, so its coming first below is due to ranking and not to the order of
  // arrival.
  for (const auto& b : {done, muted, decision}) Keep(b);
  std::vector<std::string> ranked;
  for (const auto& b : d->rankedWaitingAll()) ranked.push_back(b.id);
  EXPECT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked.front(), "b1") << "a decision comes first";
  std::vector<std::string> with;
  // Muted ones are added behind the given briefings. The second call passes the muted one itself
  // and gets it back once, so one already in the list is not added again.
  for (const auto& b : d->withMuted({done})) with.push_back(b.id);
  EXPECT_THAT(with, ElementsAre("b2", "b3"));
  with.clear();
  for (const auto& b : d->withMuted({muted})) with.push_back(b.id);
  EXPECT_THAT(with, ElementsAre("b3"));
  EXPECT_TRUE(d->waitingItem("b2").second);
  EXPECT_FALSE(d->waitingItem("b9").second);
}

}  // namespace
}  // namespace pellora::daemon
