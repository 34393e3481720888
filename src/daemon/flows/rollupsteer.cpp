// Steering the rollup: the briefings a spoken phrase names, skip, only,
// more and enough with their replies, and the spoken commands, app actions
// and plan intents that run them.
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"

namespace pellora::daemon {

std::tuple<std::vector<std::string>, std::string, bool> rollupHost::targets(const std::string&) {
  return {{}, "", false};
}

std::string rollupHost::skip(const std::vector<std::string>&, const std::string&, const std::string&) { return ""; }

std::string rollupHost::only(const std::vector<std::string>&, const std::string&, const std::string&) { return ""; }

std::string rollupHost::more(const std::string&, const std::string&) { return ""; }

std::string rollupHost::enough(const std::string&) { return ""; }

std::string rollupHost::replanAround(const std::function<bool(const std::string&)>&, const std::string&,
                                     const std::function<std::string(const std::vector<protocol::BacklogItem>&)>&,
                                     const std::string&) {
  return "";
}

void rollupHost::replanWith(std::int64_t, std::vector<flowPart>, const std::string&) {}

std::function<std::pair<std::string, sceneDoc>()> rollupHost::makeFull(const std::string&) {
  return [] { return std::pair<std::string, sceneDoc>{"", sceneDoc{}}; };
}

bool rollupHost::canMore(const std::vector<flowPart>&, std::int64_t) { return false; }

std::vector<std::string> rollupHost::laterIDs() { return {}; }

void rollupHost::resumeIfHeld(const std::string&) {}

std::pair<protocol::FlowMark, std::string> Daemon::flowMarkOf(const std::shared_ptr<flow>&) { return {}; }

std::pair<utteranceResult, bool> Daemon::rollupUtterance556(const std::string&) { return {utteranceResult{}, false}; }

void Daemon::rollupSteerAction(const clientRef&, const protocol::RollupAction&) {}

std::pair<std::string, bool> Daemon::runRollupIntent(const std::string&) { return {"", false}; }

}  // namespace pellora::daemon
