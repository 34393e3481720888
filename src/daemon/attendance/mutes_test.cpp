// Mutes on a fixed clock: set from the app, keeping briefings quietly,
// running out, surviving a restart, following a restarted session, the
// time phrases, and the spoken commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backlog/store.h"
#include "base/files.h"
#include "daemon/attendance/attendance.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;

// 2026-03-05 10:15:00 UTC.
base::Time at(int hour, int minute, int day = 5) {
  // The constant is 10:15 on day 5 and the arguments are offsets from it: at(9, 0, 6) adds 86400 -
  // 3600 - 900 = 81900 seconds, which is 9:00 the next day.
  return base::Time::Unix(1772705700 + (day - 5) * 86400 + (hour - 10) * 3600 + (minute - 15) * 60, 0).In(0);
}

// Runs a sandboxed daemon whose mute clock is the member `now`, so a test moves time by assigning
// to it.
class MuteTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override { startAt(at(10, 15)); }
  // Calling this again plays a restart: the old daemon is destroyed before the new one starts, and
  // mutes.json carries over. The clock can only be replaced after Start, because `muting` belongs
  // to the new daemon. Mutes load on first use, so they are still read against the fixed time.
  void startAt(base::Time t) {
    d.reset();
    now = t;
    Start(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})");
    d->muting->now = [this] { return now; };
  }
  // Registers or updates a session whose project equals its name, which is why log lines show the
  // name twice. Pass pid 0 for a session whose agent has gone.
  registry::Session session(const std::string& id, const std::string& name, std::int64_t pid = 100) {
    return d->reg->Update(id, [&](registry::Session& s) {
      s.Identity.name = name;
      s.Project = name;
      s.ClaudePID = pid;
    });
  }
  protocol::Answer answer(const registry::Session& s, bool needsInput = false) {
    protocol::Answer a;
    a.session_id = s.SessionID;
    a.project = s.Project;
    a.needs_input = needsInput;
    return a;
  }
  base::Time now;
};

// Follows one plain mute from the app's message to its end: a question gets through, a progress
// briefing is kept, the card hides both session and item, and the end is announced.
TEST_F(MuteTest, AnHourFromTheAppKeepsBriefingsQuietlyAndRunsOut) {
  registry::Session s = session("5e55a1de-aaaa", "sorrelby");
  protocol::MuteSession m;
  m.session_id = s.SessionID;
  m.for_ = "hour";
  d->handleMuteMessage(m);
  EXPECT_THAT(logged(), HasSubstr("mute: sorrelby (sorrelby, 5e55a1de) muted until 11:15 am, progress only, its "
                                  "questions and prompts still get through, by \"touch\""));
  ASSERT_TRUE(d->muteOf(s));

  // A briefing that needs input passes a plain mute and leaves nothing in the backlog, so the
  // count of one below comes from the second briefing alone.
  EXPECT_FALSE(d->muteTakes(s, answer(s, true), "sorrelby", "Which way?"));
  EXPECT_THAT(logged(), HasSubstr("briefing from sorrelby: muted until 11:15 am, but it needs him, so it gets through"));
  EXPECT_TRUE(d->muteTakes(s, answer(s), "sorrelby", "Tests pass."));
  EXPECT_THAT(logged(), testing::ContainsRegex("briefing from sorrelby: muted until 11:15 am, kept quietly as u[0-9]+"));
  auto items = d->backlog->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].muted);

  auto [sessions, shown] = d->cardInputs({s}, items);
  EXPECT_TRUE(sessions.empty());
  EXPECT_TRUE(shown.empty());

  // The clock stands exactly at the end time, which shows that a mute is over at that moment and
  // not just after it. The sweep is called directly instead of waiting for the timer.
  now = at(11, 15);
  d->expireMutes();
  EXPECT_THAT(logged(), HasSubstr("mute: sorrelby (sorrelby) unmuted, its mute ran out (it was until 11:15 am); 1 "
                                  "briefing from while it was muted still waiting"));
  EXPECT_FALSE(d->muteOf(s));
  // The persona's feed says both, as its own words.
  std::vector<std::string> said;
  for (const auto& e : d->pelloraFeed->history()) {
    if (e.tool == "mute") said.push_back(e.body);
  }
  EXPECT_EQ(said, (std::vector<std::string>{"Muted sorrelby until 11:15 am.",
                                            "Sorrelby's mute ran out. What it said meanwhile is still waiting."}));
}

