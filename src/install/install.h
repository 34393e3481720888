// Installing this program into the agents: its hook commands in an agent's
// configuration and its MCP server in the agent's registry, and taking both
// away again. Each agent product has one installer behind `Installer`;
// `For` picks it. An installer prints its report, one fact a line, and
// fails only where the command must fail. Installers run on the command's
// own thread; nothing here is shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellora::install {

// What an installer is made with. The command line passes its arguments;
// tests also name the executable and catch the printed lines.
struct Options {
  std::vector<std::string> args;  // the arguments after the subcommand
  std::string executable;         // empty: the running executable
  std::function<void(std::string_view)> print;  // empty: standard output
};

class Installer {
 public:
  virtual ~Installer() = default;
  virtual base::Status Install() = 0;
  virtual base::Status Uninstall() = 0;
};

// The installer of an agent kind: "claude", "codex" or "antigravity". The
// last two fail when the agent's command is not on PATH; any other kind
// fails with "pellora cannot install into <kind> yet".
base::Result<std::unique_ptr<Installer>> For(std::string_view kind, Options options = {});

// A Claude Code settings file and its scope label ("global" or "project").
struct Target {
  std::string path;
  std::string scope;
};
// ~/.claude/settings.json, "global".
base::Result<Target> GlobalTarget();
// <working directory>/.claude/settings.local.json, "project".
base::Result<Target> ProjectTarget();

}  // namespace pellora::install
