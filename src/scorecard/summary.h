// The scorecard's readers: Summarize folds the events of one period into a
// Card, Baseline gives the Card of the log's first full week, Render writes
// the text report of `pellora scorecard`, and Spoken the weekly card the
// persona says. Pure functions of their inputs: thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "scorecard/scorecard.h"

namespace pellora::scorecard {

// The interaction modalities in report order; the first three are eyes-free.
inline constexpr std::array<std::string_view, 5> Modalities = {"voice", "airpods", "notification", "tap", "typed"};
bool eyesFree(std::string_view modality);

// The summary of one period, from From (included) to To (excluded).
struct Card {
  base::Time From;
  base::Time To;
  std::int64_t Events = 0;
  std::int64_t Made = 0;
  std::int64_t Live = 0;
  std::int64_t Retained = 0;
  std::int64_t Heard = 0;
  std::int64_t Dismissed = 0;
  std::int64_t Lost = 0;
  std::vector<std::int64_t> TapToAudio;
  std::int64_t Crashes = 0;
  std::int64_t NeedsRaised = 0;
  std::int64_t NeedsResolved = 0;
  std::int64_t NeedsNothingToShow = 0;
  std::int64_t NeedsInApp = 0;
  std::int64_t NeedsAtTerminal = 0;
  std::vector<std::int64_t> NeedsWaits;
  std::map<std::string, std::int64_t> Interactions;
  std::vector<std::int64_t> OpenToSend;
  std::int64_t Interruptions = 0;
  std::int64_t InterruptionsUnattended = 0;
  std::int64_t InterruptionsMultiDevice = 0;
  std::vector<std::int64_t> BriefingLengths;
  std::int64_t SlashCommands = 0;
  std::int64_t SlashFailed = 0;
  std::int64_t SessionsStarted = 0;
  std::int64_t SessionsFromPellora = 0;

  // The period's length in days, never less than 1.
  double Days() const;
};

Card Summarize(const std::vector<Event>& events, base::Time from, base::Time to);
// The nearest-rank percentile `p` (at most 100) of the samples; (0, false)
// for none. The samples are left as they are.
std::pair<std::int64_t, bool> Percentile(const std::vector<std::int64_t>& samples, double p);
// The Card of the log's first 7 days; false until the log holds a full week.
std::pair<Card, bool> Baseline(const std::vector<Event>& events, base::Time now);
// A number of things for speech: "no ...", "one ...", "3 ...".
std::string count(double n, std::string_view one, std::string_view many);

// The eyes-free share of the interactions and their total.
std::pair<double, std::int64_t> eyesFreeShare(const Card& c);

// The text report of one period against the targets.
void Render(std::ostream& w, const Card& c, const Card& baseline, bool hasBase, const std::string& title);
// A duration in milliseconds for the report: "45s", "3m05s", "1h02m".
std::string humanMS(std::int64_t ms);

// The weekly card's text: this week against the one before.
std::string Spoken(const Card& thisWeek, const Card& prev);

}  // namespace pellora::scorecard