// What an app gives as its "via" is its own text: one quoted line in the
// log, whichever of the two messages carries it.
TEST_F(MuteTest, AnAppsViaStaysOnItsOwnLine) {
  registry::Session s = session("5e55a1de-aaaa", "sorrelby");
  // Shaped like the start of a log line, so it would pass for a separate entry if the line break
  // before it were kept.
  const std::string forged = "2026/12/17 22:00:00.000000 mute: forged";
  protocol::MuteSession m;
  m.session_id = s.SessionID;
  m.via = "app\n" + forged;
  d->handleMuteMessage(m);
  protocol::UnmuteSession u;
  u.session_id = s.SessionID;
  // The run of x pushes the text past the 80-character cut, and the line break is the
  // two-character kind this time.
  u.via = "app\r\n" + forged + std::string(200, 'x');
  d->handleUnmuteMessage(u);
  // The second request takes the path where nothing is muted, which logs `via` in a message of its
  // own.
  d->handleUnmuteMessage(u);  // no longer muted
  const std::string quoted = "\"app" + forged + "\"";
  // What is left after the cut: 3 characters of "app", 39 of the forged text and 38 x make 80. The
  // line break is removed and takes up none of them.
  const std::string cut = "\"app" + forged + std::string(80 - 3 - forged.size(), 'x') + "\"";
  EXPECT_THAT(logged(), HasSubstr("still get through, by " + quoted));
  EXPECT_THAT(logged(), HasSubstr("mute: sorrelby (sorrelby) unmuted by " + cut));
  EXPECT_THAT(logged(), HasSubstr("mute: asked by " + cut + " to unmute 5e55a1de, which was not muted"));
  EXPECT_THAT(logged(), testing::Not(HasSubstr("\n" + forged)));
}

// One mute ends while the daemon is down and one has no end. After the restart the first is
// reported and dropped, and the second still holds with its scope.
TEST_F(MuteTest, AMuteThatEndedWhileStoppedIsDroppedAtStart) {
  registry::Session s = session("5e55a1de-aaaa", "sorrelby");
  registry::Session q = session("9001beef-bbbb", "quorvane");
  ASSERT_TRUE(d->muteSession(s.SessionID, at(11, 15), false, "touch"));
  // Outer spaces, the control character and the tab are all removed, not replaced by spaces, so
  // "the" and "app" run together in the file.
  ASSERT_TRUE(d->muteSession(q.SessionID, base::Time(), true, "  by\x01 the\tapp  "));
  EXPECT_THAT(base::ReadFile(d->mutesPath()).value_or(""), HasSubstr(R"("via": "by theapp")"));
  // Five minutes past the first mute's end. The file is read only when mutes() is called, so the
  // log lines appear after the next statement.
  startAt(at(11, 20));
  (void)d->mutes();
  EXPECT_THAT(logged(), HasSubstr("mute: sorrelby unmuted, its mute ran out at 11:15 am while the daemon was not running"));
  EXPECT_THAT(logged(), HasSubstr("mute: 1 mute kept from before the restart"));
  EXPECT_EQ(d->mutedSummary(), "Quorvane is muted until you unmute it, questions too.");
}

// Both halves use a new id with a known name and project; the difference is whether the first
// session's process still runs.
TEST_F(MuteTest, ARestartedSessionStaysMutedASecondLiveOneDoesNot) {
  registry::Session old = session("01d00000-aaaa", "sorrelby", 0);  // its agent has gone
  ASSERT_TRUE(d->muteSession(old.SessionID, base::Time(), false, "voice"));
  // Nothing links this session to the old one by id, so it is taken as a restart by its name,
  // project and ordinal and because the old agent is gone.
  registry::Session again = session("0e500000-bbbb", "sorrelby");
  ASSERT_TRUE(d->muteOf(again));
  EXPECT_THAT(logged(), HasSubstr("mute: sorrelby (0e500000) is sorrelby started again, so it stays muted until unmuted"));

  registry::Session alive = session("a1100000-cccc", "quorvane");
  ASSERT_TRUE(d->muteSession(alive.SessionID, base::Time(), false, "voice"));
  // Same name as a session that is still live, so the mute must stay with the first one.
  registry::Session second = session("5ec00000-dddd", "quorvane");
  EXPECT_FALSE(d->muteOf(second)) << "the first quorvane still runs";
}

// Checks the wording on each side of its limits: rounding up after a full minute, the band around
// an hour, and the switch from minutes to a clock time after 90.
TEST(MuteWords, TimePhrases) {
  base::Time now = at(10, 15);
  auto left = [&](base::Duration d) {
    muteRecord r;
    r.Until = now.Add(d);
    return muteLeft(r, now);
  };
  EXPECT_EQ(left(base::seconds(60)), "for another minute");
  EXPECT_EQ(left(base::seconds(61)), "for another two minutes");
  EXPECT_EQ(left(base::minutes(58)), "for about another hour");
  EXPECT_EQ(left(base::minutes(66)), "for another sixty-six minutes");
  EXPECT_EQ(left(base::minutes(91)), "until 11:46 am");
  // 4 hours 45 minutes from 10:15 is 15:00, a full hour, so it is spoken without minutes.
  EXPECT_EQ(left(base::hours(5) - base::minutes(15)), "until 3 in the afternoon");
  EXPECT_EQ(muteLeft(muteRecord{}, now), "until you unmute it");
  muteRecord morning;
  morning.Until = nextMorning(at(22, 0));
  EXPECT_EQ(muteLeft(morning, at(22, 0)), "until tomorrow morning");
  EXPECT_EQ(nextMorning(at(7, 59)), at(8, 0));
  // At eight exactly the next morning is a day later, while a minute earlier it is still the same
  // day.
  EXPECT_EQ(nextMorning(at(8, 0)), at(8, 0, 6));
  EXPECT_EQ(muteClock(at(9, 0, 6), now), "9:00 am tomorrow");
  EXPECT_EQ(muteClock(at(9, 0, 8), now), "9:00 am Mar 8");
}

