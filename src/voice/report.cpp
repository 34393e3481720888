/*
 * Rounds durations in whole ticks, without floating point, and shortens long texts.
 */
#include "voice/report.h"

namespace pellora::voice {

base::Duration roundDuration(base::Duration d, base::Duration m) {
  // With m = 10, 14 gives 10 and 15 gives 20; -15 has down -10 and rest -5, which gives -20.
  const base::Duration down = d - d % m;  // toward zero
  const base::Duration rest = d - down;
  if (rest + rest >= m) return down + m;
  if (-(rest + rest) >= m) return down - m;
  return down;
}

base::Duration roundToMillisecond(base::Duration d) { return roundDuration(d, std::chrono::milliseconds(1)); }

std::string cutWithEllipsis(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "…";
}

}  // namespace pellora::voice
