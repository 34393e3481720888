// Steering the rollup on a daemon of its own sandbox: the briefings a
// spoken phrase names, the steering commands' patterns, skip, only, more
// and enough with their replies and the parts they plan, and the phone's
// actions and the plan's intents that run them. The rollup is played by an
// app whose playback reports the tests send, so the listener's place is
// exactly where a case puts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backlog/store.h"
#include "base/eventually_testing.h"
#include "base/format.h"
#include "base/strings.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_steer.h"
#include "daemon/routing/routing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// The session id is built from the name, or from the project when no name is given, so briefings
// sharing a name share a session. In KeepFive, s1 and p1 both get "s-quorvane", while s2, which
// has no name of its own, gets "s-docs". That is what lets one spoken name pick out several
// briefings.
protocol::BacklogItem steerBriefing(const std::string& id, const std::string& kind, const std::string& project,
                                    const std::string& text, const std::string& name = "") {
  protocol::BacklogItem b;
  b.id = id;
  b.turn_id = "t-" + id;
  b.session_id = "s-" + (name.empty() ? project : name);
  b.project = project;
  b.identity.name = name.empty() ? project : name;
  b.text = text;
  b.kind = kind;
  b.ts = base::Time::Now();
  return b;
}

// Each reading pairs a steering verb with the words left once the pattern is cut out; a phrase
// that steers nothing gives an empty list. The order of trying shows in "skip the rest", which
// reads as enough with no phrase and not as a skip of "the rest". The cut can take words from both
// ends: "drop all of the quorvane ones" leaves just "quorvane".
TEST(SteerWordsTest, ThePatternsAreTriedInOrderAndCutOutThePhrase) {
  using Readings = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* plain;
    Readings want;
  };
  const Case cases[] = {
      {"that's enough", {{"enough", ""}}},
      {"that'll do for now", {{"enough", ""}}},
      {"skip the rest", {{"enough", ""}}},
      {"leave the rest", {{"enough", ""}}},
      {"save the rest for later", {{"enough", ""}}},
      {"tell me more", {{"more", ""}}},
      {"more on that", {{"more", ""}}},
      {"the full version", {{"more", ""}}},
      {"play it in full", {{"more", ""}}},
      {"the whole thing", {{"more", ""}}},
      {"just play the snags", {{"only", "snags"}}},
      {"play only the snags", {{"only", "snags"}}},
      {"just quorvane", {{"only", "quorvane"}}},
      {"skip the snags", {{"skip", "snags"}}},
      {"drop all of the quorvane ones", {{"skip", "quorvane"}}},
      {"skip this", {{"skip", "this"}}},
      {"just that", {{"only", "that"}}},
      {"what went wrong", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(steerReadings(c.plain), c.want) << c.plain;
}

// An empty result means there is no single description, either because nothing is left or because
// the kinds differ, so a caller has to cope with the empty string. One briefing takes no number
// and more take a spelled one, as in "the three snags". A kind without wording of its own, here
// "chore", is described as a progress note.
TEST(SteerWordsTest, OneKindIsDescribedWithItsCountAndMixedKindsNotAtAll) {
  const auto snag = steerBriefing("s1", "snag", "api", "x");
  const auto odd = steerBriefing("c1", "chore", "api", "x");
  const auto done = steerBriefing("f1", "done", "api", "x");
  EXPECT_EQ(restWords({}), "");
  EXPECT_EQ(restWords({snag}), "the snag");
  EXPECT_EQ(restWords({snag, snag, snag}), "the three snags");
  EXPECT_EQ(restWords({done}), "the finished piece of work");
  EXPECT_EQ(restWords({odd}), "the progress note");
  EXPECT_EQ(restWords({snag, done}), "");
}

// The search goes back from the listener's place to the nearest part that carries an item. With
// items at 1 and 3, place 2 gives b1 and place 3 gives b3. Place -1, before anything has begun,
// finds nothing, and a place past the end is brought back to the last part instead of reading
// beyond the vector.
TEST(SteerWordsTest, MoreMeansTheLastBriefingAtOrBeforeThePlace) {
  std::vector<flowPart> parts(4);
  parts[1].Item = "b1";
  parts[3].Item = "b3";
  EXPECT_EQ(moreTarget(-1, parts), "");
  EXPECT_EQ(moreTarget(0, parts), "");
  EXPECT_EQ(moreTarget(2, parts), "b1");
  EXPECT_EQ(moreTarget(3, parts), "b3");
  EXPECT_EQ(moreTarget(9, parts), "b3") << "past the parts: from the last";
  EXPECT_EQ(moreTarget(2, {}), "");
}

class SteerTest : public speechtest::SandboxDaemon {
 protected:
  // The client has to claim both flows and rollups and be in the hub before Open starts a rollup
  // for it. The engine is swapped before anything is kept or spoken, so the tests' own playback
  // reports decide where the listener is.
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    d->queue->SetEngine(gate);
    app = std::make_shared<hubClient>(nullptr);
    app->flows = app->rollups = true;
    app->device = "dev1";
    d->hub->add(app);
  }
  // TearDown runs before the fixture's members and base are destroyed, so the gate is let go while
  // the daemon is still there.
  void TearDown() override { gate->let(); }

  // A decision, two snags (one from quorvane), quorvane's progress note and
  // a finished piece of work: parts 0 overview, 1 d1, 2 connective, 3 s1,
  // 4 s2, 5 connective, 6 p1, 7 connective, 8 f1, 9 ending.
  void KeepFive() {
    for (const auto& b :
         {steerBriefing("d1", "decision", "api", "Should the cache be per user or global for now?"),
          steerBriefing("s1", "snag", "web", "The build is red on the main branch today.", "quorvane"),
          steerBriefing("s2", "snag", "docs", "The link checker fails on two pages."),
          steerBriefing("p1", "progress", "web", "Half of the tests are ported to the new runner.", "quorvane"),
          steerBriefing("f1", "done", "site", "The layout is fixed on small screens.")}) {
      Keep(b);
    }
  }
  // A failed ASSERT in this helper returns from the helper alone; the calling test carries on with
  // the briefing absent.
  void Keep(const protocol::BacklogItem& b) { ASSERT_TRUE(d->backlog->Enqueue(b)); }
  // EXPECT is used because the ASSERT macros need a function returning void. The host may
  // therefore come back null, and callers assert on it before they touch its flow.
  std::shared_ptr<rollupHost> Open() {
    d->startRollupWith(app, "touch", {}, false);
    auto host = d->openRollup();
    EXPECT_TRUE(host);
    return host;
  }
  // The speech id of part `part`'s line in the flow's generation, once queued.
  std::string LineOf(const flowRef& f, std::int64_t part) {
    std::string uid;
    // The line is queued by the daemon in its own time, hence the polling, with the mutex taken
    // afresh on each try so the daemon can get in between. Matching on the flow's current
    // generation matters after a steer: the new plan reuses part numbers, and an earlier line for
    // part 2 must not be taken for the new part 2. On a timeout the test is marked failed and an
    // empty id is returned.
    EXPECT_TRUE(base::Eventually([&] {
      std::lock_guard lock(d->flows->mu);
      for (const auto& [id, u] : d->flows->utter) {
        if (u->f == f && u->gen == f->gen && u->part == part && !u->cancelled) uid = id;
      }
      return !uid.empty();
    })) << "part " << part << " was never queued";
    return uid;
  }
  // The app reports each part not yet begun up to `part` begun, and `part`
  // heard to `word`.
  void Reach(const flowRef& f, std::int64_t part, int word = 0) {
    // With the frontier at 1, reaching part 3 reports parts 2 and 3. When the part is already at
    // or behind the frontier, the minimum makes the loop report that one part again, which is how
    // the new part 2 is begun after a replan at place 2. The block ends before the loop because
    // LineOf locks the same mutex.
    std::int64_t from = 0;
    {
      std::lock_guard lock(d->flows->mu);
      from = std::min(f->frontier + 1, part);
    }
    for (std::int64_t p = from; p <= part; ++p) {
      protocol::Playback report;
      report.audio_id = "a" + LineOf(f, p);
      report.state = "playing";
      // Just the target part gets the word; the ones passed on the way are reported at word 0,
      // merely begun. Word 0 on the target leaves the listener at a part boundary, and a higher
      // word puts them inside the part.
      report.word = p == part ? word : 0;
      d->handlePlayback(app, report);
    }
  }
  // The parts from `from` on, as "kind item" or "kind: said".
  std::vector<std::string> PartsFrom(const flowRef& f, std::size_t from) {
    std::vector<std::string> out;
    const auto parts = d->flowPartsOf(f);
    for (std::size_t i = from; i < parts.size(); ++i) {
      const flowPart& p = parts[i];
      // Steer lines are shown with their text because the wording is what the cases check. Other
      // parts show their kind and, if they have one, their item, for example "briefing s2" or
      // plain "connective".
      out.push_back(p.Kind == "steer" ? "steer: " + p.Say : p.Kind + (p.Item.empty() ? "" : " " + p.Item));
    }
    return out;
  }
  // Entries keep the order of the feed's history, so back() is the latest thing said or heard.
  std::vector<std::string> Feed() {
    std::vector<std::string> out;
    for (const auto& e : d->pelloraFeed->history()) out.push_back(e.kind + ": " + e.body);
    return out;
  }
  // The initializer runs before SetUp, so the queue is handed this same engine and TearDown can
  // let it go later.
  std::shared_ptr<speechtest::GateEngine> gate = std::make_shared<speechtest::GateEngine>();
  std::shared_ptr<hubClient> app;
};

