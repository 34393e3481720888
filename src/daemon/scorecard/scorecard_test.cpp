/*
 * Drives the daemon's scorecard code and judges it by the events read back from the scorecard file
 * and by the log lines the fixture keeps. Each test puts the registry, hub, backlog or store into
 * a state by hand, then calls a recorder or one of the watcher's jobs itself; the jobs take a
 * made-up `now`, so no test waits for a timer. Steps within a test build on each other: events
 * pile up in one file, and a sweep compares the registry with what the sweep before it left
 * behind.
 */
#include "daemon/scorecard/scorecard.h"

#include <gtest/gtest.h>

#include <mutex>

#include "backlog/store.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/agentlink/agentlink_testing.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "scorecard/scorecard.h"

namespace pellora::daemon {
namespace {

// The agent link's daemon of its own, with the daemon's log lines kept.
class ScorecardTest : public AgentLinkTest {
 protected:
  // The lambda holds `this` and takes `logMu`, because the daemon may log from its worker threads
  // while a test reads the lines.
  ScorecardTest() {
    d->logf = base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logged.emplace_back(line);
    });
  }
  // The daemon's workers log into this fixture's lines: it goes first.
  ~ScorecardTest() override { d.reset(); }

  // Reads the file afresh on each call, from the zero time on, so no event is too old. A failed
  // read fails the test but still returns an empty list, which the size checks then stop on.
  std::vector<scorecard::Event> events() {
    auto read = scorecard::Read(cfg->ScorecardPath, base::Time());
    EXPECT_TRUE(read);
    return read ? *read : std::vector<scorecard::Event>{};
  }
  // Hands out a copy made under the lock, so callers can walk it while the daemon goes on logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(logMu);
    return logged;
  }
  // Counts lines that contain the text. Tests compare the exact count, so a message logged twice
  // fails as surely as a missing one.
  int linesWith(const std::string& text) {
    int n = 0;
    for (const auto& l : lines()) n += base::Contains(l, text) ? 1 : 0;
    return n;
  }
  // Puts an app into the hub without a connection. It reports itself attending, which ends the
  // "nobody is attending" hold on the weekly card, and `name` is what its events carry as Device.
  // An empty `device` makes it an unpaired app.
  clientRef app(const std::string& device = "paired-1", const std::string& name = "Tavi's phone") {
    auto c = std::make_shared<hubClient>(nullptr);
    c->device = device;
    d->hub->add(c);
    clientPresence p;
    p.reported = true;
    p.attending = true;
    p.device = name;
    d->hub->setPresence(c, p);
    return c;
  }
  // Replaces the session's whole waiting state, so nothing of an earlier wait is left. An empty
  // `kind` ends the wait; the same `since` continues it, and a new one makes it another wait in
  // the sweep's eyes.
  void wait(const std::string& session, const std::string& kind, const std::string& tool, base::Time since) {
    d->reg->Update(session, [&](registry::Session& s) {
      s.Waiting = {};
      s.Waiting.kind = kind;
      s.Waiting.tool = tool;
      s.Waiting.since = since;
    });
  }

  std::mutex logMu;
  std::vector<std::string> logged;
};

// A UTC time on the one Sunday these tests use, from "HH:MM:SS"; a malformed string would
// dereference an empty result.
base::Time onSunday(const std::string& hms) { return *base::ParseRFC3339("2027-03-07T" + hms + "Z"); }

