// Scenes held back until their spoken line goes out. No scene is ever held
// here, so releasing or dropping one does nothing.
#include "daemon/daemon.h"

namespace pellora::daemon {

void Daemon::releaseScene(const std::string&) {}

void Daemon::dropScene(const std::string&) {}

}  // namespace pellora::daemon
