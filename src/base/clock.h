// The two clocks: Duration is Go's time.Duration (nanoseconds); SteadyTime is
// a point on the monotonic clock, for waits, deadlines and elapsed times.
#pragma once

#include <chrono>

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

}  // namespace pellora::base