// The cases sit on the edges: 3600000 ms is still accepted and 3600001 is not, a zero length is
// dropped without a word, and kinds and modalities are matched with their exact case. The range
// check covers a crash report too, though a crash never stores its length.
TEST_F(ScorecardTest, AppReportsAreCheckedThenRecorded) {
  ASSERT_NE(d->scores, nullptr);
  auto c = app();
  const base::Time hourAgo = base::Time::Now().Add(-std::chrono::hours(1));
  struct Case {
    protocol::ScorecardEvent ev;
    bool recorded;
    std::string logLine;  // "" for none
  } cases[] = {
      {{.kind = "tap_to_audio", .ms = 3600000}, true, ""},
      {{.kind = "tap_to_audio", .ms = 3600001}, false,
       "scorecard: client 1 reported tap_to_audio of 3600001ms, out of range, ignoring"},
      {{.kind = "open_to_send", .ms = -1}, false, "scorecard: client 1 reported open_to_send of -1ms, out of range, ignoring"},
      {{.kind = "tap_to_audio"}, false, ""},
      {{.kind = "app_crash", .ms = 5000000}, false, "scorecard: client 1 reported app_crash of 5000000ms, out of range, ignoring"},
      {{.kind = "interaction", .via = "Voice"}, false,
       R"(scorecard: client 1 reported an interaction by "Voice", which is not a modality)"},
      {{.kind = "interaction", .via = "typed", .ms = 40}, true, ""},
      {{.kind = "App_crash"}, false, R"(scorecard: client 1 sent an unknown kind "App_crash", ignoring)"},
      {{.kind = "app_crash", .detail = "  ", .at = hourAgo}, true,
       "scorecard: client 1 reports the app crashed at " + hourAgo.Format("Jan 2 15:04:05") + ": -"},
      {{.kind = "app_crash", .detail = std::string(100, 'x'), .at = base::Time::Now().Add(std::chrono::minutes(1))}, true,
       ""},
  };
  // A running total over all cases, so an event written for a refused report is caught at that
  // very case.
  std::size_t expected = 0;
  for (const auto& tc : cases) {
    const std::size_t before = lines().size();
    d->scoreEventFromApp(c, tc.ev);
    expected += tc.recorded ? 1 : 0;
    EXPECT_EQ(events().size(), expected) << tc.ev.kind;
    if (!tc.logLine.empty()) {
      // Checked before `back()`, so that an older line, or none at all, can't stand in for the one
      // expected.
      ASSERT_GT(lines().size(), before) << tc.ev.kind;
      EXPECT_EQ(lines().back(), tc.logLine);
    } else if (tc.ev.kind != "app_crash") {
      // A crash is exempt because it logs its time, and the case with a future time is pulled back
      // to a `now` the table can't know.
      EXPECT_EQ(lines().size(), before) << tc.ev.kind;
    }
  }
  auto got = events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].MS, 3600000);
  EXPECT_EQ(got[0].Device, "Tavi's phone");
  EXPECT_EQ(got[1].Via, "typed");
  // The typed interaction came with 40 ms, but a length is stored only for `open_to_send` and
  // `tap_to_audio`.
  EXPECT_EQ(got[1].MS, 0);
  EXPECT_EQ(got[2].TS, hourAgo);
  EXPECT_EQ(got[2].Detail, "");
  EXPECT_EQ(got[3].Detail, std::string(80, 'x'));
  // The crash claimed a time one minute ahead, so it was stamped with the daemon's own clock
  // instead.
  EXPECT_FALSE(got[3].TS.After(base::Time::Now()));
  EXPECT_EQ(got[3].MS, 0);

  // An unpaired app, while pairing is required, records nothing.
  auto stranger = app("");
  d->scoreEventFromApp(stranger, {.kind = "app_crash"});
  EXPECT_EQ(events().size(), 4u);
}

// Of the first three heard ids only u2 yields an event: the empty id is skipped, and u1 was never
// recorded as made, so it isn't open. That gives five events: two commands, one start, one made,
// one heard.
TEST_F(ScorecardTest, SlashCommandsSessionStartsAndHeardRoads) {
  d->scoreSlashCommand("  /compact now please go", true);
  d->scoreSlashCommand("", false);
  d->scoreSessionStarted({.project = "  pellora  "}, {.ok = true});
  d->scoreSessionStarted({.project = "x"}, {.ok = false});
  d->scoreBriefingMade("u2", "s2");
  d->scoreBriefingsHeard({"", "u1", "u2"}, "digest");
  d->scoreBriefingsHeard({"u2"}, "seen");  // already heard: nothing more
  auto got = events();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Detail, "/compact");
  EXPECT_EQ(got[0].OK, std::optional<bool>(true));
  EXPECT_EQ(got[1].Detail, "");
  EXPECT_EQ(got[1].OK, std::optional<bool>(false));
  EXPECT_EQ(got[2].Via, "pellora");
  EXPECT_EQ(got[2].Detail, "pellora");
  EXPECT_EQ(got[4].Kind, "briefing_heard");
  EXPECT_EQ(got[4].ID, "u2");
  EXPECT_EQ(got[4].Via, "digest");
  // The recorder for several ids knows no sessions, so the event has none even though u2 was made
  // for s2.
  EXPECT_EQ(got[4].Session, "");
}

