// The slash commands a session offers, for the app's "commands_request":
// its harness's list, completed by the Codex and Antigravity drivers, and
// the sentence that says why no command could be typed into its pane now
// (the same pane check that guards typing).
#include "base/path.h"
#include "daemon/daemon.h"
#include "daemon/panes/slashcommand.h"
#include "harness/harness.h"
#include "harness/set.h"

namespace pellora::daemon {

protocol::Commands Daemon::sessionCommands(const std::string& session_id) {
  protocol::Commands out;
  out.session_id = session_id;
  slashTarget target = slashPane(session_id);
  const std::string refusal = target.refusal;
  out.unavailable = refusal;
  if (target.session.SessionID.empty()) {
    out.commands = harnesses->Default().Commands("", "");
  } else if (!hostOf(target.session).empty()) {
    out.commands = harnessOf(target.session).Commands("", "");
  } else {
    const registry::Session& s = target.session;
    auto home = base::HomeDir();
    out.commands = harnessOf(s).Commands(home ? *home : "", s.Cwd);
    const std::string kind = kindOf(s);
    if (kind == "codex") {
      out.commands = codexSessionCommands(s, std::move(out.commands));
      out.unavailable = codexUnavailable(s, refusal);
    } else if (kind == "antigravity") {
      out.commands = agySessionCommands(s, std::move(out.commands));
      out.unavailable = agyUnavailable(s, refusal);
    }
  }
  if (!refusal.empty()) {
    logf("slash command: listed %d commands for %s, which cannot take one: %s", out.commands.size(),
         slashShortID(session_id), refusal);
  } else {
    logf("slash command: listed %d commands for %s", out.commands.size(), slashShortID(session_id));
  }
  return out;
}

}  // namespace pellora::daemon
