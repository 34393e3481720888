// Narrated flows and the rollup, as far as the daemon core needs them: no
// flow ever plays, so a leaving app ends none.
#include "daemon/daemon.h"

namespace pellora::daemon {

void Daemon::rollupClientLeft() {}

bool Daemon::openRollup() { return false; }

bool Daemon::flowStale(const std::string&) { return false; }

bool Daemon::flowAudio(const std::string&, const std::vector<protocol::WordTiming>&, base::Duration) { return false; }

void Daemon::flowFinished(const std::string&) {}

void Daemon::rollupLineFailed(const std::string&, const std::string&) {}

}  // namespace pellora::daemon