// Follows three waits through the sweeps. "old" is there at the first sweep and leaves no events,
// s1 is answered in the app, and s2 gives way to another wait without ever having shown something
// to answer.
TEST_F(ScorecardTest, NeedsYouSweep) {
  wait("old", "permission", "Bash", onSunday("09:00:00"));
  d->sweepNeedsYou(onSunday("10:00:00"));  // primed: nothing recorded
  wait("s1", "permission", "", onSunday("10:00:03"));
  d->sweepNeedsYou(onSunday("10:00:05"));
  // Set by hand because `scoreAppAnswered` stamps the real clock, which has nothing to do with
  // this test's Sunday.
  d->scoring().appAnswered["s1"] = onSunday("10:00:20");
  wait("s1", "permission", "Bash", onSunday("10:00:03"));  // the same wait gains a tool
  d->sweepNeedsYou(onSunday("10:00:10"));
  wait("s1", "", "", base::Time());
  wait("old", "", "", base::Time());
  wait("s2", "question", "", onSunday("10:00:21"));
  d->sweepNeedsYou(onSunday("10:00:25"));
  // s2 is replaced by a new wait between two sweeps; nobody answered in the app.
  wait("s2", "peer_message", "", onSunday("10:00:27"));
  d->sweepNeedsYou(onSunday("10:00:30"));

  auto got = events();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Kind, "needs_you_raised");
  EXPECT_EQ(got[0].Detail, "permission ");
  EXPECT_EQ(got[1].Kind, "needs_you_resolved");
  EXPECT_EQ(got[1].Session, "s1");
  EXPECT_EQ(got[1].Via, "app");
  // Timed from the sweep that raised it, 10:00:05, to the one that missed it, 10:00:25; the wait's
  // own `since` of 10:00:03 isn't used.
  EXPECT_EQ(got[1].MS, 20000);
  EXPECT_EQ(got[1].Real, std::optional<bool>(true));
  // Still without "Bash": the tool that came later made the wait real, but the kind and tool are
  // those of the raise.
  EXPECT_EQ(got[1].Detail, "permission ");
  EXPECT_EQ(got[2].Kind, "needs_you_raised");
  EXPECT_EQ(got[2].Session, "s2");
  EXPECT_EQ(got[3].Kind, "needs_you_resolved");
  EXPECT_EQ(got[3].Via, "terminal");
  EXPECT_EQ(got[3].Real, std::optional<bool>(false));
  EXPECT_EQ(got[3].Detail, "question ");
  EXPECT_EQ(got[4].Detail, "peer_message ");
  // The app answer of s1 is forgotten an hour after it, once s1 waits no more.
  d->sweepNeedsYou(onSunday("11:00:20"));
  // At 11:00:20 the answer is exactly one hour old, and only an older one is dropped.
  EXPECT_EQ(d->scoring().appAnswered.count("s1"), 1u);
  d->sweepNeedsYou(onSunday("11:01:21"));
  EXPECT_EQ(d->scoring().appAnswered.count("s1"), 0u);
}

// The answer at 10:00:02 comes before the raise at 10:00:05, so it can't belong to this wait and
// must not earn it "app".
TEST_F(ScorecardTest, AnAnswerBeforeTheRaiseIsAtTheTerminal) {
  d->sweepNeedsYou(onSunday("10:00:00"));
  wait("s1", "permission", "Bash", onSunday("10:00:04"));
  d->sweepNeedsYou(onSunday("10:00:05"));
  d->scoring().appAnswered["s1"] = onSunday("10:00:02");
  wait("s1", "", "", base::Time());
  d->sweepNeedsYou(onSunday("10:00:25"));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1].Via, "terminal");
}

