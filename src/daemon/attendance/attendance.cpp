// The least forms of what attendance asks of neighbours this daemon does
// not have yet: no voice calls (nothing awaits a session, no catch-up to
// tell), no attention moments, and conversation
// mode read from the settings.
#include "config/config.h"
#include "daemon/attendance/attendance.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

// The settings' live copy, so a change made while running reaches every reader.
std::optional<bool> Daemon::conversationModeValue() { return cfg.LoadedConversationMode(); }

void Daemon::liveCallClientLeft(const clientRef&) {}

bool Daemon::liveCallAwaits(const std::string&) { return false; }

void Daemon::catchupNoteSeen(const std::string&, const std::string&) {}

void Daemon::setPeerWaiting(const std::string&, std::int64_t) {}

// No attention moments are kept: a session starting to wait calls no one.
void Daemon::attentionNoteWaiting(const std::string&) {}

}  // namespace pellora::daemon
