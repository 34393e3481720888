// Answers drafted inside the rollup and the hold while a question it asked
// waits for an answer.
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"

namespace pellora::daemon {

bool rollupHost::holdBefore(std::int64_t, const std::vector<flowPart>&, std::int64_t) { return false; }

std::pair<std::vector<protocol::FlowDraft>, std::vector<std::string>> rollupHost::draftsInfo() { return {}; }

void rollupHost::askedQueued(const flowLine&, const protocol::BacklogItem&) {}

void rollupHost::askedHeard(const std::string&) {}

void rollupHost::releaseHold(const std::string&) {}

std::shared_ptr<rollupAnswer> rollupHost::answeredWith(const std::string&) { return nullptr; }

std::shared_ptr<rollupAnswer> rollupHost::answerDraft(const std::string&) { return nullptr; }

std::pair<protocol::BacklogItem, bool> rollupHost::itemAny(const std::string&) { return {}; }

void rollupHost::takeOff(const std::string&, const std::string&) {}

void rollupHost::carryOn(const std::string&, bool, const std::string&) {}

}  // namespace pellora::daemon
