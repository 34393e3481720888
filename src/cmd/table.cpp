// The command table: one row per command word (help, version and the
// missing word are handled in main.cpp). Adding a command is one file and
// one row here.
#include "cmd/commands.h"

namespace pellora::cmd {
namespace {

base::Status Daemon(const Args&) { return runDaemon(); }
base::Status Status(const Args&) { return runStatus(); }
base::Status Hook(const Args& rest) {
  runHook(rest);
  return {};
}
base::Status MCP(const Args&) {
  runMCP();
  return {};
}

constexpr Command kCommands[] = {
    {"daemon", Daemon},
    {"status", Status},
    {"say", runSay},
    {"reply", runReply},
    {"tell", runTell},
    {"interrupt", runInterrupt},
    {"new", runNew, false, "--codex --agy --antigravity"},
    {"style", runStyle},
    {"push", runPush},
    {"service", runService},
    {"hook", Hook, true},
    {"mcp", MCP, true},
    {"pair", runPair, false, "*"},
    {"devices", runDevices},
    {"unpair", runUnpair},
    {"relay", runRelay},
    {"clear", runClear, false, "-y --yes"},
    {"setup", runSetupCommand, false, "*"},
    {"voice", runVoice},
    {"plugin", runPlugin},
    {"scene", runScene},
    {"catchup", runCatchUp, false, "--item="},
    {"walk", runWalk, false, "--project= --dir= --seconds="},
    {"scorecard", runScorecard, false, "-w --week --say"},
    {"install", runInstall, false, "--codex --agy --project"},
    {"uninstall", runUninstall, false, "--codex --agy --project"},
    {"__plugin-sandbox", runPluginSandbox},
};

}  // namespace

const Command* FindCommand(std::string_view word) {
  for (const auto& c : kCommands)
    if (c.name == word) return &c;
  return nullptr;
}

}  // namespace pellora::cmd
