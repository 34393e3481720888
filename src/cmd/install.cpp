// `pellora install`, `uninstall` and `service`: registering the hooks and
// the MCP server in an agent's configuration, and the login agent. The
// installer itself is not part of this version: each says so.
#include "base/format.h"
#include "cmd/common.h"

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

base::Error cannotInstall(std::string_view what) {
  return base::Errorf("pellora cannot install into %s yet", what);
}

}  // namespace

base::Status runInstall(const Args& args) { return base::Fail(cannotInstall(kindOf(args))); }
base::Status runUninstall(const Args& args) { return base::Fail(cannotInstall(kindOf(args))); }

base::Status runService(const Args& args) {
  if (args.size() != 1 || (args[0] != "install" && args[0] != "uninstall"))
    return base::Fail("usage: pellora service install|uninstall");
  return base::Fail(cannotInstall("launchd"));
}

base::Status runPluginSandbox(const Args&) {
  return base::Fail("the plugin sandbox is not available in this version of pellora");
}

}  // namespace pellora::cmd
