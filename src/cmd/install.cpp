// `pellora install`, `uninstall` and `service`: registering the hooks and
// the MCP server in an agent's configuration, and the login agent.
#include "base/format.h"
#include "cmd/common.h"
#include "install/install.h"
#include "install/service.h"
#include "plugin/sandbox.h"

namespace pellora::cmd {
namespace {

// The agent kind that the flags select: the first "--agy" or "--codex".
std::string kindOf(const Args& args) {
  for (const auto& a : args) {
    if (a == "--agy") return "antigravity";
    if (a == "--codex") return "codex";
  }
  return "claude";
}

base::Result<std::unique_ptr<install::Installer>> installerFor(const Args& args) {
  return install::For(kindOf(args), install::Options{.args = {args.begin(), args.end()}});
}

}  // namespace

base::Status runInstall(const Args& args) {
  auto installer = installerFor(args);
  if (!installer) return base::Fail(installer.error());
  if (auto st = (*installer)->Install(); !st) return st;
  auto moved = install::MigrateService();
  if (!moved) return base::Fail(moved.error());
  for (const auto& label : *moved)
    Print(base::Sprintf("Moved the daemon's login agent from %s to %s.\n", label, install::kDefaultServiceLabel));
  return {};
}

base::Status runUninstall(const Args& args) {
  auto installer = installerFor(args);
  if (!installer) return base::Fail(installer.error());
  return (*installer)->Uninstall();
}

base::Status runService(const Args& args) {
  if (args.size() != 1 || (args[0] != "install" && args[0] != "uninstall"))
    return base::Fail("usage: pellora service install|uninstall");
  return args[0] == "install" ? install::ServiceInstall() : install::ServiceUninstall();
}

base::Status runPluginSandbox(const Args& args) { return plugin::SandboxMain(args); }

}  // namespace pellora::cmd