// Runs whole spoken sentences through muteUtterance. The text is the reply, and the flag says
// whether the sentence was taken as a mute command.
TEST_F(MuteTest, SpokenCommands) {
  registry::Session s = session("5e55a1de-aaaa", "sorrelby");
  registry::Session q = session("9001beef-bbbb", "quorvane");
  // Unmuting with nothing muted is still a handled command and gets a reply.
  EXPECT_EQ(d->muteUtterance("unmute all"), (std::pair<std::string, bool>("Nothing was muted.", true)));
  EXPECT_EQ(d->muteUtterance("Okay, can you mute the sorrelby session for an hour please"),
            (std::pair<std::string, bool>("Muted sorrelby for an hour. Its questions still get through.", true)));
  ASSERT_TRUE(d->muteOf(s));
  EXPECT_EQ(d->muteOf(s)->Until, at(11, 15));
  EXPECT_EQ(d->muteUtterance("Mute quorvane for twenty minutes completely").first,
            "Muted quorvane for twenty minutes. Questions too, so if it gets stuck waiting on you, you won't hear.");
  // Quorvane was muted second but ends first, so it is named first.
  EXPECT_EQ(d->mutedSummary(),
            "Two are muted: quorvane for another twenty minutes, questions too and sorrelby for about another hour.");
  EXPECT_EQ(d->muteUtterance("what's muted?").first, d->mutedSummary());

  // None of these may set a mute: an unknown name, a count that is zero or not a number, a missing
  // or unclear target, a sentence that runs on, or a time over a week. A week is 168 hours or
  // 10080 minutes, so 169 and 10081 are the first values past it.
  for (const char* declined : {"Mute the deploy bot", "mute sorrelby for zero minutes", "mute sorrelby for several minutes",
                               "mute sorrelby for 169 hours", "mute sorrelby for 99999999 hours",
                               "mute sorrelby for 10081 minutes", "mute sorrelby for 999999999 minutes",
                               "mute", "mute it", "please mute sorrelby and quorvane and also every other session I have open right now"}) {
    EXPECT_FALSE(d->muteUtterance(declined).second) << declined;
  }
  EXPECT_THAT(logged(), HasSubstr(R"(mute: heard "Mute the deploy bot", which names no live session; routing it)"));
  EXPECT_THAT(logged(), HasSubstr(R"(mute: heard "mute sorrelby for 169 hours", longer than a mute may be (a week))"));
  // The declined sentences named sorrelby too; an end time that is still set shows they did not
  // replace its mute with an open one.
  EXPECT_FALSE(d->muteOf(s)->Until.IsZero()) << "the hour's mute is still the one set";
  // Exactly a week is allowed, and it replaces the end of the mute already set.
  EXPECT_EQ(d->muteUtterance("mute sorrelby for 168 hours").first,
            "Muted sorrelby for 168 hours. Its questions still get through.");
  EXPECT_EQ(d->muteOf(s)->Until, at(10, 15).Add(base::hours(168)));
  EXPECT_EQ(d->muteUtterance("unmute sorrelby").first, "Unmuted sorrelby.");
  EXPECT_EQ(d->muteUtterance("unmute sorrelby").first, "Sorrelby wasn't muted.");
}

TEST(MuteWords, KeysAndNumbers) {
  // The polite words at both ends go, and what stays is the command itself in lower case.
  EXPECT_EQ(muteWords("Okay, can you mute the sorrelby session for an hour please").first,
            "mute the sorrelby session for an hour");
  // A key drops filler words and writes a number word as a digit, so a spoken "sorrelby two"
  // becomes "sorrelby2".
  EXPECT_EQ(muteKey("the sorrelby two session"), "sorrelby2");
  EXPECT_EQ(muteKey("quorvane's"), "quorvane");
  EXPECT_EQ(wordNumber("twenty"), 20);
  EXPECT_EQ(wordNumber("ninety"), 90);
  // The article counts as one, while a word that is no number gives 0.
  EXPECT_EQ(wordNumber("an"), 1);
  EXPECT_EQ(wordNumber("no"), 0);
  // Three letters are enough to match the start of a name, whatever its case, and two are not.
  EXPECT_TRUE(nameMatches("sor", "Sorrelby"));
  EXPECT_FALSE(nameMatches("so", "Sorrelby"));
}

}  // namespace
}  // namespace pellora::daemon
