// The least forms of what attendance asks of neighbours this daemon does
// not have yet: no walkthrough in a call, no catch-up memory to tell, and
// no satellites (none is linked, none is asked).
#include "config/config.h"
#include "daemon/attendance/attendance.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

// No walkthrough runs, so no relay id is one of its notes.
bool Daemon::liveWalkRelaySaid(const std::string&) { return false; }

void Daemon::catchupNoteSeen(const std::string&, const std::string&) {}

base::Result<protocol::Desk> Daemon::askDesk(const base::Context&, const std::string& host,
                                             const std::vector<std::string>&) {
  return base::Fail(host + " is not linked");
}

std::vector<std::string> Daemon::linkedHosts() { return {}; }


}  // namespace pellora::daemon
