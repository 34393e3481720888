// The rollup's end (held pushes released), its spoken replies, and the end
// when a line cannot be made into speech.
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"

namespace pellora::daemon {

void rollupHost::flowEnded(const std::string&) {}

std::pair<utteranceResult, bool> Daemon::rollupVoice(const base::Context&, const std::string&) {
  return {utteranceResult{}, false};
}

}  // namespace pellora::daemon
