// The weekly card the persona says: what got better and worse since the
// week before, and the first missed target to fix.
#include <functional>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "scorecard/summary.h"

namespace pellora::scorecard {
namespace {

// Measure returns nullopt when a week holds nothing to measure, which drops the row from the
// comparison. Missed looks at this week alone, so the row can still supply the fix.
struct weeklyRow {
  std::string_view Name;
  std::function<std::optional<double>(const Card&)> Measure;
  std::function<bool(const Card&)> Missed;
  bool LowerIsBetter = true;
  std::function<std::string(double)> Say;
  // Empty for a row without a target, which Spoken then never picks.
  std::string_view Fix;
};

std::optional<double> tapSeconds(const Card& c) {
  auto [ms, has] = Percentile(c.TapToAudio, 90);
  // No samples must not become 0 seconds, which would be said as a perfect time.
  if (!has) return std::nullopt;
  return static_cast<double>(ms) / 1000;
}

const std::vector<weeklyRow>& weeklyRows() {
  // Built on the first call and never freed. The order carries meaning: earlier rows win the fix
  // and fill the two places in each list.
  static const auto* rows = new std::vector<weeklyRow>{
      {"lost briefings", [](const Card& c) { return std::optional<double>(static_cast<double>(c.Lost)); },
       [](const Card& c) { return c.Lost > 0; }, true,
       [](double v) { return count(v, "briefing lost", "briefings lost"); }, "lost briefings, which should be none"},
      {"tap to audio", tapSeconds,
       [](const Card& c) {
         auto [ms, has] = Percentile(c.TapToAudio, 90);
         // Judged in milliseconds, not on the spoken text: 1999 ms passes and 2000 misses, though
         // both are said as 2.0 seconds.
         return has && ms >= 2000;
       },
       true, [](double v) { return base::Sprintf("%.1f seconds from a tap to sound", v); },
       "the wait from a tap to sound, which should be under two seconds"},
      {"crashes", [](const Card& c) { return std::optional<double>(static_cast<double>(c.Crashes)); },
       [](const Card& c) { return c.Crashes > 0; }, true,
       [](double v) { return count(v, "app crash", "app crashes"); }, "the app crashing"},
      {"eyes free",
       [](const Card& c) -> std::optional<double> {
         auto [share, total] = eyesFreeShare(c);
         if (total == 0) return std::nullopt;
         return share * 100;
       },
       [](const Card& c) {
         auto [share, total] = eyesFreeShare(c);
         // Exactly 80 of 100 passes. A share of 0.796 misses, although Say rounds it to 80
         // percent.
         return total > 0 && share < 0.8;
       },
       false, [](double v) { return base::Sprintf("%.0f percent done without the screen", v); },
       "doing more without the screen; the target is eighty percent"},
      {"interruptions", [](const Card& c) { return std::optional<double>(static_cast<double>(c.Interruptions) / c.Days()); },
       [](const Card&) { return false; }, true,
       [](double v) { return base::Sprintf("%.1f interruptions a day", v); }, ""},
  };
  return *rows;
}

std::string firstTwo(const std::vector<std::string>& items) {
  std::vector<std::string> said(items.begin(), items.begin() + std::min<std::size_t>(items.size(), 2));
  return base::Join(said, "; ");
}

}  // namespace

std::string Spoken(const Card& thisWeek, const Card& prev) {
  std::vector<std::string> better, worse;
  std::string_view fix;
  for (const auto& row : weeklyRows()) {
    // The first miss wins. This comes before the skip below, so slow taps are named even when the
    // week before has no tap samples.
    if (fix.empty() && !row.Fix.empty() && row.Missed(thisWeek)) fix = row.Fix;
    auto now = row.Measure(thisWeek);
    auto before = row.Measure(prev);
    if (!now || !before) continue;
    const std::string nowText = row.Say(*now), beforeText = row.Say(*before);
    // Compared as they will be heard: 1240 and 1160 ms both give 1.2 seconds, so the row counts as
    // no change.
    if (nowText == beforeText) continue;
    const bool improved = row.LowerIsBetter ? *now < *before : *now > *before;
    (improved ? better : worse).push_back(base::Sprintf("%s, against %s the week before", nowText, beforeText));
  }
  const std::string closing =
      fix.empty() ? std::string("Every target I can measure was met.") : base::Sprintf("One thing to fix: %s.", fix);
  // An empty week has zero counts that would otherwise be compared as real results. The fix is
  // still said, since it needs this week only.
  if (prev.Events == 0) return "Your first measured week with Pellora, so nothing to compare yet. " + closing;
  std::string text = "Your week with Pellora. ";
  text += better.empty() ? std::string("Nothing got better. ") : "Better: " + firstTwo(better) + ". ";
  text += worse.empty() ? std::string("Nothing got worse. ") : "Worse: " + firstTwo(worse) + ". ";
  return text + closing;
}

}  // namespace pellora::scorecard
