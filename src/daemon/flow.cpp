// Narrated flows and the rollup, as far as the daemon core needs them: no
// flow ever plays, so a leaving app ends none.
#include "daemon/daemon.h"

namespace pellora::daemon {

void Daemon::rollupClientLeft() {}

}  // namespace pellora::daemon
