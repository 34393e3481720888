// Rollup lines made ahead of the rollup, so that its first lines need no
// wait for speech.
#include "daemon/daemon.h"
#include "daemon/flows/rollup.h"

namespace pellora::daemon {

// Nothing is made ahead yet.
void Daemon::prepareRollupAhead() {}

}  // namespace pellora::daemon
