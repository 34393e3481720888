// The live walkthroughs of the calls: the state made once per daemon, and
// the walkthrough active in a conversation.
#include "daemon/walk/livewalk.h"

#include "daemon/call/code.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

liveWalk::tourSoFar liveWalk::liveTourLocked() const {
  if (tour != nullptr) return {mat, tour};
  auto sofar = std::make_shared<walk::Tour>();
  if (subject) sofar->Subject = *subject;
  for (const auto& [n, beat] : stops) {
    if (beat.Detail != nullptr) sofar->Stops.push_back(*beat.Detail);
  }
  return {mat, std::move(sofar)};
}

liveWalkState& liveWalks(Daemon& d) {
  std::call_once(d.liveWalkOnce, [&] { d.liveWalking = std::make_unique<liveWalkState>(); });
  return *d.liveWalking;
}

std::shared_ptr<liveWalk> liveWalkFor(Daemon& d, const std::string& conversationID) {
  liveWalkState& walks = liveWalks(d);
  std::lock_guard lock(walks.mu);
  auto it = walks.active.find(conversationID);
  return it != walks.active.end() ? it->second : nullptr;
}

}  // namespace pellora::daemon
