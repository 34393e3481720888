/*
 * Builds the zellij multiplexer from the settings, or logs why there is none. newMultiplexer
 * passes a series of gates and stops at the first that fails: the setting, the daemon's home, then
 * the executable. muxOffReason keeps no record of that decision; it runs the same checks again in
 * another order, so a new gate has to be added to both.
 */
#include "daemon/panes/multiplexer.h"

#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

std::string multiplexerSetting(const config::Resolved& cfg) {
  return base::ToLower(base::TrimSpace(cfg.NewSessions.Multiplexer));
}

// A daemon with a home of its own that names no zellij session to act in.
bool ownHomeWithoutSession(const config::Resolved& cfg) {
  // getenv returns null for an unset variable, which must become "" before it is made into a
  // string view. A value of blanks counts as unset too.
  const char* named = std::getenv("PELLORA_ZELLIJ_SESSION");
  return !config::DefaultHome(cfg.StateDir) && base::TrimSpace(cfg.NewSessions.Session).empty() &&
         base::TrimSpace(named == nullptr ? "" : named).empty();
}

}  // namespace

bool zellijInstalled(std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::LookPath("zellij").has_value();
  return base::LookPath(path).has_value();
}

std::unique_ptr<mux::Zellij> newMultiplexer(const config::Resolved& cfg, const base::LogFunc& logf) {
  const std::string setting = multiplexerSetting(cfg);
  if (setting == "off" || setting == "none") {
    logf("new sessions: off in the config");
    return nullptr;
  }
  // A blank setting passes, so zellij is the default. The log shows the value as configured, not
  // the lowered one.
  if (!setting.empty() && setting != "zellij") {
    logf("new sessions: multiplexer %q is not supported, only zellij; starting sessions is off",
         cfg.NewSessions.Multiplexer);
    return nullptr;
  }
  // Tested before the executable is looked up, so this is the line logged when both are wrong.
  if (ownHomeWithoutSession(cfg)) {
    logf("new sessions: zellij is off for this daemon: its home %s is not the default, and its config names no "
         "zellij session (new_sessions.session or PELLORA_ZELLIJ_SESSION), so it renames, opens and types into no "
         "pane anywhere",
         cfg.StateDir);
    return nullptr;
  }
  if (!zellijInstalled(cfg.NewSessions.ZellijPath)) {
    logf("new sessions: zellij is not installed, so starting sessions and typing slash commands into them are off; "
         "briefings, replies and answers do not need it");
    return nullptr;
  }
  auto z = std::make_unique<mux::Zellij>();
  z->Binary = cfg.NewSessions.ZellijPath;
  z->SessionName = cfg.NewSessions.MuxSession();
  z->Layout = cfg.NewSessions.LayoutName();
  z->SaveCommand = cfg.NewSessions.Save();
  z->Logf = logf;
  // By now such a home is certain to have a session named in its config or the environment, as the
  // gate above returned otherwise.
  z->Confined = !config::DefaultHome(cfg.StateDir);
  if (z->Confined) {
    logf("new sessions: this daemon's home %s is not the default, so it acts only in zellij session %q", cfg.StateDir,
         z->SessionName);
  }
  logf("new sessions: zellij session %q, layout %q, save command %q, command %q", z->SessionName, z->Layout,
       z->SaveCommand, base::Join(cfg.NewSessions.SessionCommand(), " "));
  return z;
}

std::string muxOffReason(const config::Resolved& cfg) {
  const std::string setting = multiplexerSetting(cfg);
  // Also covers "off" and "none", which are non-empty and not "zellij".
  if (!setting.empty() && setting != "zellij") return "it is turned off in my config";
  // Comes before the home check, unlike in newMultiplexer, so a listener missing both hears about
  // zellij.
  if (!zellijInstalled(cfg.NewSessions.ZellijPath)) return "it needs zellij, which isn't installed on this computer";
  if (ownHomeWithoutSession(cfg)) return "this daemon has a home of its own and its config names no zellij session";
  // Reached when every check passes at the time of asking, so the caller still gets a clause to
  // finish its sentence.
  return "it is turned off in my config";
}

}  // namespace pellora::daemon
