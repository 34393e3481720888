// The call's code memory: per call, the code last found and the session
// the call last went into.
#include "daemon/call/code.h"

#include "daemon/daemon.h"

namespace pellora::daemon {

liveCodeState& liveCode(Daemon& d) {
  std::call_once(d.codeOnce, [&] { d.codeMemory = std::make_unique<liveCodeState>(); });
  return *d.codeMemory;
}

}  // namespace pellora::daemon
