// Running the GitHub command line for the walkthrough's drafts: the run,
// its arguments masked for logs, and the short reason a failure is spoken
// with.
#include "daemon/walk/drafts.h"

namespace pellora::daemon {

catchup::Output ghRun(Daemon&, const base::Context&, const std::optional<std::string>&,
                      const std::vector<std::string>&) {
  return catchup::Output{"", base::Error("gh: not built yet")};
}

std::vector<std::string> ghArgsForLog(const std::vector<std::string>& args) { return args; }

std::string ghReason(const base::Error&) { return "it gave an error"; }

}  // namespace pellora::daemon
