// The catch-up memory of the voice calls: looks at sessions, what each tool
// answer told until the phone says it, the pictures a call can stage, and
// the dive into one session.
#include <cstdlib>
#include <fstream>

#include "daemon/attendance/attention.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

// The call area's clock. A test seam as well: when the environment
// variable PELLORA_CALL_CLOCK_FILE names a file, the whole number of
// seconds it holds is added, read afresh on every call, so that the
// end-to-end tests can move a call's time (an absent or unreadable file
// adds nothing).
base::Time callNow(Daemon& d) {
  base::Time now = d.catchup->now();
  const char* file = std::getenv("PELLORA_CALL_CLOCK_FILE");
  if (file == nullptr || *file == '\0') return now;
  long long seconds = 0;
  if (std::ifstream in(file); !(in >> seconds)) return now;
  return now.Add(std::chrono::seconds(seconds));
}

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
