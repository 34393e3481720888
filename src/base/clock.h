// The two clocks: Duration is Go's time.Duration (nanoseconds); SteadyTime is
// a point on the monotonic clock, for waits, deadlines and elapsed times.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace pellora::base {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

inline SteadyTime SteadyNow() { return SteadyClock::now(); }

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A count of milliseconds from outside as a Duration; none past what a
// Duration holds (some 292 years either way).
inline std::optional<Duration> MillisecondsDuration(std::int64_t ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kMax || ms < -kMax) return std::nullopt;
  return milliseconds(ms);
}

}  // namespace pellora::base
