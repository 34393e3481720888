// Read-backs inside a flow: the text helpers, a flow held as a detour from
// each state, the read-back said inside the flow or on its own, and a held
// routing plan given up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/routing/routing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "daemon/walk/drafts_testing.h"
#include "daemon/walk/readback.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(DraftReadBackText, ProseCapitalsSentenceEndsAndRepliesReadiedForMatching) {
  struct Case {
    std::string in, want;
  };
  // Only the first word decides. "getUser" already holds a capital, "config.yaml", "snake_case"
  // and "main()" hold code characters, and a leading space makes the first word empty, so all of
  // these come back unchanged.
  for (const Case& c : std::vector<Case>{{"make it faster", "Make it faster"},
                                         {"getUser returns null", "getUser returns null"},
                                         {"config.yaml is wrong", "config.yaml is wrong"},
                                         {"snake_case it", "snake_case it"},
                                         {"main() hangs", "main() hangs"},
                                         {"Already upper", "Already upper"},
                                         {" leading space", " leading space"},
                                         {"", ""}}) {
    EXPECT_EQ(capitaliseProse(c.in), c.want) << c.in;
  }
  // Only the last character after trimming is looked at, so a text ending in a quotation mark
  // still gets its full stop, after the mark.
  for (const Case& c : std::vector<Case>{{"  ", ""},
                                         {"Done? ", "Done?"},
                                         {"run the tests", "run the tests."},
                                         {"Wow!", "Wow!"},
                                         {"it said \"no\"", "it said \"no\"."},
                                         {" Run it. ", "Run it."}}) {
    EXPECT_EQ(endSentence(c.in), c.want) << c.in;
  }
  // In the first case three fillers go, then the "!", then " please". Three is the limit, so the
  // fourth "ok" of "ok ok ok ok go" survives. Cutting " please" from "yes, please" leaves "yes,",
  // and the last trim takes the comma. A reply of fillers alone ends up empty.
  for (const Case& c : std::vector<Case>{{"Okay, so, um, post it please!", "post it"},
                                         {"Yes.", "Yes"},
                                         {"post it now", "post it now"},
                                         {"don\xe2\x80\x99t send it", "don't send it"},
                                         {"so please send it please.", "send it"},
                                         {"hey pellora, yes, please", "yes"},
                                         {"okay", ""},
                                         {"ok ok ok ok go", "ok go"},
                                         {"  drop it?! ", "drop it"}}) {
    EXPECT_EQ(actionText(c.in), c.want) << c.in;
  }
}

// Runs a real daemon with model summaries off and a gate engine in the speech queue, so the tests
// can look at flow state, registered lines and the feed directly.
class FlowReadBack : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    // Replaces the configured "log" engine before a test starts its first flow.
    d->queue->SetEngine(gate);
  }
  void TearDown() override { gate->let(); }
  // A playing flow of two parts, the first one queued.
  flowRef Playing() {
    flowRef f = d->flows->startFlow("walk", "A tour", std::make_shared<drafttest::quietHost>("rollup"));
    for (int i = 0; i < 2; ++i) {
      flowPart p;
      p.Kind = "stop";
      p.Say = "One two three four.";
      p.Stop = i + 1;
      // Stands in for real speech: it registers one line under an id made of part and generation
      // and returns that id. Part 0 in generation 0 is "p0-0", which lets a test ask about a line
      // by name.
      p.Speak = [](const std::string&, const sceneDoc&, const flowLine& line) {
        const std::string id = base::Sprintf("p%d-%d", line.part, line.gen);
        line.tag(0, 0).registerLine(id);
        return std::vector<std::string>{id};
      };
      d->flows->addFlowPart(f, std::move(p));
    }
    return f;
  }
  // Reads or changes flow state under the flows' mutex and returns the result by value, so it can
  // be used after the lock is gone. holdForAction and sayAboutDraft take this mutex themselves and
  // are therefore called outside it.
  template <class Fn>
  auto Locked(Fn fn) {
    std::lock_guard lock(d->flows->mu);
    return fn();
  }
  // The extra lines registered inside `f` (part -1), by generation.
  std::vector<std::int64_t> ExtraLines(const flowRef& f) {
    // The order follows the container of lines, not the order of speaking; the tests expect one
    // entry at most, so it does not matter to them.
    return Locked([&] {
      std::vector<std::int64_t> gens;
      for (const auto& [id, u] : d->flows->utter) {
        if (u->f == f && u->part == -1) gens.push_back(u->gen);
      }
      return gens;
    });
  }
  std::shared_ptr<speechtest::GateEngine> gate = std::make_shared<speechtest::GateEngine>();
};

