// A rollup part heard to the end, and the app's rollup actions.
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"

namespace pellora::daemon {

// A heard briefing stays waiting.
void rollupHost::partHeard(const std::shared_ptr<hubClient>&, const flowPart&, std::int64_t) {}

void Daemon::handleRollupAction(const clientRef&, const protocol::RollupAction&) {}

}  // namespace pellora::daemon