// u1 has no session, u2 has a named one, and u3 is held in the backlog, which keeps it from being
// lost however old it gets. After 14 minutes none is due; after 16m3s u1 and u2 are.
TEST_F(ScorecardTest, LostBriefings) {
  const base::Time made = onSunday("10:00:00");
  d->scores->Record({.TS = made, .Kind = "briefing_made", .ID = "u1"});
  d->scores->Record({.TS = made, .Kind = "briefing_made", .ID = "u2", .Session = "s2"});
  d->reg->Update("s2", [](registry::Session& s) { s.Identity.name = "Pellora 2"; });
  d->scores->Record({.TS = made, .Kind = "briefing_made", .ID = "u3"});
  d->scores->Record({.TS = made, .Kind = "briefing_retained", .ID = "u3"});
  protocol::BacklogItem waiting;
  waiting.id = "u3";
  waiting.text = "still waiting";
  waiting.ts = base::Time::Now();
  ASSERT_TRUE(d->backlog->Enqueue(waiting));

  EXPECT_EQ(d->reconcileBriefings(onSunday("10:14:00")), 0);
  EXPECT_EQ(d->reconcileBriefings(onSunday("10:16:03")), 2);
  EXPECT_EQ(linesWith("BRIEFING LOST: u1 from -, made " + made.Local().Format("Jan 2 15:04:05") +
                      ", last made 16m3s ago, was neither heard nor is it waiting anywhere"),
            1);
  EXPECT_EQ(linesWith("BRIEFING LOST: u2 from Pellora 2,"), 1);
  EXPECT_EQ(d->reconcileBriefings(onSunday("10:30:00")), 0);  // reported once
  EXPECT_TRUE(d->scores->IsOpen("u3"));

  (void)d->backlog->PopID("u3");  // the backlog lets it go unheard
  EXPECT_EQ(d->reconcileBriefings(onSunday("10:35:00")), 1);
  auto got = events();
  EXPECT_EQ(got.back().Kind, "briefing_lost");
  EXPECT_EQ(got.back().Detail, "last retained");
}

// Outside the window not even a reason is logged, since the hour is checked before anything else.
// Inside it, thirteen checks from 18:00 to 19:00 meet the same obstacle and log it once.
TEST_F(ScorecardTest, WeeklyCardWindowAndBusyReasons) {
  // 2027-03-07 is a Sunday; the times are in UTC, the zone they are read in.
  for (auto t : {"17:59:59", "22:00:00"}) EXPECT_FALSE(d->maybeSpeakWeekly(onSunday(t))) << t;
  EXPECT_FALSE(d->maybeSpeakWeekly(*base::ParseRFC3339("2027-03-06T19:00:00Z")));
  EXPECT_TRUE(lines().empty());

  for (int minutes = 0; minutes <= 60; minutes += 5) {
    EXPECT_FALSE(d->maybeSpeakWeekly(onSunday("18:00:00").Add(std::chrono::minutes(minutes))));
  }
  EXPECT_EQ(linesWith("scorecard: weekly scorecard waits, nobody is attending"), 1);

  app();
  EXPECT_TRUE(d->maybeSpeakWeekly(onSunday("19:05:00")));
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "scorecard_spoken");
  EXPECT_EQ(got[0].Detail,
            "Your first measured week with Pellora, so nothing to compare yet. Every target I can measure was met.");
  EXPECT_EQ(linesWith("scorecard: saying the weekly scorecard: Your first measured week"), 1);
  // Spoken less than 6 days ago: not again; a week later it is.
  EXPECT_FALSE(d->maybeSpeakWeekly(onSunday("21:59:00")));
}

// Checks that the log lines and the in-memory state work on without a store, while the jobs that
// need one return 0 or false.
TEST_F(ScorecardTest, WithoutAStoreEverythingStillReturns) {
  d->scores.reset();
  auto c = app();
  d->scoreEventFromApp(c, {.kind = "tap_to_audio", .ms = 3600001});
  EXPECT_EQ(linesWith("out of range, ignoring"), 1);
  d->scoreSlashCommand("/x", true);
  d->scoreAppAnswered("s1");
  d->sweepNeedsYou(onSunday("10:00:00"));
  EXPECT_EQ(d->reconcileBriefings(onSunday("10:00:00")), 0);
  EXPECT_FALSE(d->maybeSpeakWeekly(onSunday("18:00:00")));
  EXPECT_EQ(d->scoring().appAnswered.count("s1"), 1u);
}

}  // namespace
}  // namespace pellora::daemon
