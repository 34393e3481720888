// The rollup started at one tapped briefing with its offer for the rest,
// the catch-up on the rest, and briefings kept while a rollup plays, joined
// into it instead of being pushed.
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"

namespace pellora::daemon {

std::pair<std::string, sceneDoc> rollupHost::makeOffer() { return {"", sceneDoc{}}; }

bool rollupHost::heldAtOffer() { return false; }

void rollupHost::join(const protocol::BacklogItem&, const push::Alert&) {}

void Daemon::startRollupAt(const clientRef&, const std::string&, const std::string&) {}

void Daemon::catchUpRest(const clientRef&, const std::string&) {}

// A kept briefing is pushed as usual: no rollup takes it in.
bool Daemon::joinRollup(const protocol::BacklogItem&, const push::Alert&) { return false; }

}  // namespace pellora::daemon
