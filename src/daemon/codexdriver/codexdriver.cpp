// The Codex driver's part in session views: without the app-server client
// no Codex session has a reply route, and no approval is live.
#include "daemon/daemon.h"

namespace pellora::daemon {

void Daemon::codexReplyView(const registry::Session&, protocol::SessionView& view) {
  view.can_reply = false;
  view.reply_stalled = false;
  view.reply_text_only = false;
}

bool Daemon::codexPromptLive(const std::string&, const std::string&) { return false; }

bool Daemon::codexCanReply(const registry::Session&) { return false; }

void Daemon::replayCodexReplyStatuses(const clientRef&) {}

}  // namespace pellora::daemon
