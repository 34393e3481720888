// The daemon's scorecard bookkeeping: the Needs-you waits being timed, when
// the app last answered each session, whether the first sweep has run, and
// the last reason logged for holding back the weekly card. One per daemon,
// made on first use by Daemon::scoring. Lock order: `mu` before the store's
// own mutex; nothing else is taken under `mu`.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/time.h"

namespace pellora::daemon {

// One Needs-you wait being timed.
struct scoreWait {
  base::Time since;   // the waiting state's `since`: identifies the wait
  base::Time raised;  // the sweep that first saw it; timed from here
  std::string kind;
  std::string tool;
  bool real = false;    // it showed the user something to answer
  bool primed = false;  // there at the first sweep: never raised nor resolved
};

struct scoreState {
  std::mutex mu;
  std::map<std::string, base::Time> appAnswered;  // session id -> the app's last answer
  std::map<std::string, scoreWait> waits;         // session id -> its wait
  bool primed = false;
  std::string weeklyBusy;
};

// How often the watcher sweeps for waits, and checks for lost briefings and
// the weekly card.
inline constexpr base::Duration kNeedsYouSweep = std::chrono::seconds(5);
inline constexpr base::Duration kScorecardCheck = std::chrono::minutes(5);
// An open briefing unchanged this long and waiting nowhere is lost.
inline constexpr base::Duration kBriefingLostAfter = std::chrono::minutes(15);
// The longest duration an app may report, one hour.
inline constexpr std::int64_t kMaxAppMS = 3'600'000;

}  // namespace pellora::daemon
