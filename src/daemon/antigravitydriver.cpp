// The Antigravity driver's part in session views: no Antigravity session
// has a reply route yet, and no step waits through its API.
#include "daemon/daemon.h"

namespace pellora::daemon {

void Daemon::agyReplyView(const registry::Session&, protocol::SessionView& view) {
  view.can_reply = false;
  view.reply_stalled = false;
  view.reply_text_only = false;
}

bool Daemon::agyWaitingStep(const std::string&, const std::string&) { return false; }

void Daemon::replayAgyReplyStatuses(const clientRef&) {}

}  // namespace pellora::daemon
