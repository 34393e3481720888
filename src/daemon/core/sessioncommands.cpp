// The slash commands a session offers, for the app's "commands_request":
// its harness's list for the user's home and the session's working
// directory. Commands cannot be typed into panes by this daemon yet, which
// the answer says.
#include "base/path.h"
#include "daemon/core/unavailable.h"
#include "daemon/daemon.h"
#include "harness/harness.h"

namespace pellora::daemon {

protocol::Commands Daemon::sessionCommands(const std::string& session_id) {
  protocol::Commands out;
  out.session_id = session_id;
  auto s = reg->Get(session_id);
  if (!s) {
    out.unavailable = "Pellora doesn't know that session";
    return out;
  }
  auto home = base::HomeDir();
  out.commands = harnessOf(*s).Commands(home ? *home : "", s->Cwd);
  out.unavailable = notAvailable("typing slash commands into sessions");
  logf("slash command: listed %d commands for %s", out.commands.size(), session_id.substr(0, 8));
  return out;
}

}  // namespace pellora::daemon