TEST_F(FlowReadBack, AHoldTurnsPlayingPausedAndHeldFlowsIntoADetourAndLeavesAnEndedOneAlone) {
  flowRef f = Playing();
  const std::int64_t before = Locked([&] { return f->gen; });
  auto [wasPlaying, gen] = d->holdForAction(f, protocol::FlowControl{});
  // The flag reports the state before the hold, as the flow itself is already a detour by now.
  EXPECT_TRUE(wasPlaying);
  EXPECT_EQ(Locked([&] { return f->state; }), "detour");
  EXPECT_TRUE(Locked([&] { return f->bookmark.has_value(); }));
  // The returned generation must be the flow's current one, because sayAboutDraft compares the two
  // to decide where a read-back is said.
  EXPECT_EQ(gen, Locked([&] { return f->gen; }));
  EXPECT_GT(gen, before);
  // The line was registered before the hold raised the generation, so it now counts as stale.
  EXPECT_TRUE(d->flowStale("p0-0"));

  // A second hold raises the generation again and keeps the bookmark.
  Locked([&] {
    // A mark set by hand: had the second hold placed a new bookmark, the 3 would be lost.
    f->bookmark->word = 3;
    return 0;
  });
  auto [again, gen2] = d->holdForAction(f, protocol::FlowControl{});
  EXPECT_FALSE(again);
  // Exactly one more, because a flow already in a detour is not stopped again. The first hold also
  // goes through stopFlowAt, so there the test asks only for a greater number.
  EXPECT_EQ(gen2, gen + 1);
  EXPECT_EQ(Locked([&] { return f->bookmark->word; }), 3);

  // A paused flow becomes a detour too, but was not being narrated.
  flowRef paused = Playing();
  d->flows->stopFlowAt(paused, protocol::FlowControl{}, kFlowPaused);
  auto [pausedPlaying, pausedGen] = d->holdForAction(paused, protocol::FlowControl{});
  // Only the playing and planning states count as being narrated, though a paused flow passes
  // through the same stop and bookmark steps.
  EXPECT_FALSE(pausedPlaying);
  EXPECT_EQ(Locked([&] { return paused->state; }), "detour");
  EXPECT_EQ(pausedGen, Locked([&] { return paused->gen; }));

  d->flows->endFlow(paused, kFlowDone, "said to the end");
  const std::int64_t doneGen = Locked([&] { return paused->gen; });
  // A finished flow matches neither branch of the hold: its generation comes back unraised and its
  // state stays "done".
  EXPECT_EQ(d->holdForAction(paused, protocol::FlowControl{}), std::make_pair(false, doneGen));
  EXPECT_EQ(Locked([&] { return paused->state; }), "done");
}

TEST_F(FlowReadBack, AReadBackIsSaidInsideItsFlowOnlyWhileThatFlowIsCurrentInItsGeneration) {
  flowRef f = Playing();
  const std::int64_t gen = d->holdForAction(f, protocol::FlowControl{}).second;
  d->sayAboutDraft(f, gen, "That tells api: Run it. Send it?", nullptr);
  // The extra line carries the hold's generation, which shows that it was said inside the flow.
  EXPECT_EQ(ExtraLines(f), std::vector<std::int64_t>{gen});

  // An older generation, or a flow no longer current, speaks on its own.
  d->sayAboutDraft(f, gen - 1, "Old news.", nullptr);
  // Starting another flow takes the current place from `f`, so a generation that was good a moment
  // ago no longer lets the line in.
  flowRef next = Playing();
  d->sayAboutDraft(f, gen, "Too late.", nullptr);
  // Still the single entry from before: neither later line was registered in `f`, nor in the flow
  // that replaced it.
  EXPECT_EQ(ExtraLines(f), std::vector<std::int64_t>{gen});
  EXPECT_TRUE(ExtraLines(next).empty());
  std::vector<std::string> said;
  for (const auto& e : d->pelloraFeed->history()) said.push_back(e.body);
  // Where a line is said does not change whether it is shown: all three texts reach the feed.
  // Other entries and the order are left open.
  EXPECT_THAT(said, testing::IsSupersetOf({"That tells api: Run it. Send it?", "Old news.", "Too late."}));
}

TEST_F(FlowReadBack, DroppingAHeldPlanTellsTheAppsAndDoesNothingWhenNoneWaits) {
  // With no plan waiting the call returns before it logs anything.
  d->dropHeldPlan();
  EXPECT_THAT(logged(), Not(HasSubstr("a held plan was dropped")));
  {
    // The block ends before the next call because dropHeldPlan takes the same mutex.
    std::lock_guard lock(d->mu);
    d->plan = std::make_shared<pendingPlan>();
  }
  d->dropHeldPlan();
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->plan, nullptr);
  }
  EXPECT_THAT(logged(),
              HasSubstr("routing: a held plan was dropped, a walkthrough draft is being asked about instead"));
  const auto feed = d->pelloraFeed->history();
  // Stops the test here on an empty feed, where back() would be undefined.
  ASSERT_FALSE(feed.empty());
  // The dropped plan is recorded under the "confirm" tool, so the feed shows that the plan was not
  // sent.
  EXPECT_EQ(feed.back().body, "Not sent: a draft was read back instead");
  EXPECT_EQ(feed.back().tool, "confirm");
}

}  // namespace
}  // namespace pellora::daemon
