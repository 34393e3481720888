/*
 * Folds a log of events into a Card of counts and sample lists, then derives figures from it:
 * percentiles, a length in days, the eyes-free share and counted phrases. Summarize does the
 * folding in one pass; Baseline finds the log's first seven days and hands that period to it. The
 * Card keeps raw samples rather than averages, so Percentile sorts a copy each time it has samples
 * to rank. Nothing is shared between calls, and the events may come in any order.
 */
#include "scorecard/summary.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace pellora::scorecard {

bool eyesFree(std::string_view modality) {
  return modality == "voice" || modality == "airpods" || modality == "notification";
}

double Card::Days() const {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(To.Sub(From)).count();
  const double days = hours / 24;
  // The floor keeps daily rates from swelling: 3 interruptions in 3 hours give 3.0 a day, not 24.
  return days < 1.0 ? 1.0 : days;
}

Card Summarize(const std::vector<Event>& events, base::Time from, base::Time to) {
  Card c;
  c.From = from;
  c.To = to;
  // An unset flag is unknown, not false, so only an explicit false is counted.
  auto isFalse = [](const std::optional<bool>& b) { return b.has_value() && !*b; };
  auto sample = [](std::vector<std::int64_t>& list, std::int64_t ms) {
    // A zero or negative time is no sample, though the event itself is still counted.
    if (ms > 0) list.push_back(ms);
  };
  for (const auto& ev : events) {
    // Half-open, so an event on the border of two weeks falls in the later one alone.
    if (ev.TS.Before(from) || !ev.TS.Before(to)) continue;
    ++c.Events;
    const std::string& k = ev.Kind;
    if (k == "briefing_made") {
      ++c.Made;
    } else if (k == "briefing_live") {
      ++c.Live;
      sample(c.BriefingLengths, ev.MS);
    } else if (k == "briefing_retained") {
      ++c.Retained;
    } else if (k == "briefing_heard") {
      ++c.Heard;
    } else if (k == "briefing_dismissed") {
      ++c.Dismissed;
    } else if (k == "briefing_lost") {
      ++c.Lost;
    } else if (k == "tap_to_audio") {
      sample(c.TapToAudio, ev.MS);
    } else if (k == "app_crash") {
      ++c.Crashes;
    } else if (k == "needs_you_raised") {
      ++c.NeedsRaised;
    } else if (k == "needs_you_resolved") {
      ++c.NeedsResolved;
      if (ev.Via == "app") ++c.NeedsInApp;
      else ++c.NeedsAtTerminal;
      if (isFalse(ev.Real)) ++c.NeedsNothingToShow;
      sample(c.NeedsWaits, ev.MS);
    } else if (k == "interaction") {
      ++c.Interactions[ev.Via];
    } else if (k == "open_to_send") {
      sample(c.OpenToSend, ev.MS);
    } else if (k == "interruption") {
      ++c.Interruptions;
      if (isFalse(ev.Attending)) ++c.InterruptionsUnattended;
      if (ev.Devices > 1) ++c.InterruptionsMultiDevice;
    } else if (k == "slash_command") {
      ++c.SlashCommands;
      if (isFalse(ev.OK)) ++c.SlashFailed;
    } else if (k == "session_started") {
      if (ev.Via == "pellora") ++c.SessionsFromPellora;
      else ++c.SessionsStarted;
    }
  }
  return c;
}

std::pair<std::int64_t, bool> Percentile(const std::vector<std::int64_t>& samples, double p) {
  if (samples.empty()) return {0, false};
  std::vector<std::int64_t> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(sorted.size());
  // Four samples at p 90 give ceil(3.6), rank 4, the largest. Ranks start at 1, hence the index
  // below.
  auto rank = static_cast<std::int64_t>(std::ceil((p / 100) * n));
  if (rank < 1) rank = 1;
  if (rank > static_cast<std::int64_t>(sorted.size())) rank = static_cast<std::int64_t>(sorted.size());
  return {sorted[static_cast<std::size_t>(rank - 1)], true};
}

std::pair<Card, bool> Baseline(const std::vector<Event>& events, base::Time now) {
  if (events.empty()) return {Card{}, false};
  base::Time earliest = events.front().TS;
  for (const auto& ev : events) {
    // The log need not be sorted, so the front event is only a first guess.
    if (ev.TS.Before(earliest)) earliest = ev.TS;
  }
  const base::Time weekEnd = earliest.Add(std::chrono::hours(7 * 24));
  // A partial week would give a baseline that shifts as events arrive.
  if (now.Before(weekEnd)) return {Card{}, false};
  return {Summarize(events, earliest, weekEnd), true};
}

std::string count(double n, std::string_view one, std::string_view many) {
  // Rounding comes first, so 0.4 reads as none and 2.5 as 3.
  const auto whole = static_cast<std::int64_t>(std::round(n));
  if (whole == 0) return base::Sprintf("no %s", many);
  if (whole == 1) return base::Sprintf("one %s", one);
  return base::Sprintf("%d %s", whole, many);
}

std::pair<double, std::int64_t> eyesFreeShare(const Card& c) {
  std::int64_t total = 0, free = 0;
  for (const auto& [via, n] : c.Interactions) {
    total += n;
    if (eyesFree(via)) free += n;
  }
  if (total == 0) return {0, 0};
  return {static_cast<double>(free) / static_cast<double>(total), total};
}

}  // namespace pellora::scorecard
