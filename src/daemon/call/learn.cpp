// The list of things to learn that voice calls collect; calls are not
// brokered here, so the list stays empty.
#include "daemon/daemon.h"

namespace pellora::daemon {

std::vector<protocol::LearnEntry> Daemon::learnWire() { return {}; }

}  // namespace pellora::daemon
