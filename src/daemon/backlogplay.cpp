// Backlog playback and digests, as far as the daemon core needs them: the
// backlog is not played to the apps, so nothing is ever in flight.
#include "daemon/daemon.h"

namespace pellora::daemon {

void Daemon::restoreBacklogInFlight(std::string_view) {}

void Daemon::stopBacklogPlayback() {}

void Daemon::scheduleDigest(base::Duration) {}

}  // namespace pellora::daemon
