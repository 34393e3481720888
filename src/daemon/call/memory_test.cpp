// The catch-up memory: looks, marks held until the phone says them (or an
// hour passes), what applying a mark does to the backlog, the scorecard and
// the held briefings, the pictures, and the dive into one session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "daemon/attendance/attention.h"
#include "daemon/call/call_testing.h"
#include "daemon/call/tools.h"
#include "daemon/core/hub.h"
#include "json/marshal.h"
#include "json/record.h"
#include "scorecard/scorecard.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Tests move time by assigning the member now, and check results from outside: the backlog, the
// scorecard file, the log lines and the frames queued for an app.
class MemoryTest : public calltest::CallDaemonTest {
 protected:
  void SetUp() override {
    Start(R"({"listen_addr": "", "pairing": "off"})");
    // The lambda reads the member at each call, so a later assignment to now takes effect at once.
    d->catchup->clock = [this] { return now; };
  }
  // A briefing kept in the backlog and opened in the scorecard.
  protocol::BacklogItem keep(const std::string& id, const std::string& session, base::Duration age = {},
                             bool scene = false) {
    protocol::BacklogItem b;
    b.id = id;
    b.session_id = session;
    b.project = session;
    b.text = "Work in " + session + " is done.";
    b.kind = "done";
    // A positive age puts the briefing before now; the default age stamps it with now itself, so
    // briefings kept without moving the clock tie.
    b.ts = now.Add(-age);
    if (scene) b.scene = json::Value{{"id", "scene-" + id}};
    EXPECT_TRUE(d->backlog->Enqueue(b));
    d->scoreBriefingKept(b.id, b.session_id, "test");
    return b;
  }
  // A briefing held back for the live call.
  std::shared_ptr<heldBriefing> defer(const std::string& session) {
    auto h = std::make_shared<heldBriefing>();
    h->answer.session_id = session;
    h->text = "Held news from " + session + ".";
    h->at = now;
    std::lock_guard lock(d->liveCalls().mu);
    d->liveCalls().deferred.push_back(h);
    // The caller gets the same object that sits in the deferred list, so tests can compare by
    // pointer which ones are left.
    return h;
  }
  // Copies the list under the lock, so that a test can look through it without holding the mutex.
  std::vector<std::shared_ptr<heldBriefing>> deferred() {
    std::lock_guard lock(d->liveCalls().mu);
    return d->liveCalls().deferred;
  }
  // The mark's time is left unset here; toldNow stamps it, which the tests about a mark's age
  // depend on.
  static std::shared_ptr<catchupMark> told(std::vector<std::string> ids) {
    auto m = std::make_shared<catchupMark>();
    m->tool = "whats_new";
    m->told = std::move(ids);
    return m;
  }
  std::shared_ptr<catchupMark> toldNow(std::vector<std::string> ids) {
    auto m = told(std::move(ids));
    m->at = now;
    return m;
  }
  // The client is added to the hub so that backlog frames land in its send queue, where
  // backlogFrames finds them.
  clientRef app() {
    auto c = std::make_shared<hubClient>(nullptr);
    d->hub->add(c);
    return c;
  }
  // The "backlog" frames queued for an app so far, as sent.
  static std::vector<std::string> backlogFrames(hubClient& c) {
    std::vector<std::string> out;
    // Draining empties the queue, so each call returns only what came since the last one, and a
    // count of 1 after an earlier check means one new frame. Frames of other kinds are taken out
    // and dropped too.
    while (auto f = c.send.TryReceive()) {
      const auto* b = std::get_if<std::shared_ptr<const protocol::Backlog>>(&f->json);
      if (b && *b) out.push_back(json::Marshal(json::ToValue(**b)).value_or("?"));
    }
    return out;
  }
  std::vector<scorecard::Event> events(const std::string& kind) {
    auto read = scorecard::Read(cfg->ScorecardPath, base::Time());
    std::vector<scorecard::Event> out;
    // A scorecard that cannot be read counts as one without events, so a check for an empty result
    // does not show that the file was read.
    for (const auto& e : read ? *read : std::vector<scorecard::Event>{}) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> heardVia(const std::string& via) {
    std::vector<std::string> ids;
    for (const auto& e : events("briefing_heard")) {
      if (e.Via == via) ids.push_back(e.ID);
    }
    return ids;
  }
  // False means either not digested or no longer in the backlog; a test that must tell the two
  // apart has to look at Items() as well.
  bool digested(const std::string& id) {
    for (const auto& b : d->backlog->Items()) {
      if (b.id == id) return b.digested;
    }
    return false;
  }
  std::size_t marksOf(const std::string& conversation) {
    std::lock_guard lock(d->catchup->mu);
    // Looks up with find, because operator[] would add an empty entry for the conversation being
    // asked about.
    auto it = d->catchup->marks.find(conversation);
    return it == d->catchup->marks.end() ? 0 : it->second.size();
  }

  base::Time now = base::Time::Now();
};

// The second look at s1 comes 30 seconds after the first and is expected to replace both its time
// and its place. The size of 1 shows that the look with an empty session left no entry.
TEST_F(MemoryTest, ALookIsNotedWithTheCallClockAndAnEmptySessionIsIgnored) {
  d->catchupNoteSeen("", "on screen");
  d->catchupNoteSeen("s1", "in the app");
  now = now.Add(base::seconds(30));
  d->catchupNoteSeen("s1", "on screen");
  std::lock_guard lock(d->catchup->mu);
  ASSERT_EQ(d->catchup->seen.size(), 1u);
  EXPECT_EQ(d->catchup->seen["s1"].at, now);
  EXPECT_EQ(d->catchup->seen["s1"].where, "on screen");
}

// Three ways of holding nothing come first: an empty mark without a call id, an empty mark with
// one, and a null pointer. Only then does a filled mark without a call id show the immediate path.
TEST_F(MemoryTest, AMarkWithoutACallIDAppliesAtOnceAndAnEmptyOneNotAtAll) {
  keep("b1", "s1");
  auto c = app();
  catchupHold(*d, "c1", "", std::make_shared<catchupMark>());
  catchupHold(*d, "c1", "call-1", std::make_shared<catchupMark>());
  catchupHold(*d, "c1", "call-2", nullptr);
  EXPECT_EQ(marksOf("c1"), 0u);
  EXPECT_EQ(linesWith(" said: "), 0) << "an empty mark is neither stored nor applied";

  catchupHold(*d, "", "", toldNow({"b1"}));
  EXPECT_TRUE(digested("b1")) << "applied before the phone says anything";
  // The dash stands where the conversation id would be, since this mark was held with an empty
  // one.
  EXPECT_EQ(linesWith("voice-openai: - whats_new said: 1 told, 0 heard, 0 held answers said (no longer briefed "
                      "after the call)"),
            1);
  EXPECT_THAT(heardVia("told in a live call"), ElementsAre("b1"));
  EXPECT_EQ(backlogFrames(*c).size(), 1u);
}

// Marks are expected to be keyed by conversation and call id together, so call-1 reported by c2
// must leave c1's call-1 waiting.
TEST_F(MemoryTest, SaidAppliesEachMarkOnceAndOnlyInItsConversation) {
  keep("b1", "s1");
  keep("b2", "s2");
  auto c = app();
  catchupHold(*d, "c1", "call-1", toldNow({"b1"}));
  catchupHold(*d, "c1", "call-2", toldNow({"b1", "b2"}));
  EXPECT_FALSE(digested("b1")) << "kept until said";

  catchupSaid(*d, "c2", {"call-1"});
  catchupSaid(*d, "c1", {"no-such-call"});
  EXPECT_FALSE(digested("b1"));
  EXPECT_EQ(linesWith(" said: "), 0);

  catchupSaid(*d, "c1", {"call-1"});
  EXPECT_TRUE(digested("b1"));
  EXPECT_FALSE(digested("b2"));
  catchupSaid(*d, "c1", {"call-1"});
  EXPECT_EQ(linesWith("voice-openai: c1 whats_new said: "), 1) << "a second report for the same call does nothing";
  EXPECT_EQ(backlogFrames(*c).size(), 1u);

  // Another call that told b1 again still applies, and sends the backlog again.
  catchupSaid(*d, "c1", {"call-2"});
  EXPECT_TRUE(digested("b2"));
  // Both ids count as told although b1 was digested by the first mark.
  EXPECT_EQ(linesWith("voice-openai: c1 whats_new said: 2 told, 0 heard, 0 held"), 1);
  EXPECT_EQ(backlogFrames(*c).size(), 1u);
  EXPECT_EQ(marksOf("c1"), 0u);
}

// Pruning is expected when a conversation holds its next mark, not when time passes: c2 holds
// nothing further, so its mark still applies at 61 minutes.
TEST_F(MemoryTest, AMarkOverAnHourOldIsDroppedWhenItsConversationHoldsTheNext) {
  struct Case {
    const char* name;
    base::Duration age;
    bool kept;
  };
  // The limit is inclusive: 60 minutes exactly is kept, 61 is dropped.
  for (const Case& tc : {Case{"60 minutes old", std::chrono::minutes(60), true},
                         Case{"61 minutes old", std::chrono::minutes(61), false}}) {
    SCOPED_TRACE(tc.name);
    const base::Time start = now;
    // Both cases run on one daemon, so the age goes into the ids; otherwise the second case would
    // meet a briefing the first had already digested.
    const std::string n = std::to_string(tc.age.count());
    keep("old" + n, "s1");
    keep("other" + n, "s2");
    catchupHold(*d, "c1", "old", toldNow({"old" + n}));
    catchupHold(*d, "c2", "other", toldNow({"other" + n}));
    now = now.Add(tc.age);
    // The new mark names the same briefing as the old one, so the check on the old mark has to
    // come before "new" is said.
    catchupHold(*d, "c1", "new", toldNow({"old" + n}));
    catchupSaid(*d, "c1", {"old"});
    EXPECT_EQ(digested("old" + n), tc.kept);
    catchupSaid(*d, "c2", {"other"});
    EXPECT_TRUE(digested("other" + n)) << "another conversation's marks are not pruned";
    // Uses up the new mark, so that the next case starts with none waiting in c1.
    catchupSaid(*d, "c1", {"new"});
    now = start;
  }
}

TEST_F(MemoryTest, ADiveSaidTakesTheSessionsBriefingsOffTheBacklogAsHeard) {
  keep("b1", "s1");
  keep("b2", "s1");
  keep("b3", "s2");
  // b2 is digested beforehand to show that a dive still returns it and counts it as heard.
  ASSERT_TRUE(d->backlog->MarkDigested(std::vector<std::string>{"b2"}));
  auto c = app();
  auto dived = catchupDive(*d, "c1", "call-1", "session_detail", "s1");
  std::vector<std::string> ids;
  for (const auto& b : dived) ids.push_back(b.id);
  EXPECT_THAT(ids, ElementsAre("b1", "b2")) << "digested ones too, in backlog order";
  EXPECT_EQ(d->backlog->Items().size(), 3u) << "nothing happens before the phone says it";

  catchupSaid(*d, "c1", {"call-1"});
  ASSERT_EQ(d->backlog->Items().size(), 1u);
  EXPECT_EQ(d->backlog->Items()[0].id, "b3");
  // A dive is scored as "live call", unlike marks that only told of a briefing, which are scored
  // as "told in a live call".
  EXPECT_THAT(heardVia("live call"), ElementsAre("b1", "b2"));
  EXPECT_EQ(linesWith("voice-openai: c1 session_detail said: 0 told, 2 heard, 0 held"), 1);
  auto frames = backlogFrames(*c);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], HasSubstr(R"("id":"b3")"));

  // The last briefing gone: the backlog is sent as an empty list.
  catchupDive(*d, "c1", "call-2", "show_session", "s2");
  catchupSaid(*d, "c1", {"call-2"});
  EXPECT_THAT(backlogFrames(*c), ElementsAre(R"({"type":"backlog","backlog":[]})"));
}

