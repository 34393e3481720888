// Backlog playback and digests, as far as the daemon core needs them: the
// backlog is not played to the apps, so nothing is ever in flight.
#include "daemon/daemon.h"

namespace pellora::daemon {

void Daemon::restoreBacklogInFlight(std::string_view) {}

void Daemon::stopBacklogPlayback() {}

void Daemon::scheduleDigest(base::Duration) {}

void Daemon::digestGoingOut(const std::string&, const std::string&) {}

void Daemon::scheduleNextBacklog(const std::vector<std::uint8_t>&, const std::string&) {}

void Daemon::backlogAudioSent(const std::string&, base::Duration, int) {}

}  // namespace pellora::daemon
