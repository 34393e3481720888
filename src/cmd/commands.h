// The subcommands of the one executable. Every command is one row of the
// command table (table.cpp) and lives in a file of its own, named after it
// (status.cpp, pair.cpp, ...); the helpers they share are in common.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellora::cmd {

inline constexpr std::string_view kVersion = "0.1.0-beta.3";

// The usage text: 68 lines, 4,836 bytes.
extern const std::string_view kUsage;

using Args = std::vector<std::string>;

// One row of the command table. `run` gets the words after the command
// word; its error is printed as "pellora: %v" with exit status 1, except
// for a quiet command (hook, mcp), which always ends with status 0.
// `options` are the options it takes before its other words, each spelled
// as it reads them and separated by blanks ("-y --yes"), one ending in "="
// taking the next word as its value; "*" is a command that reads its
// options itself. Help options and the others are the dispatcher's.
struct Command {
  std::string_view name;
  base::Status (*run)(const Args& rest);
  bool quiet = false;
  std::string_view options = "";
};

// The row of a command word, or nullptr for an unknown one.
const Command* FindCommand(std::string_view word);

// `pellora daemon`: runs the service in the foreground until SIGINT or
// SIGTERM.
base::Status runDaemon();

base::Status runStatus();
base::Status runSay(const Args& args);
base::Status runReply(const Args& args);
base::Status runTell(const Args& args);
base::Status runInterrupt(const Args& args);
base::Status runNew(const Args& args);
base::Status runStyle(const Args& args);
base::Status runPush(const Args& args);
base::Status runService(const Args& args);
void runHook(const Args& args);
void runMCP();
base::Status runPair(const Args& args);
base::Status runDevices(const Args& args);
base::Status runUnpair(const Args& args);
base::Status runRelay(const Args& args);
base::Status runClear(const Args& args);
base::Status runSetupCommand(const Args& args);
base::Status runVoice(const Args& args);
base::Status runPlugin(const Args& args);
base::Status runScene(const Args& args);
base::Status runCatchUp(const Args& args);
base::Status runWalk(const Args& args);
base::Status runScorecard(const Args& args);
base::Status runInstall(const Args& args);
base::Status runUninstall(const Args& args);
base::Status runPluginSandbox(const Args& args);

}  // namespace pellora::cmd
