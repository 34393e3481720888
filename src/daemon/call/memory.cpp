// The catch-up memory of the voice calls: looks at sessions, what each tool
// answer told until the phone says it, the pictures a call can stage, and
// the dive into one session.
#include "daemon/attendance/attention.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

base::Time callNow(Daemon& d) { return d.catchup->now(); }

void Daemon::catchupNoteSeen(const std::string&, const std::string&) {}

void catchupRemember(Daemon&, const std::string&, const std::string&, const catchupGroup*) {}

void catchupHold(Daemon&, const std::string&, const std::string&, std::shared_ptr<catchupMark>) {}

void catchupSaid(Daemon&, const std::string&, const std::vector<std::string>&) {}

void catchupApply(Daemon&, const std::string&, const catchupMark&) {}

std::vector<protocol::BacklogItem> catchupDive(Daemon&, const std::string&, const std::string&, const std::string&,
                                               const std::string&) {
  return {};
}

}  // namespace pellora::daemon
