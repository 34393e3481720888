// A rollup part heard to the end on an app that counts takes its briefing
// off the backlog (a question with buttons stays until its answer went),
// and the app's rollup actions reach the operations that carry them out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/speech/speech_testing.h"
#include "json/marshal.h"
#include "json/record.h"
#include "protocol/flow.h"
#include "scorecard/scorecard.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;
using testing::Not;

// Drives partHeard, handleRollupAction and handleBacklogPlay on a running daemon whose speech
// engine is a gate, so a started rollup stays open while it is examined. Tests fill the backlog
// through Keep, connect apps through App, then compare the log, the waiting ids, the scorecard and
// the frames queued for an app. Briefings made here get the session "s-" plus their project, and
// HeardEvents counts only those of "s-api".
protocol::BacklogItem waitingBriefing(const std::string& id, const std::string& project) {
  protocol::BacklogItem b;
  b.id = id;
  b.session_id = "s-" + project;
  b.turn_id = "t-" + id;
  b.project = project;
  b.text = "Tests pass in " + project + ".";
  b.kind = "done";
  b.ts = base::Time::Now();
  return b;
}

// Shares one daemon and one gate within a test. The apps have nothing draining their send queues,
// so what the daemon sends them stays there to be read.
class RollupHeardTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    d->queue->SetEngine(gate);  // lines stay queued: nothing plays on by itself
  }
  void TearDown() override { gate->let(); }
  // A connected app; `presence` "attending", "away" or "" (never reported).
  clientRef App(const std::string& presence, bool rollups = true) {
    auto c = std::make_shared<hubClient>(nullptr);
    c->flows = true;
    c->rollups = rollups;
    d->hub->add(c);
    // With an empty presence nothing is set at all, which is different from "away": the table
    // below expects such an app to count as attended.
    if (!presence.empty()) {
      clientPresence p;
      p.reported = true;
      p.attending = presence == "attending";
      (void)d->hub->setPresence(c, p);
    }
    return c;
  }
  // A failed assertion leaves only this helper; the calling test goes on.
  void Keep(const protocol::BacklogItem& b) {
    ASSERT_TRUE(d->backlog->Enqueue(b));
    d->scoreBriefingKept(b.id, b.session_id, "test");
  }
  std::vector<std::string> Waiting() {
    std::vector<std::string> ids;
    for (const auto& b : d->backlog->Waiting()) ids.push_back(b.id);
    return ids;
  }
  static flowPart PartFor(const std::string& id) {
    flowPart p;
    p.Kind = "briefing";
    p.Item = id;
    return p;
  }
  // The "backlog" frames queued for an app so far, as sent; the others are
  // dropped.
  static std::vector<std::string> BacklogFrames(hubClient& c) {
    std::vector<std::string> out;
    // Reading empties the queue, so a second call sees only what was sent after the first.
    while (auto f = c.send.TryReceive()) {
      const auto* b = std::get_if<std::shared_ptr<const protocol::Backlog>>(&f->json);
      if (b && *b) out.push_back(json::Marshal(json::ToValue(**b)).value_or("?"));
    }
    return out;
  }
  int HeardEvents(const std::string& id) {
    // A read that fails counts as no events.
    auto read = scorecard::Read(cfg->ScorecardPath, base::Time());
    int n = 0;
    for (const auto& e : read ? *read : std::vector<scorecard::Event>{}) {
      n += e.Kind == "briefing_heard" && e.ID == id && e.Via == "rollup" && e.Session == "s-api";
    }
    return n;
  }
  std::shared_ptr<speechtest::GateEngine> gate = std::make_shared<speechtest::GateEngine>();
};

