// Pane titles of the sessions' zellij panes. The daemon drives no
// multiplexer, so there are no titles to set.
#include "daemon/daemon.h"

namespace pellora::daemon {

void Daemon::syncPaneTitles() {}

}  // namespace pellora::daemon
