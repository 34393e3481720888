// The Antigravity driver's part in session views: no Antigravity session
// has a reply route yet, and no step waits through its API.
#include "daemon/daemon.h"
#include "harness/set.h"

namespace pellora::daemon {

void Daemon::agyReplyView(const registry::Session&, protocol::SessionView& view) {
  view.can_reply = false;
  view.reply_stalled = false;
  view.reply_text_only = false;
}

bool Daemon::agyWaitingStep(const std::string&, const std::string&) { return false; }

bool Daemon::agyCanReply(const registry::Session&) { return false; }

void Daemon::replayAgyReplyStatuses(const clientRef&) {}

bool Daemon::agySubagentTranscript(const std::string& path) {
  return !path.empty() && harnesses->SubagentOf(path).has_value();
}

}  // namespace pellora::daemon
