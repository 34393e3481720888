// What attendance asks of the live walkthroughs of a call: whether a relay
// the phone reports said was one of their notes.
#include "daemon/attendance/attendance.h"
#include "daemon/daemon.h"
#include "daemon/walk/livewalk.h"

namespace pellora::daemon {

// A walkthrough note is said once: its id is taken out of the registry.
bool Daemon::liveWalkRelaySaid(const std::string& relayID) {
  bool held = false;
  {
    liveWalkState& reg = liveWalks(*this);
    std::lock_guard lock(reg.mu);
    held = reg.relays.erase(relayID) > 0;
  }
  if (held) logf("voice-openai: walkthrough note %s said in the call", relayID);
  return held;
}

}  // namespace pellora::daemon
