// The settings for new agent sessions in zellij panes: answers computed
// afresh from the settings, the environment and the files on disk.
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/internal.h"

namespace pellora::config {

std::vector<std::string> DefaultSessionCommand() {
  // Exactly what `pellora setup` writes into new_sessions.command: the
  // session loads Pellora's channel and nothing else, and keeps the agent's
  // own permission checks.
  return {"claude", "--dangerously-load-development-channels", "server:pellora"};
}

std::string NewSessions::MuxSession() const {
  if (std::string name = base::TrimSpace(Getenv("PELLORA_ZELLIJ_SESSION")); !name.empty()) return name;
  if (std::string name = base::TrimSpace(Session); !name.empty()) return name;
  return "main";
}

std::vector<std::string> NewSessions::SessionCommand() const {
  if (!Command.empty()) return Command;
  return DefaultSessionCommand();
}

std::vector<std::string> NewSessions::Roots() const {
  std::vector<std::string> roots;
  for (const std::string& entry : ProjectRoots) {
    auto expanded = ExpandHome(entry);
    if (!expanded || expanded->empty()) continue;
    roots.push_back(base::Clean(*expanded));
  }
  if (ProjectRoots.empty()) {
    if (auto home = base::HomeDir()) {
      if (std::string code = base::Join(*home, "Code"); isDir(code)) roots.push_back(code);
    }
  }
  return roots;
}

std::string NewSessions::LayoutName() const {
  if (std::string layout = base::TrimSpace(Layout); !layout.empty()) return layout;
  auto home = base::HomeDir();
  if (!home) return "";
  // A layout named after the session, when the user keeps one.
  const std::string session = MuxSession();
  if (base::Exists(base::Join(*home, ".config", "zellij", "layouts", session + ".kdl"))) return session;
  return "";
}

std::string NewSessions::Save() const {
  if (std::string command = base::TrimSpace(SaveCommand); !command.empty()) {
    return command == "off" ? std::string() : command;
  }
  if (MuxSession() != "main") return "";
  auto found = base::LookPath("zellij-save-layout");
  return found ? *found : std::string();
}

}  // namespace pellora::config