// The cases walk through partHeard's first decision: the asker counts even when away, while
// another app has to be both connected and attended.
TEST_F(RollupHeardTest, APartHeardOnAnAppThatCountsTakesItsBriefingOffTheBacklog) {
  struct Case {
    const char* name;
    bool byAsker;
    std::string presence;
    bool disconnected;
    bool takenOff;
  };
  const std::vector<Case> cases = {
      {"the asker, away", true, "away", false, true},
      {"another app, away", false, "away", false, false},
      {"another app that never reported", false, "", false, true},
      {"another app, attending", false, "attending", false, true},
      {"another app that has left", false, "attending", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id for each case, b1 to b5, keeps the log lines and scorecard events of one case
    // from satisfying the checks of another.
    const std::string id = "b" + std::to_string(++n);
    Keep(waitingBriefing(id, "api"));
    // The asker is away in every case, so when it counts, that can only be because it asked.
    auto asker = App("away");
    auto other = App(c.presence);
    auto host = std::make_shared<rollupHost>(*d, asker, "touch");
    const clientRef& by = c.byAsker ? asker : other;
    // Done before the part is heard, so that the last case fails on the connection alone: its
    // presence was attending.
    if (c.disconnected) d->hub->remove(other);
    // Worked out after the removal, from the same presence partHeard will read, so both
    // descriptions agree.
    const std::string where = describeClient(by->id, d->hub->presenceOf(by).presence);
    host->partHeard(by, PartFor(id), 2);
    // partHeard marks a part heard only once the app counts. These briefings have no options, so
    // being heard and being taken off go together.
    EXPECT_EQ(host->heard.contains(id), c.takenOff);
    // One briefing is kept per case: 0 remain when it was taken off, 1 when it was not.
    EXPECT_EQ(d->backlog->Count(), 0u + !c.takenOff);
    if (c.takenOff) {
      EXPECT_THAT(logged(), HasSubstr("rollup: " + id + " from api heard to the end on " + where +
                                      " (part 2), taken off the backlog; 0 still waiting\n"));
      EXPECT_EQ(HeardEvents(id), 1);
      // Read from the asker even when another app did the hearing, which shows that the change is
      // sent beyond the app that played it.
      auto frames = BacklogFrames(*asker);
      ASSERT_FALSE(frames.empty()) << "every app is told";
      EXPECT_EQ(frames.back(), R"({"type":"backlog","backlog":[]})");
    } else {
      EXPECT_THAT(logged(), HasSubstr("rollup: " + id + " played on " + where +
                                      ", which nobody is attending and which did not ask for it; still waiting\n"));
      EXPECT_EQ(HeardEvents(id), 0);
      (void)d->backlog->PopID(id);
    }
    // With the PopID above, this gives the next case an empty backlog and a hub without these
    // apps.
    d->hub->remove(asker);
    d->hub->remove(other);
  }
}

TEST_F(RollupHeardTest, AQuestionWithButtonsStaysAndOnlyABriefingPartCounts) {
  auto asking = waitingBriefing("q1", "api");
  asking.kind = "question";
  asking.options = {{"a", "Per user", "", "per user"}, {"b", "Global", "", "global"}};
  Keep(asking);
  Keep(waitingBriefing("b1", "web"));
  auto app = App("");
  auto host = std::make_shared<rollupHost>(*d, app, "touch");
  // partHeard finds the options through the host's items. Without this entry q1 would pass for a
  // plain briefing and be taken off at once.
  host->items["q1"] = asking;

  {
    std::lock_guard lock(host->answers.mu);
    host->answers.holdItem = "q1";  // the rollup holds after it for its answer
  }
  host->partHeard(app, PartFor("q1"), 3);
  const std::string where = describeClient(app->id, clientPresence{});
  EXPECT_THAT(logged(), HasSubstr("rollup: q1 asks; its card stays up 7s for an answer\n"));
  EXPECT_THAT(logged(), HasSubstr("rollup: q1 asks and was heard to the end on " + where +
                                  " (part 3); waiting for its answer\n"));
  EXPECT_TRUE(host->heard.contains("q1")) << "not told again by a replan";
  EXPECT_THAT(Waiting(), testing::UnorderedElementsAre("q1", "b1"));

  // Its answer, chosen in the rollup, already went: heard, it goes.
  auto posted = std::make_shared<rollupAnswer>();
  // With this in the list the second hearing of q1 gets past the wait for an answer and reaches
  // PopID, leaving only b1.
  posted->briefing_id = "q1";
  posted->state = "posted";
  {
    std::lock_guard lock(host->answers.mu);
    host->answers.list.push_back(posted);
  }
  host->partHeard(app, PartFor("q1"), 3);
  EXPECT_THAT(logged(), HasSubstr("rollup: q1 from api heard to the end on " + where +
                                  " (part 3), taken off the backlog; 1 still waiting\n"));
  EXPECT_THAT(Waiting(), testing::ElementsAre("b1"));

  // It has no Item, so partHeard returns at its first check.
  flowPart overview;
  overview.Kind = "overview";
  host->partHeard(app, overview, 0);
  // Still one: q1 was heard twice, but the ids are a set.
  EXPECT_EQ(host->heard.size(), 1u);
  EXPECT_EQ(d->backlog->Count(), 1u);

  // Gone meanwhile: only the log says so, and no scorecard event is made.
  (void)d->backlog->PopID("b1");
  host->partHeard(app, PartFor("b1"), 4);
  EXPECT_THAT(logged(), HasSubstr("rollup: b1 heard, but it was no longer waiting\n"));
  // That line is written only after a briefing was really removed, past the point where scoring
  // happens.
  EXPECT_THAT(logged(), Not(HasSubstr("rollup: b1 from")));
}

// Runs from actions that must do nothing, through a start, a close and a second start, to a clear,
// so later steps depend on the state left by earlier ones.
TEST_F(RollupHeardTest, ActionsAreLoggedAndCarriedOutOnlyForAnAppThatPlaysRollups) {
  for (const char* id : {"b1", "b2", "b3"}) Keep(waitingBriefing(id, "api"));
  auto digestApp = App("", false);
  auto app = App("");
  auto act = [&](const clientRef& c, const std::string& action, std::vector<std::string> ids = {},
                 const std::string& via = "") {
    protocol::RollupAction a;
    a.action = action;
    a.briefing_ids = std::move(ids);
    a.via = via;
    d->handleRollupAction(c, a);
  };

  // The name is checked before the client, so an unknown action is logged as such for any app.
  act(app, "dance");
  EXPECT_THAT(logged(), HasSubstr("rollup: unknown action \"dance\" from a client, ignoring\n"));
  act(digestApp, "play", {"b1"}, "touch");
  EXPECT_THAT(logged(),
              HasSubstr("rollup: play via touch, 1 briefings [b1], session - (recorded only: this app plays the digest)\n"));
  EXPECT_EQ(d->openRollup(), nullptr);
  // An id is given, so it is the lack of an open rollup that stops "later" and "close"; the other
  // two only get logged.
  for (const char* needsOpen : {"later", "close", "expand", "collapse"}) act(app, needsOpen, {"b1"});
  // These two could start a rollup, but not without an id.
  act(app, "play");
  act(app, "open_at");
  EXPECT_EQ(d->openRollup(), nullptr) << "nothing to act on";

  // A tapped row with no rollup open starts one that begins with it.
  protocol::RollupAction tap;
  tap.action = "play";
  tap.briefing_ids = {"b2"};
  // Built by hand because act leaves the session out; for "play" it appears only in the log line.
  tap.session_id = "s-api";
  tap.via = "touch";
  d->handleRollupAction(app, tap);
  EXPECT_THAT(logged(), HasSubstr("rollup: play via touch, 1 briefings [b2], session s-api\n"));
  auto host = d->openRollup();
  ASSERT_TRUE(host);
  // b1 and b3 are waiting too, but a play with ids takes just the ones named.
  EXPECT_EQ(host->order, std::vector<std::string>{"b2"});

  act(app, "close");
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-1 stopped: the overview was put away by -\n"));
  EXPECT_EQ(d->openRollup(), nullptr);

  act(app, "open", {}, "touch");
  ASSERT_TRUE(d->openRollup());
  // Closing took nothing off the backlog, so b2 is back with the others.
  EXPECT_EQ(d->openRollup()->order.size(), 3u);

  // Eight ids pass the limit of six: the count stays 8 while the list is cut. Ids that don't exist
  // do no harm, as "collapse" looks none of them up.
  act(app, "collapse", {"b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8"});
  EXPECT_THAT(logged(), HasSubstr("rollup: collapse via -, 8 briefings [b1,b2,b3,b4,b5,b6,...], session -\n"));

  // Clearing needs no rollup player, and blank via clears as "touch".
  act(digestApp, "clear", {"b3"}, " \t");
  EXPECT_THAT(logged(), HasSubstr("clear: 1 briefing cleared by touch, unheard"));
  // "clear" returns before the log line shared by the other actions, and before the check for a
  // rollup player.
  EXPECT_THAT(logged(), Not(HasSubstr("rollup: clear via")));
  EXPECT_THAT(Waiting(), testing::UnorderedElementsAre("b1", "b2"));
}

// The older request ends up as a "play" action with its item as the only id, and its own name as
// via, which the host keeps.
TEST_F(RollupHeardTest, TheBacklogPlayOfOneBriefingIsATappedRow) {
  Keep(waitingBriefing("b1", "api"));
  Keep(waitingBriefing("b2", "web"));
  auto app = App("");
  protocol::BacklogPlay play;
  play.item_id = "b2";
  d->handleBacklogPlay(app, play);
  EXPECT_THAT(logged(), HasSubstr("rollup: play via backlog_play, 1 briefings [b2], session -\n"));
  auto host = d->openRollup();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->via, "backlog_play");
  EXPECT_EQ(host->order, std::vector<std::string>{"b2"});
}

}  // namespace
}  // namespace pellora::daemon