// The briefing kept for s2 makes the backlog non-empty, so the empty answer has to come from
// filtering by session.
TEST_F(MemoryTest, ADiveIntoASessionWithNothingStoresNoMark) {
  keep("b1", "s2");
  EXPECT_TRUE(catchupDive(*d, "c1", "call-1", "session_detail", "s1").empty());
  EXPECT_EQ(marksOf("c1"), 0u);
}

// Two held briefings belong to s1 and one to s2, so a dive into s1 should leave only h2. They were
// never opened in the scorecard by keep, which is why briefing_made events are expected once they
// are said.
TEST_F(MemoryTest, HeldBriefingsSaidLeaveTheAfterCallPathAndAreScoredOnlyWhenTakenOut) {
  auto h1 = defer("s1");
  auto h2 = defer("s2");
  auto h3 = defer("s1");
  auto c = app();
  catchupDive(*d, "c1", "call-1", "show_session", "s1");
  catchupSaid(*d, "c1", {"call-1"});
  EXPECT_THAT(deferred(), ElementsAre(h2));
  EXPECT_EQ(linesWith("voice-openai: c1 show_session said: 0 told, 0 heard, 2 held answers said"), 1);
  EXPECT_TRUE(backlogFrames(*c).empty()) << "only held briefings: no backlog frame";
  auto made = events("briefing_made");
  // Has to be an ASSERT, as the lines below index the first two events.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[0].ID.starts_with("u"));
  EXPECT_EQ(made[0].Session, "s1");
  EXPECT_THAT(heardVia("told in a live call"), ElementsAre(made[0].ID, made[1].ID));

  // A held briefing already briefed on the ordinary path (the call ended)
  // is not scored a second time.
  auto mark = std::make_shared<catchupMark>();
  mark->tool = "whats_new";
  // h1 already left the deferred list with the first report, so this mark has nothing to take out:
  // 0 held in the log, and the event counts stay at 2.
  mark->held = {h1};
  mark->at = now;
  catchupHold(*d, "c1", "call-2", mark);
  catchupSaid(*d, "c1", {"call-2"});
  EXPECT_EQ(linesWith("voice-openai: c1 whats_new said: 0 told, 0 heard, 0 held"), 1);
  EXPECT_EQ(events("briefing_made").size(), 2u);
  EXPECT_EQ(events("briefing_heard").size(), 2u);
}

