// Routing plans that wait for the user's yes after their read-back. No plan
// is held here, so a heard line starts no wait.
#include "daemon/daemon.h"

namespace pellora::daemon {

void Daemon::planWasHeard(const std::string&) {}

}  // namespace pellora::daemon
