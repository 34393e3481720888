// Slash commands typed into a session's pane. This version types none,
// so every command is left to the terminal.
#include "daemon/daemon.h"
#include "harness/harness.h"

namespace pellora::daemon {

harness::SlashCommandResult Daemon::runSlashCommand(const base::Context&, const protocol::SlashCommand& command) {
  harness::SlashCommandResult result;
  result.status.request_id = command.request_id;
  result.status.session_id = command.session_id;
  result.status.command = command.text;
  result.status.error = "Type that one in the terminal";
  return result;
}

}  // namespace pellora::daemon
