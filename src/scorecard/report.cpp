// The text report of `pellora scorecard`: one period against the targets.
#include <ostream>

#include "base/format.h"
#include "base/strings.h"
#include "scorecard/summary.h"

namespace pellora::scorecard {
namespace {

// The widths pad but never cut, so a longer text pushes the columns after it to the right.
// "Features handed back as demo" fills the label column exactly, at 28 characters.
void reportRow(std::ostream& w, std::string_view label, const std::string& value, const std::string& target,
               std::string_view verdict) {
  w << base::Sprintf("  %-28s %-9s %-34s %s\n", label, value, target, verdict);
}

void reportNote(std::ostream& w, const std::string& text) { w << base::Sprintf("  %-28s %s\n", "", text); }

void reportHeading(std::ostream& w, std::string_view heading) { w << "\n" << heading << "\n"; }

// The plural is made by adding an s, so a noun must form its plural that way: 0 gives "0 taps", 1
// gives "1 tap".
std::string sampleCount(std::int64_t n, std::string_view noun) {
  if (n == 1) return base::Sprintf("1 %s", noun);
  return base::Sprintf("%d %ss", n, noun);
}

std::string_view verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// A latency row: the percentile in seconds against a limit in seconds.
void latencyRow(std::ostream& w, std::string_view label, const std::vector<std::int64_t>& samples, double p,
                int limitSeconds, std::string_view noun) {
  const std::string bare = base::Sprintf("target under %ds", limitSeconds);
  auto [ms, has] = Percentile(samples, p);
  // Without samples there is nothing to judge, so the row shows a dash instead of a verdict and
  // the target goes without a count.
  if (!has) {
    reportRow(w, label, "no data", bare, "-");
    return;
  }
  // The verdict uses the raw milliseconds, not the rounded text, and reaching the limit is a miss:
  // against 2 seconds, 1999 ms and 2000 ms both print as "2.0s", yet the first is ok and the
  // second MISSED.
  reportRow(w, label, base::Sprintf("%.1fs", static_cast<double>(ms) / 1000),
            base::Sprintf("%s (%s)", bare, sampleCount(static_cast<std::int64_t>(samples.size()), noun)),
            verdict(ms < static_cast<std::int64_t>(limitSeconds) * 1000));
}

std::string reportTime(base::Time t) { return t.Local().Format("Jan 2 15:04"); }

}  // namespace

// Each form drops what it cannot show instead of rounding: 59,999 ms is "59s", 60,000 ms is
// "1m00s" and 3,661,000 ms is "1h01m". Hours are the largest unit, so 90,000,000 ms reads
// "25h00m".
std::string humanMS(std::int64_t ms) {
  if (ms < 60'000) return base::Sprintf("%ds", ms / 1000);
  if (ms < 3'600'000) return base::Sprintf("%dm%02ds", ms / 60'000, (ms % 60'000) / 1000);
  return base::Sprintf("%dh%02dm", ms / 3'600'000, (ms % 3'600'000) / 60'000);
}

// The baseline is read only when hasBase is true, and then only for its interruptions per day.
void Render(std::ostream& w, const Card& c, const Card& baseline, bool hasBase, const std::string& title) {
  w << base::Sprintf("%s (%s to %s)\n", title, reportTime(c.From), reportTime(c.To));

  reportHeading(w, "R1 Trust");
  reportRow(w, "Briefings lost", base::Sprintf("%d", c.Lost), "target 0 a week", verdict(c.Lost == 0));
  latencyRow(w, "Tap to first audio, p90", c.TapToAudio, 90, 2, "tap");
  reportRow(w, "App crashes", base::Sprintf("%d", c.Crashes), "target 0 a week", verdict(c.Crashes == 0));
  reportRow(w, "Needs you, nothing to show", base::Sprintf("%d", c.NeedsNothingToShow),
            base::Sprintf("target 0 (of %d resolved)", c.NeedsResolved), verdict(c.NeedsNothingToShow == 0));
  reportNote(w, "(waits with no tool, prompt or question seen, standing in for no real prompt)");

  reportHeading(w, "R2 Eyes up");
  auto [share, total] = eyesFreeShare(c);
  if (total == 0) {
    reportRow(w, "Without the screen", "no data", "target 80%", "-");
  } else {
    // share is a fraction, scaled by 100 only for printing; 0.796 prints as "80%" but is MISSED,
    // because the unrounded value is compared with 0.8.
    reportRow(w, "Without the screen", base::Sprintf("%.0f%%", share * 100),
              base::Sprintf("target 80%% (%s)", sampleCount(total, "interaction")), verdict(share >= 0.8));
    std::vector<std::string> parts;
    // Walking Modalities rather than the map fixes the order of the parts; a modality with no
    // entry or a zero count is left out.
    for (auto modality : Modalities) {
      auto it = c.Interactions.find(std::string(modality));
      if (it != c.Interactions.end() && it->second > 0) parts.push_back(base::Sprintf("%s %d", modality, it->second));
    }
    reportNote(w, base::Join(parts, ", "));
  }
  latencyRow(w, "Open to first send, p90", c.OpenToSend, 90, 5, "opening");
  reportNote(w, "(the app's open to first send, standing in for pocket to speaking)");
  reportRow(w, "The walk test", "-", "passes", "judged by Tavi");

  reportHeading(w, "R3 Lives with you");
  const double rate = static_cast<double>(c.Interruptions) / c.Days();
  if (hasBase) {
    const double baseRate = static_cast<double>(baseline.Interruptions) / baseline.Days();
    // The target is half the baseline's daily rate: 14 interruptions over 7 days give 2.0 a day
    // and a target of 1.0. A baseline of zero makes the limit zero, which a rate of zero still
    // meets because the test is <=.
    reportRow(w, "Interruptions a day", base::Sprintf("%.1f", rate),
              base::Sprintf("target under %.1f (half of %.1f)", baseRate / 2, baseRate), verdict(rate <= baseRate / 2));
  } else {
    reportRow(w, "Interruptions a day", base::Sprintf("%.1f", rate), "baseline after a full week", "-");
  }
  w << base::Sprintf("  %-28s %d with someone attending, %d with nobody\n", "",
                     c.Interruptions - c.InterruptionsUnattended, c.InterruptionsUnattended);
  reportRow(w, "During Focus or quiet hours", "-", "target 0", "not measured yet (#501)");
  reportRow(w, "Spoken on two devices", base::Sprintf("%d", c.InterruptionsMultiDevice), "target 0",
            verdict(c.InterruptionsMultiDevice == 0));

  reportHeading(w, "R4 Show me");
  reportRow(w, "Features handed back as demo", "-", "target 75%", "not measured yet (#503)");
  latencyRow(w, "Briefing length, median", c.BriefingLengths, 50, 30, "briefing");
  reportNote(w, "(how long one plays, standing in for heard and understood)");

  reportHeading(w, "Behind the numbers");
  w << base::Sprintf("  %s made: %d live, %d retained, %d heard, %d dismissed, %d lost\n", sampleCount(c.Made, "briefing"),
                     c.Live, c.Retained, c.Heard, c.Dismissed, c.Lost);
  auto [median, hasWaits] = Percentile(c.NeedsWaits, 50);
  w << base::Sprintf("  %d Needs you raised, %d resolved (%d in the app, %d at the terminal), %s\n", c.NeedsRaised,
                     c.NeedsResolved, c.NeedsInApp, c.NeedsAtTerminal,
                     hasWaits ? "median wait " + humanMS(median) : std::string("no waits resolved"));
  w << base::Sprintf("  %s (%d failed), %s started, %d of them from Pellora\n", sampleCount(c.SlashCommands, "slash command"),
                     c.SlashFailed, sampleCount(c.SessionsStarted, "session"), c.SessionsFromPellora);
  const double weeks = c.Days() / 7;
  // Shown only for a period shorter than a week: 3.5 days make weeks 0.5 and the line appears,
  // while 7 days or more, or an empty period, add nothing.
  if (weeks > 0 && weeks < 1) w << base::Sprintf("  Weekly targets are compared with %.1f days of data.\n", c.Days());
}

}  // namespace pellora::scorecard
