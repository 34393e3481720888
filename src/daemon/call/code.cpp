// The call's code memory: per call, the code last found and the session
// the call last went into.
#include "daemon/call/code.h"

#include "daemon/call/tools.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

liveCodeState& liveCode(Daemon& d) {
  std::call_once(d.codeOnce, [&] { d.codeMemory = std::make_unique<liveCodeState>(); });
  return *d.codeMemory;
}

void liveCodeNoteSession(Daemon& d, const std::string& conversationID, const std::string& sessionID) {
  if (conversationID.empty() || sessionID.empty()) return;
  liveCodeState& code = liveCode(d);
  std::lock_guard lock(code.mu);
  code.session[conversationID] = sessionID;
}

}  // namespace pellora::daemon
