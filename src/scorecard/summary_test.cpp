/*
 * Checks the scorecard from events to words: the counting in Summarize, the figures derived from a
 * Card, the text report and the weekly spoken text. Events are placed at whole hours from one
 * fixed start, which makes the edges of a period exact. The report and spoken cases also set Card
 * fields by hand, to reach a value without listing the events behind it. Their texts are compared
 * as strings, so a change of wording or column width breaks them.
 */
#include "scorecard/summary.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.h"

namespace pellora::scorecard {
namespace {

const base::Time kFrom = *base::ParseRFC3339("2027-03-07T09:00:00Z");

base::Time at(int hours) { return kFrom.Add(std::chrono::hours(hours)); }

// The list sits on the edges of the period and of the fields: missing Via, unset flags, zero and
// negative times, and a kind that has no counter of its own.
TEST(Summary, CountsEachKindInThePeriod) {
  std::vector<Event> events = {
      {.TS = at(-1), .Kind = "briefing_made"},  // before the period
      {.TS = at(0), .Kind = "briefing_made"},
      {.TS = at(2), .Kind = "briefing_live", .MS = 0},
      {.TS = at(1), .Kind = "briefing_live", .MS = 4000},
      {.TS = at(1), .Kind = "needs_you_resolved", .MS = 20000, .Real = false},
      {.TS = at(1), .Kind = "needs_you_resolved", .Via = "app", .MS = -5},
      {.TS = at(1), .Kind = "interaction", .Via = "voice"},
      {.TS = at(1), .Kind = "interaction"},
      {.TS = at(1), .Kind = "interruption", .Attending = false, .Devices = 2},
      {.TS = at(1), .Kind = "interruption", .Devices = 1},
      {.TS = at(1), .Kind = "slash_command", .OK = false},
      {.TS = at(1), .Kind = "slash_command"},
      {.TS = at(1), .Kind = "session_started", .Via = "pellora"},
      {.TS = at(1), .Kind = "session_started", .Via = "Pellora"},
      {.TS = at(1), .Kind = "session_started"},
      {.TS = at(1), .Kind = "briefing_restored"},
      {.TS = at(1), .Kind = "tap_to_audio", .MS = 900},
      {.TS = at(24), .Kind = "app_crash"},  // at `to`: out
  };
  Card c = Summarize(events, at(0), at(24));
  // 18 events are listed; the one an hour early and the one exactly at the end fall out.
  // briefing_restored is among the 16, though it adds to no other field.
  EXPECT_EQ(c.Events, 16);
  EXPECT_EQ(c.Made, 1);
  EXPECT_EQ(c.Live, 2);
  // The live briefing with MS 0 counts in Live but leaves no length.
  EXPECT_EQ(c.BriefingLengths, std::vector<std::int64_t>{4000});
  EXPECT_EQ(c.NeedsResolved, 2);
  EXPECT_EQ(c.NeedsInApp, 1);
  // The event without a Via lands here, since anything but app counts as the terminal.
  EXPECT_EQ(c.NeedsAtTerminal, 1);
  EXPECT_EQ(c.NeedsNothingToShow, 1);
  EXPECT_EQ(c.NeedsWaits, std::vector<std::int64_t>{20000});
  // An interaction without a Via is kept under the empty key and so weighs in the total of
  // eyesFreeShare.
  EXPECT_EQ(c.Interactions, (std::map<std::string, std::int64_t>{{"", 1}, {"voice", 1}}));
  EXPECT_EQ(c.Interruptions, 2);
  EXPECT_EQ(c.InterruptionsUnattended, 1);
  EXPECT_EQ(c.InterruptionsMultiDevice, 1);
  EXPECT_EQ(c.SlashCommands, 2);
  EXPECT_EQ(c.SlashFailed, 1);
  EXPECT_EQ(c.SessionsFromPellora, 1);
  // The match on Via is case-sensitive: Pellora with a capital counts here, beside the event
  // without a Via.
  EXPECT_EQ(c.SessionsStarted, 2);
  EXPECT_EQ(c.TapToAudio, std::vector<std::int64_t>{900});
  EXPECT_EQ(c.Crashes, 0);
}

TEST(Summary, PercentileDaysBaselineAndCount) {
  std::vector<std::int64_t> samples = {3000, 1000, 2000, 4000};
  // Sorted, the samples run from 1000 to 4000. p 50 takes rank ceil(2.0), which is 2, and p 90
  // takes ceil(3.6), which is 4.
  EXPECT_EQ(Percentile(samples, 50), std::make_pair(std::int64_t{2000}, true));
  EXPECT_EQ(Percentile(samples, 90), std::make_pair(std::int64_t{4000}, true));
  EXPECT_EQ(samples, (std::vector<std::int64_t>{3000, 1000, 2000, 4000}));
  EXPECT_EQ(Percentile({}, 50), std::make_pair(std::int64_t{0}, false));
  EXPECT_EQ(Percentile({7}, 90).first, 7);

  EXPECT_EQ(Summarize({}, at(0), at(3)).Days(), 1.0);
  EXPECT_EQ(Summarize({}, at(0), at(36)).Days(), 1.5);

  // The earliest event is second, so trusting the first would start the week 30 hours late. The
  // third lies exactly on the week's end and stays out of the count.
  std::vector<Event> log = {{.TS = at(30), .Kind = "interruption"}, {.TS = at(0), .Kind = "interruption"},
                            {.TS = at(7 * 24), .Kind = "interruption"}};
  EXPECT_FALSE(Baseline(log, at(7 * 24 - 1)).second);
  auto [base, has] = Baseline(log, at(7 * 24));
  ASSERT_TRUE(has);
  EXPECT_EQ(base.From, at(0));
  EXPECT_EQ(base.Interruptions, 2);
  EXPECT_FALSE(Baseline({}, at(0)).second);

  struct {
    double n;
    std::string said;
  } counts[] = {{0, "no app crashes"}, {1, "one app crash"}, {2.5, "3 app crashes"}, {0.4, "no app crashes"},
                {1.5, "2 app crashes"}};
  // Halves round away from zero, so 1.5 becomes 2 and takes the plural.
  for (const auto& c : counts) EXPECT_EQ(count(c.n, "app crash", "app crashes"), c.said) << c.n;
}

std::string rendered(const Card& c, const Card& base, bool hasBase, const std::string& title) {
  std::ostringstream out;
  Render(out, c, base, hasBase, title);
  return out.str();
}

TEST(Report, AnEmptyDay) {
  Card c = Summarize({}, at(0), at(24));
  // The report prints local time, so the expected header is formatted the same way and holds in
  // whichever time zone the test runs.
  const std::string want = "Scorecard, the last day (" + at(0).Local().Format("Jan 2 15:04") + " to " +
                           at(24).Local().Format("Jan 2 15:04") + ")\n" + R"(
R1 Trust
  Briefings lost               0         target 0 a week                    ok
  Tap to first audio, p90      no data   target under 2s                    -
  App crashes                  0         target 0 a week                    ok
  Needs you, nothing to show   0         target 0 (of 0 resolved)           ok
                               (waits with no tool, prompt or question seen, standing in for no real prompt)

R2 Eyes up
  Without the screen           no data   target 80%                         -
  Open to first send, p90      no data   target under 5s                    -
                               (the app's open to first send, standing in for pocket to speaking)
  The walk test                -         passes                             judged by Tavi

R3 Lives with you
  Interruptions a day          0.0       baseline after a full week         -
                               0 with someone attending, 0 with nobody
  During Focus or quiet hours  -         target 0                           not measured yet (#501)
  Spoken on two devices        0         target 0                           ok

R4 Show me
  Features handed back as demo -         target 75%                         not measured yet (#503)
  Briefing length, median      no data   target under 30s                   -
                               (how long one plays, standing in for heard and understood)

Behind the numbers
  0 briefings made: 0 live, 0 retained, 0 heard, 0 dismissed, 0 lost
  0 Needs you raised, 0 resolved (0 in the app, 0 at the terminal), no waits resolved
  0 slash commands (0 failed), 0 sessions started, 0 of them from Pellora
  Weekly targets are compared with 1.0 days of data.
)";
  EXPECT_EQ(rendered(c, Card{}, false, "Scorecard, the last day"), want);
}

TEST(Report, RowsAgainstTheirTargets) {
  Card c = Summarize({}, at(0), at(7 * 24));
  c.TapToAudio = {2000};
  c.Lost = 1;
  // Four of five are eyes-free, exactly the 80% that passes. The line expected below follows the
  // report order, not the map's alphabetical order.
  c.Interactions = {{"voice", 3}, {"tap", 1}, {"airpods", 1}};
  c.BriefingLengths = {1999, 1999};
  c.Interruptions = 7;
  c.InterruptionsUnattended = 2;
  c.NeedsWaits = {60000};
  Card base = Summarize({}, at(0), at(7 * 24));
  // 14 in seven days are 2.0 a day, and the target is half of that; this week's 7 make 1.0.
  base.Interruptions = 14;
  const std::string text = rendered(c, base, true, "Scorecard, the last week");
  auto has = [&](const std::string& line) { EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text; };
  has("  Briefings lost               1         target 0 a week                    MISSED");
  has("  Tap to first audio, p90      2.0s      target under 2s (1 tap)            MISSED");
  has("  Without the screen           80%       target 80% (5 interactions)        ok");
  has("                               voice 3, airpods 1, tap 1");
  has("  Interruptions a day          1.0       target under 1.0 (half of 2.0)     ok");
  has("                               5 with someone attending, 2 with nobody");
  has("  Briefing length, median      2.0s      target under 30s (2 briefings)     ok");
  has("  0 Needs you raised, 0 resolved (0 in the app, 0 at the terminal), median wait 1m00s");
  // A full week needs no note about its length, unlike the one-day report above.
  EXPECT_EQ(text.find("Weekly targets"), std::string::npos);

  // Rounds to the same 2.0s as before but passes, so the verdict must come from the milliseconds.
  c.TapToAudio = {1999};
  // A baseline of none makes the target 0.0, which 1.0 a day misses.
  base.Interruptions = 0;
  const std::string again = rendered(c, base, true, "t");
  EXPECT_NE(again.find("  Tap to first audio, p90      2.0s      target under 2s (1 tap)            ok\n"), std::string::npos);
  EXPECT_NE(again.find("target under 0.0 (half of 0.0)     MISSED\n"), std::string::npos) << again;
}

// Parts of a unit are cut, not rounded: 59999 ms stays 59s. From an hour up the seconds are left
// out.
TEST(Report, HumanMS) {
  struct {
    std::int64_t ms;
    std::string text;
  } cases[] = {{999, "0s"}, {45000, "45s"}, {59999, "59s"}, {60000, "1m00s"}, {185000, "3m05s"}, {3600000, "1h00m"},
               {3720000, "1h02m"}};
  for (const auto& c : cases) EXPECT_EQ(humanMS(c.ms), c.text) << c.ms;
}

Card week(std::vector<Event> events, base::Time from) { return Summarize(events, from, from.Add(std::chrono::hours(7 * 24))); }

TEST(Spoken, TheWeeklyText) {
  const base::Time prevFrom = at(0), thisFrom = at(7 * 24);
  auto events = [](base::Time t, std::vector<std::string> kinds) {
    std::vector<Event> out;
    for (auto& k : kinds) out.push_back(Event{.TS = t, .Kind = k});
    return out;
  };
  Card prev = week(events(prevFrom, {"briefing_lost", "briefing_lost"}), prevFrom);
  Card now = week(events(thisFrom, {"app_crash"}), thisFrom);
  EXPECT_EQ(Spoken(now, prev),
            "Your week with Pellora. Better: no briefings lost, against 2 briefings lost the week before. Worse: one "
            "app crash, against no app crashes the week before. One thing to fix: the app crashing.");

  EXPECT_EQ(Spoken(now, week({}, prevFrom)),
            "Your first measured week with Pellora, so nothing to compare yet. One thing to fix: the app crashing.");
  EXPECT_EQ(Spoken(week({}, thisFrom), week({}, prevFrom)),
            "Your first measured week with Pellora, so nothing to compare yet. Every target I can measure was met.");

  // briefing_made only keeps the week from being empty; no row measures it.
  Card same = week(events(thisFrom, {"briefing_made"}), thisFrom);
  same.TapToAudio = {1240};
  Card sameBefore = week(events(prevFrom, {"briefing_made"}), prevFrom);
  // 1.16 and 1.24 seconds are both said as 1.2, so the row is dropped.
  sameBefore.TapToAudio = {1160};
  EXPECT_EQ(Spoken(same, sameBefore),
            "Your week with Pellora. Nothing got better. Nothing got worse. Every target I can measure was met.");

  // Three rows better: two are said; tap samples only this week still make the fix.
  Card better = week({}, thisFrom);
  better.Events = 1;
  // 85% is above the target, so this row improves without becoming the fix. firstTwo leaves it
  // unsaid, as lost briefings and crashes come earlier.
  better.Interactions = {{"voice", 85}, {"tap", 15}};
  better.TapToAudio = {2500};
  Card worseBefore = week({}, prevFrom);
  // Spoken takes a previous week with 0 events as unmeasured, and fields set by hand do not raise
  // that count.
  worseBefore.Events = 1;
  worseBefore.Lost = 1;
  worseBefore.Crashes = 2;
  worseBefore.Interactions = {{"voice", 70}, {"tap", 30}};
  worseBefore.Interruptions = 7;
  EXPECT_EQ(Spoken(better, worseBefore),
            "Your week with Pellora. Better: no briefings lost, against one briefing lost the week before; no app "
            "crashes, against 2 app crashes the week before. Nothing got worse. One thing to fix: the wait from a tap "
            "to sound, which should be under two seconds.");
  // Equal losses in both weeks are left out of the lists, yet the miss still takes the fix from
  // the slow taps, which come later in the rows.
  better.Lost = 1;
  better.Interruptions = 7;
  // 3 over seven days is 0.43, said as 0.4; 7 over seven is 1.0.
  worseBefore.Interruptions = 3;
  EXPECT_NE(Spoken(better, worseBefore).find("Worse: 1.0 interruptions a day, against 0.4 interruptions a day"),
            std::string::npos);
  EXPECT_NE(Spoken(better, worseBefore).find("One thing to fix: lost briefings, which should be none."), std::string::npos);
}

}  // namespace
}  // namespace pellora::scorecard