// The four items cover the choice: "old" has a scene but is 60 seconds older, "plain" is new
// without a scene, and "first" and "second" tie on time, so the earlier in the list wins.
TEST_F(MemoryTest, ThePictureIsACopyOfTheFirstNewestBriefingWithAScene) {
  catchupGroup g;
  g.items.push_back(keep("old", "s1", base::seconds(60), true));
  g.items.push_back(keep("plain", "s1"));
  g.items.push_back(keep("first", "s1", {}, true));
  g.items.push_back(keep("second", "s1", {}, true));
  // Neither a null group nor one without any scene may leave a picture; the size of 1 checked at
  // the end covers both.
  catchupRemember(*d, "c1", "s1", nullptr);
  catchupGroup none;
  none.items.push_back(keep("bare", "s2"));
  catchupRemember(*d, "c1", "s2", &none);
  catchupRemember(*d, "c1", "s1", &g);
  // Changing the group after it was remembered shows whether the picture is a copy or still refers
  // to the item.
  g.items[2].text = "changed later";
  std::lock_guard lock(d->catchup->mu);
  ASSERT_EQ(d->catchup->pictures["c1"].size(), 1u);
  EXPECT_EQ(d->catchup->pictures["c1"]["s1"].id, "first");
  EXPECT_EQ(d->catchup->pictures["c1"]["s1"].text, "Work in s1 is done.");
}

}  // namespace
}  // namespace pellora::daemon
