// Attendance, mutes and conversation mode, as far as the daemon core needs
// them: no session is muted, and leaving apps need no bookkeeping.
#include "config/config.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

std::optional<protocol::Mute> Daemon::muteOf(const registry::Session&) { return std::nullopt; }

void Daemon::mutes() {}

// The settings' live copy, so a change made while running reaches every reader.
std::optional<bool> Daemon::conversationModeValue() { return cfg.LoadedConversationMode(); }

void Daemon::clientLeft(std::uint64_t) {}

void Daemon::liveCallClientLeft(const clientRef&) {}

void Daemon::setPeerWaiting(const std::string&, std::int64_t) {}

void Daemon::sessionSeen(const std::string&, const std::string&) {}

// No attention moments are kept: a session starting to wait calls no one.
void Daemon::attentionNoteWaiting(const std::string&) {}

}  // namespace pellora::daemon
