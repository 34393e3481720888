// What the daemon core asks of satellite hosts. This daemon mirrors no
// satellites: every session runs on this machine, and its link route
// refuses.
#include "daemon/daemon.h"
#include "net/server.h"
#include "proc/proc.h"

namespace pellora::daemon {

bool Daemon::sessionAlive(const registry::Session& s) {
  if (s.ClaudePID == 0) return false;
  return isLiveProcess && isLiveProcess(s.ClaudePID);
}

std::string Daemon::hostOf(const registry::Session& s) { return s.Host; }

bool Daemon::hostUnreachable(const std::string&) { return false; }

std::vector<protocol::HostStatus> Daemon::hostStatuses() { return {}; }

std::string Daemon::offlineHost(const std::vector<std::string>&) { return ""; }

void Daemon::adoptMirrors() {}

// No request comes over a satellite link: every one is this machine's.
std::string requestHost(const net::ServerRequest&) { return ""; }

bool Daemon::nestedOf(const net::ServerRequest&, std::int64_t pid) {
  return isNestedProcess && isNestedProcess(pid);
}

void Daemon::handleLink(net::ResponseWriter& w, net::ServerRequest& r) { handleUnavailable(w, r); }

std::string Daemon::requestHost(const net::ServerRequest&) { return ""; }

std::int64_t Daemon::parentOf(const net::ServerRequest& r, std::int64_t pid) {
  if (pid <= 0 || !requestHost(r).empty()) return 0;
  return proc::Parent(pid);
}

}  // namespace pellora::daemon