TEST_F(SteerTest, APhraseNamesATierOrASessionByItsNameOrProject) {
  // No flow is started here. The host is filled in by hand, as targets works from its order, its
  // items and what has been heard.
  auto host = std::make_shared<rollupHost>(*d, nullptr, "test");
  const std::vector<protocol::BacklogItem> all = {
      steerBriefing("d1", "decision", "api", "x"),
      steerBriefing("q1", "question", "api", "x"),
      steerBriefing("s1", "snag", "web", "x", "Quorvane"),
      steerBriefing("s2", "snag", "docs", "x"),
      steerBriefing("h1", "snag", "docs", "x"),
      steerBriefing("c1", "chore", "sorrelby", "x"),
      steerBriefing("f1", "done", "quorvane-app", "x", "Quorvane-2"),
      steerBriefing("a1", "done", "abc", "x"),
      steerBriefing("o1", "done", "ones-api", "x", "builder"),
      steerBriefing("r1", "done", "restapi", "x", "qxtool"),
  };
  for (const auto& b : all) {
    host->order.push_back(b.id);
    host->items[b.id] = b;
  }
  // The two sets are treated differently. h1 is a snag from the same session as s2 but appears in
  // no expected list, since heard briefings drop out; s2 has been put off and is still found, so a
  // listener can ask for it again.
  host->heard = {"h1"};
  host->later = {"s2"};
  struct Case {
    const char* phrase;
    std::vector<std::string> ids;
    const char* label;
    bool ok;
  };
  // Names match by their beginning, whatever the case: "quo" is enough for Quorvane, while the two
  // letters "qx" do not reach qxtool. A phrase may also run on past a name, as "sorrelby app"
  // does, but "abc app" does not reach the short abc. Filler words are dropped unless nothing
  // would remain, so "the ones" finds ones-api. "the rest" is refused although restapi begins with
  // it. The label comes from the first match, so "quo" gives s1's Quorvane even though f1 is
  // Quorvane-2.
  const Case cases[] = {
      {"the snags", {"s1", "s2"}, "the snags", true},
      {"All the snags", {"s1", "s2"}, "the snags", true},
      {"the snag ones", {"s1", "s2"}, "the snags", true},
      {"snag stuff", {"s1", "s2"}, "the snags", true},
      {"the  the snags", {"s1", "s2"}, "the snags", true},
      {"  errors ", {"s1", "s2"}, "the snags", true},
      {"urgent", {"d1", "q1", "s1", "s2"}, "the decisions, questions and snags", true},
      {"questions and decisions", {"d1", "q1"}, "the decisions and questions", true},
      {"news", {"c1"}, "the progress notes", true},
      {"quiet", {"c1", "f1", "a1", "o1", "r1"}, "the progress notes and finished pieces of work", true},
      {"what went wrong", {"s1", "s2"}, "the snags", true},
      {"finished work", {"f1", "a1", "o1", "r1"}, "the finished pieces of work", true},
      {"this", {}, "", false},
      {"that", {}, "", false},
      {"it", {}, "", false},
      {"the rest", {}, "", false},
      {"", {}, "", false},
      {"qx", {}, "", false},
      {"quo", {"s1", "f1"}, "Quorvane", true},
      {"all of the quorvane ones", {"s1", "f1"}, "Quorvane", true},
      {"quorvane 2", {"s1", "f1"}, "Quorvane", true},
      {"sorrelby app", {"c1"}, "sorrelby", true},
      {"abc app", {}, "", false},
      {"the ones", {"o1"}, "ones-api", true},
      {"error", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    auto [ids, label, ok] = host->targets(c.phrase);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(ok, c.ok);
  }
  // A tier with nothing unheard left is still a target, with no briefings.
  host->heard = {"d1", "q1"};
  EXPECT_EQ(host->targets("ones that need me"),
            std::make_tuple(std::vector<std::string>{}, std::string("the decisions and questions"), true));
  // Where both start with the spoken name, the project is the label.
  host->order = {"f1"};
  EXPECT_EQ(std::get<1>(host->targets("quorvane")), "quorvane-app");
}

TEST_F(SteerTest, SkipAndOnlySpeakAnAcknowledgementOnlyForAVoiceCommandAtAPartBoundary) {
  KeepFive();
  // Part and word give the listener's place when the command comes, and cut is the first part that
  // differs afterwards. At word 0 the current part is itself replaced, so cut equals part. In the
  // middle of a briefing it depends on the command: a skip of that briefing cuts at once (3 stays
  // 3), while an "only" that includes it lets it finish and cuts after it (3 becomes 4).
  struct Case {
    const char* what;
    std::int64_t part;
    int word;
    std::string said;   // by voice; empty: the phone's "only" of s1 via touch
    std::string reply;
    std::size_t cut;
    std::vector<std::string> parts;  // from the cut on
    std::vector<std::string> later;
  };
  // A skip puts off the briefings it names that are still to be told, so in the second case s1 and
  // s2, already passed, are absent from the later list. An "only" puts off whatever it does not
  // name, and that includes d1 although its part has begun. The order of the cases matters too:
  // the log checks after the loop use rollup-1, rollup-5 and rollup-7, the first, fifth and
  // seventh cases, so a case added in front shifts those ids.
  const std::vector<Case> cases = {
      {"between parts, mixed kinds left", 3, 0, "Skip the snags.", "Sure, skipping the snags.", 3,
       {"steer: Sure, skipping the snags.", "briefing p1", "connective", "briefing f1", "ending"}, {"s1", "s2"}},
      {"the briefing being told is dropped, and nothing is left", 6, 4, "skip the quiet ones", "", 6, {"ending"},
       {"p1", "f1"}},
      {"the briefing being told is skipped", 3, 4, "skip quorvane", "Sure, skipping quorvane.", 3,
       {"steer: Sure, skipping quorvane.", "briefing s2", "connective", "briefing f1", "ending"}, {"s1", "p1"}},
      {"all that is left is of one kind", 3, 0, "drop the quiet ones", "Sure, just the two snags then.", 3,
       {"steer: Sure, just the two snags then.", "briefing s1", "briefing s2", "ending"}, {"p1", "f1"}},
      {"just quorvane in the middle of its briefing: it finishes, unacknowledged", 3, 4, "just quorvane", "", 4,
       {"connective", "briefing p1", "ending"}, {"d1", "s2", "f1"}},
      {"just the snags at the start of one", 4, 0, "only the snags", "Sure, just the snags.", 4,
       {"steer: Sure, just the snags.", "briefing s2", "ending"}, {"d1", "p1", "f1"}},
      {"the phone's only says nothing", 3, 0, "", "", 3, {"connective", "briefing s1", "ending"},
       {"d1", "s2", "p1", "f1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = Open();
    ASSERT_TRUE(host);
    auto f = host->flow.lock();
    Reach(f, c.part, c.word);
    std::string reply;
    if (c.said.empty()) {
      protocol::RollupAction a;
      a.action = "only";
      a.briefing_ids = {"s1"};
      a.via = "touch";
      // The phone's action returns no reply, so the expected one stays empty and the effect is
      // read from the plan, the later list and the log.
      d->rollupSteerAction(app, a);
    } else {
      auto [r, taken] = d->rollupUtterance556(c.said);
      EXPECT_TRUE(taken);
      reply = r.Spoken;
      EXPECT_THAT(Feed(), testing::Contains("user_text: " + c.said));
    }
    EXPECT_EQ(reply, c.reply);
    EXPECT_THAT(PartsFrom(f, c.cut), ElementsAreArray(c.parts));
    EXPECT_EQ(host->laterIDs(), c.later);
    EXPECT_THAT(logged(), HasSubstr(base::Sprintf("flow: %s planned again from part %d (", f->id, c.cut)));
    EXPECT_THAT(logged(), testing::Not(HasSubstr("was held to talk"))) << "it was playing";
    // Ending the flow lets the next case open a rollup of its own with a fresh later list. The
    // five briefings are still in the backlog, so each case starts from the same ten parts.
    d->flows->endFlow(f, kFlowStopped, "test");
  }
  EXPECT_THAT(logged(), HasSubstr("rollup: rollup-1 skips the snags (2 briefings) via voice"));
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-1 planned again from part 3 (skipped the snags)"));
  EXPECT_THAT(logged(), HasSubstr("rollup: rollup-5 plays just quorvane (2 briefings) via voice; 3 more left for later"));
  EXPECT_THAT(logged(), HasSubstr("rollup: rollup-7 plays just those (1 briefings) via touch; 4 more left for later"));
  EXPECT_THAT(logged(), HasSubstr("(just those)"));
}

TEST_F(SteerTest, NothingToSkipOrPlayIsSaidAtOnceAndAHeldFlowCarriesOn) {
  KeepFive();
  auto host = Open();
  ASSERT_TRUE(host);
  auto f = host->flow.lock();
  Reach(f, 1, 3);
  protocol::FlowControl hold;
  hold.action = "interrupt";
  d->flows->flowControl(hold, "voice");
  ASSERT_EQ(d->flowMarkOf(f).second, kFlowHeld);
  // Counted while the flow is held and compared after both commands, to show that neither reply
  // was planned in as a steer part.
  const auto before = d->flowPartsOf(f).size();
  // KeepFive has no question, but the tier is still recognised, so the utterance is taken and
  // answered rather than passed on as unknown. Taking it also ends the hold; otherwise the rollup
  // would stay silent after its reply.
  EXPECT_EQ(d->rollupUtterance556("skip the questions").first.Spoken, "There aren't any of those left.");
  EXPECT_EQ(Feed().back(), "assistant_text: There aren't any of those left.");
  EXPECT_EQ(d->flowMarkOf(f).second, kFlowPlaying);
  EXPECT_THAT(logged(), HasSubstr("rollup: rollup-1 was held to talk; carrying on after a steer via voice"));
  // Held a second time, so that the phone's command is shown to resume the flow as well as the
  // spoken one.
  d->flows->flowControl(hold, "voice");
  protocol::RollupAction none;
  none.action = "only";
  none.via = "touch";
  d->rollupSteerAction(app, none);
  EXPECT_EQ(Feed().back(), "assistant_text: There's nothing like that left to play.");
  EXPECT_EQ(d->flowMarkOf(f).second, kFlowPlaying);
  EXPECT_EQ(d->flowPartsOf(f).size(), before) << "nothing replanned";
  EXPECT_TRUE(host->laterIDs().empty());
  // Not steering: "skip this" names no briefing, and goes on to the flow.
  EXPECT_FALSE(d->rollupUtterance556("skip this").second);
  EXPECT_FALSE(d->rollupUtterance556("just that").second);
}

// m1 has a short form, which the rollup tells first, and n1 has none, so its ordinary telling is
// already the full one. That difference decides whether more has anything to add.
TEST_F(SteerTest, MoreTellsTheShortFormInFullAndOnlyThat) {
  auto full = steerBriefing("m1", "decision", "api", "The cache is per user now, and the old keys expire tonight.");
  full.short_ = "The cache is per user.";
  full.scene = json::Value::parse(
      R"({"format":"pellora.scene/0","summary":"The cache.","root":{"type":"text","id":"t","text":"Cache."}})");
  Keep(full);
  Keep(steerBriefing("n1", "done", "web", "The layout is fixed on small screens."));
  auto host = Open();
  ASSERT_TRUE(host);
  auto f = host->flow.lock();
  // Parts: 0 overview, 1 m1 (short), 2 connective, 3 n1, 4 ending.
  EXPECT_EQ(d->rollupUtterance556("tell me more").first.Spoken, "There's nothing to tell you more about yet.");
  EXPECT_FALSE(host->canMore(d->flowPartsOf(f), 0));
  Reach(f, 2);
  EXPECT_TRUE(host->canMore(d->flowPartsOf(f), 2));
  // The reply is empty because the full briefing is itself the answer. The place is the connective
  // at part 2, so the search goes back to m1, and its full telling is put in at 2 with the
  // connective and the rest moved behind it.
  EXPECT_EQ(d->rollupUtterance556("more on that").first.Spoken, "");
  EXPECT_THAT(logged(), HasSubstr("rollup: rollup-1 plays m1 in full via voice"));
  EXPECT_THAT(PartsFrom(f, 2), ElementsAre("briefing m1", "connective", "briefing n1", "ending"));
  auto parts = d->flowPartsOf(f);
  EXPECT_EQ(parts[2].Stop, 3) << "numbered after the script's own two";
  // Make yields the words and the scene together. The full text opens with the project's name, and
  // the scene kept with the briefing goes along with it.
  auto [text, scene] = parts[2].Make();
  EXPECT_EQ(text, "Api here. The cache is per user now, and the old keys expire tonight.");
  EXPECT_EQ(scene.value("summary", ""), "The cache.");
  // Heard in full: more cannot be offered, but asked for, it is told again.
  Reach(f, 2);
  EXPECT_FALSE(host->canMore(d->flowPartsOf(f), 2));
  EXPECT_EQ(d->rollupUtterance556("the whole thing").first.Spoken, "");
  // The list is as long as before: asked again at the start of the full telling, more puts the
  // repeat in its place instead of adding a second copy.
  EXPECT_THAT(PartsFrom(f, 2), ElementsAre("briefing m1", "connective", "briefing n1", "ending"));

  // Without a short form: said while it plays, nothing; after it, all of it.
  // Parts now: 0 overview, 1 m1 (short), 2 m1 (full), 3 connective, 4 n1, 5 ending.
  Reach(f, 4);
  // The place is now n1 itself. Its full text is already under way, so the plan stays as it is and
  // the request leaves just a log line.
  protocol::RollupAction a;
  a.action = "more";
  a.briefing_ids = {"n1"};
  a.via = "touch";
  d->rollupSteerAction(app, a);
  EXPECT_THAT(logged(), HasSubstr("rollup: more of n1 via touch, which is being played in full; carrying on"));
  EXPECT_THAT(PartsFrom(f, 2), ElementsAre("briefing m1", "connective", "briefing n1", "ending"));
  Reach(f, 5);
  // Once n1 has been passed there is nothing longer to tell, so the sentence is both returned and
  // planned as a steer part ahead of the ending.
  EXPECT_EQ(host->more("n1", "touch"), "That was all of it.");
  EXPECT_THAT(logged(), HasSubstr("rollup: more of n1 via touch, but it was played in full"));
  EXPECT_THAT(PartsFrom(f, 5), ElementsAre("steer: That was all of it.", "ending"));
}

TEST_F(SteerTest, EnoughStopsTheRollupAndSaysWhatStillWaits) {
  struct Case {
    std::vector<protocol::BacklogItem> waiting;
    std::string reply;
  };
  // A muted briefing stays in the backlog but is not mentioned, so the reply is a bare "Okay." and
  // the logged count is 0 with one briefing kept. That is the reason for the subtraction in the
  // log check below.
  auto muted = steerBriefing("m1", "snag", "api", "Red.");
  muted.muted = true;
  const std::vector<Case> cases = {
      {{muted}, "Okay."},
      {{steerBriefing("s1", "snag", "api", "Red."), steerBriefing("s2", "snag", "web", "Broken.")},
       "Okay. Still waiting: two snags."},
      {{steerBriefing("p1", "progress", "api", "Half."), steerBriefing("p2", "progress", "web", "More."),
        steerBriefing("p3", "progress", "docs", "Most.")},
       "Okay. Three progress notes left, nothing urgent. They'll keep."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Stopping a rollup leaves its briefings waiting, so those of the previous case are taken out
    // first; otherwise they would be counted in this case's reply.
    for (const auto& b : d->backlog->Waiting()) (void)d->backlog->PopID(b.id);
    for (const auto& b : c.waiting) Keep(b);
    auto host = Open();
    ASSERT_TRUE(host);
    const std::string id = base::Sprintf("rollup-%d", ++n);
    EXPECT_EQ(d->rollupUtterance556("That's enough for now.").first.Spoken, c.reply);
    EXPECT_EQ(Feed().back(), "assistant_text: " + c.reply);
    EXPECT_EQ(d->openRollup(), nullptr);
    EXPECT_THAT(logged(), HasSubstr("flow: " + id + " stopped: enough, by voice"));
    EXPECT_THAT(logged(), HasSubstr(base::Sprintf("rollup: %s stopped as enough via voice; %d still waiting", id,
                                                  c.waiting.size() - (c.reply == "Okay." ? 1 : 0))));
  }
  EXPECT_FALSE(d->rollupUtterance556("that's enough").second) << "no rollup open";
}

// An intent is a verb, a colon and ids. The verb's case is ignored, and ids may be parted by
// commas, spaces or both. The second value tells whether the steering took it; it is false when no
// rollup is open and for a verb it does not handle, such as jump.
TEST_F(SteerTest, IntentsAndPhoneActionsReachTheSteering) {
  EXPECT_EQ(d->runRollupIntent("later: u1"), std::make_pair(std::string(), false)) << "no rollup open";
  protocol::RollupAction more;
  more.action = "more";
  d->rollupSteerAction(app, more);
  EXPECT_THAT(logged(), HasSubstr("rollup: more via -, but no rollup is playing"));

  for (const char* id : {"u1", "u2", "u3", "u4"}) Keep(steerBriefing(id, "done", std::string("p") + id, "Done."));
  auto host = Open();
  ASSERT_TRUE(host);
  auto [said, taken] = d->runRollupIntent("LATER: u1, u2 u3");
  EXPECT_TRUE(taken);
  EXPECT_THAT(host->laterIDs(), ElementsAre("u1", "u2", "u3"));
  {
    std::lock_guard lock(d->flows->mu);
    // flowEventLocked expects the caller to hold the flows mutex. The event has to carry the same
    // later list as the host, since it is how the flow's state is described outside it.
    EXPECT_THAT(d->flows->flowEventLocked(*host->flow.lock()).later, ElementsAre("u1", "u2", "u3"));
  }
  EXPECT_TRUE(d->runRollupIntent("Only: u1").second);
  // "Only" works the list out anew rather than adding to it: u1, put off a moment ago, comes off
  // it, and u4, not put off before, goes on.
  EXPECT_THAT(host->laterIDs(), ElementsAre("u2", "u3", "u4"));
  // A briefing kept since the rollup began joins it when it is asked for;
  // one heard is no longer put off.
  Keep(steerBriefing("u5", "done", "pu5", "Done."));
  {
    // The mark is set directly, not through playback reports, so u4 counts as heard while the
    // listener's place stays where it was.
    std::lock_guard lock(host->mu);
    host->heard.insert("u4");
  }
  EXPECT_TRUE(d->runRollupIntent("only: u1 u5").second);
  EXPECT_THAT(host->laterIDs(), ElementsAre("u2", "u3"));
  EXPECT_EQ(host->order.back(), "u5");
  EXPECT_FALSE(d->runRollupIntent("jump: g1").second);
  // An id that matches no briefing is still taken and gets the same reply as asking for more
  // before anything has been told.
  EXPECT_EQ(d->runRollupIntent("more:  zz9 ").first, "There's nothing to tell you more about yet.");

  protocol::RollupAction answer;
  answer.action = "answer";
  answer.option = "a";
  answer.via = "touch";
  d->rollupSteerAction(app, answer);
  EXPECT_THAT(logged(), HasSubstr("rollup: an answer via touch without a briefing or an option, ignoring"));
  EXPECT_TRUE(d->runRollupIntent("enough").second);
  EXPECT_EQ(d->openRollup(), nullptr);
}

TEST_F(SteerTest, AnAnswerIntentPicksAnOptionByItsIdOrPassesTheUsersOwnWords) {
  auto asking = steerBriefing("u7", "question", "api", "Shall I merge it now?");
  asking.options = {{"opt-1", "Merge it", "", "merge it"}, {"opt-2", "Wait", "", "wait"}};
  Keep(asking);
  auto host = Open();
  ASSERT_TRUE(host);
  // Each draft reads "option|text", so a leading bar means no option was picked. The list is
  // copied under the answers' mutex, and each call shows its state at that moment.
  auto drafts = [&] {
    std::vector<std::string> out;
    std::lock_guard lock(host->answers.mu);
    for (const auto& a : host->answers.list) out.push_back(a->option + "|" + a->text);
    return out;
  };
  EXPECT_EQ(d->runRollupIntent("answer:u7"), std::make_pair(std::string(), true)) << "no words, no answer";
  EXPECT_TRUE(drafts().empty());
  // The words contain the option's "merge it" but are not the option's id, so they are kept as
  // free text. Spaces around the id are ignored, as is the case of an option id in "OPT-2" further
  // down.
  EXPECT_TRUE(d->runRollupIntent("ANSWER: u7 :merge it please").second);
  // An assertion, because the next lines index the first draft and must not run on an empty list.
  ASSERT_EQ(drafts().size(), 1u);
  EXPECT_THAT(drafts()[0], testing::StartsWith("|")) << "the user's own words, no option";
  EXPECT_THAT(base::ToLower(drafts()[0]), HasSubstr("merge it please"));
  EXPECT_TRUE(d->runRollupIntent("answer:u7:OPT-2").second);
  EXPECT_THAT(drafts(), testing::Contains(testing::StartsWith("opt-2|")));
}

TEST_F(SteerTest, SpokenAnswersAreOfferedTheUtteranceAroundTheSteering) {
  auto asking = steerBriefing("u7", "question", "api", "Shall I merge it now or wait for the review?");
  asking.options = {{"opt-1", "Merge it", "", "merge it"}, {"opt-2", "Wait for the review", "", "wait"}};
  Keep(asking);
  Keep(steerBriefing("u8", "done", "web", "The layout is fixed."));
  auto host = Open();
  ASSERT_TRUE(host);
  // Two words into u7's part, so u7 is the briefing being told and "the second one" counts through
  // its options, giving opt-2.
  Reach(host->flow.lock(), 1, 2);
  auto [chosen, taken] = d->rollupUtterance556("the second one");
  EXPECT_TRUE(taken) << "one of the answers of the briefing being told";
  // This shows the newest answer as its option, a space and its state. An answer in the user's own
  // words has no option, hence the leading space in " draft" and " discarded" below.
  auto state = [&] {
    std::lock_guard lock(host->answers.mu);
    return host->answers.list.empty() ? std::string("none")
                                      : host->answers.list.back()->option + " " + host->answers.list.back()->state;
  };
  // A button goes at once (here to a session that cannot take it).
  EXPECT_EQ(state(), "opt-2 failed") << chosen.Spoken;
  // The user's own words are read back, and the read-back takes its no.
  EXPECT_TRUE(d->runRollupIntent("answer:u7:merge it after lunch").second);
  EXPECT_EQ(state(), " draft");
  // While a draft waits for its read-back to be confirmed, a bare "no" belongs to that draft: it
  // is taken and discards the answer, and the rollup stays open.
  EXPECT_TRUE(d->rollupUtterance556("no").second);
  EXPECT_EQ(state(), " discarded");
}

}  // namespace
}  // namespace pellora::daemon
