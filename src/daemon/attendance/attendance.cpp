// The least forms of what attendance asks of neighbours this daemon does
// not have yet: no walkthrough in a call.
#include "config/config.h"
#include "daemon/attendance/attendance.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

// No walkthrough runs, so no relay id is one of its notes.
bool Daemon::liveWalkRelaySaid(const std::string&) { return false; }

}  // namespace pellora::daemon
