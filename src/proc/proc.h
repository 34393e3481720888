// proc: what the hook and MCP roles and the daemon learn about other
// processes, read from /proc (and from `ps` where /proc says nothing): a
// process's command name, parent, arguments and environment, the tests
// that tell the agents apart by name, the bounded walks up the parent
// chain, this program's MCP servers and the ending of an agent's
// foreground shell command. Nothing fails loudly: an unreadable file gives
// an empty text, no arguments, 0 or false. Stateless and safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace pellora::proc {

// The most processes a walk up the parent chain looks at.
inline constexpr int kMaxWalk = 64;

// Every reader takes the process file system's root last (tests give one
// of their own, or one that does not exist). Where the root does not exist
// the name, parent and arguments come from `ps`; environment, working
// directory and start time are then unknown.
inline constexpr std::string_view kProcRoot = "/proc";

// The process's command name, trimmed; empty when unknown.
std::string Name(std::int64_t pid, std::string_view root = kProcRoot);
// The parent process id; 0 when unknown.
std::int64_t Parent(std::int64_t pid, std::string_view root = kProcRoot);
// The exact command-line arguments, the program first (from `ps`: split at
// blanks); empty when unknown.
std::vector<std::string> Args(std::int64_t pid, std::string_view root = kProcRoot);
// The named variables of the process's environment; names not set (or an
// environment that cannot be read) are missing from the table.
std::map<std::string, std::string> Environ(std::int64_t pid, const std::vector<std::string>& names,
                                           std::string_view root = kProcRoot);
// The process's working directory; empty when it cannot be read.
std::string Cwd(std::int64_t pid, std::string_view root = kProcRoot);

// A Claude Code process: its command name, lower-cased, contains "claude".
bool IsClaude(std::int64_t pid, std::string_view root = kProcRoot);
// A Codex process: its command name, lower-cased, contains "codex".
bool IsCodex(std::int64_t pid, std::string_view root = kProcRoot);
// Codex's shared app-server: an argument after the program is "app-server".
bool IsCodexServer(std::int64_t pid, std::string_view root = kProcRoot);
// An Antigravity executable name: "agy", or "agy." and a digit (agy.1.3.6),
// as the last path element.
bool IsAgyName(std::string_view name);
bool IsAgy(std::int64_t pid, std::string_view root = kProcRoot);

// The process itself or its nearest ancestor that is `agy`; 0 when none.
std::int64_t FindAgySession(std::int64_t pid, std::string_view root = kProcRoot);
// The Antigravity process was started to continue a conversation.
bool AgyResumeArgs(std::int64_t pid, std::string_view root = kProcRoot);

// The Codex process of a hook that runs under `start`: the nearest Codex
// process at or above it (64 steps at most, never past pid 1).
struct CodexSession {
  std::int64_t pid = 0;     // the session's Codex terminal process; 0 when none
  bool shared = false;      // the nearest Codex process is Codex's shared app-server
  std::int64_t server = 0;  // that app-server's process id
};
// A Codex terminal process gives itself. The shared app-server gives the
// session's terminal process among the running ones in working directory
// `cwd` under the same CODEX_HOME (unset: ~/.codex): the one whose
// arguments hold `session_id`, else the only one, else, for a `fresh`
// start of a session id with a UUIDv7 time, the latest one started between
// 30 s before and 1 s after that time.
CodexSession FindCodexSession(std::int64_t start, const std::string& cwd, const std::string& codex_home,
                              const std::string& session_id, bool fresh, std::string_view root = kProcRoot);
// When the process started; zero when unknown.
base::Time StartTime(std::int64_t pid, std::string_view root = kProcRoot);
// The time a UUIDv7 carries; zero for any other text.
base::Time UUIDv7Time(std::string_view id);

// This program's MCP servers by their parent process: from `ps -A -o
// pid=,ppid=,args=`, the lines of exactly a process id, a parent id above
// 1, an executable whose base name holds "pellora" and the one argument
// "mcp". Nullopt when `ps` fails.
std::optional<std::map<std::int64_t, std::vector<std::int64_t>>> MCPServers();
// MCPServers from `ps` output.
std::map<std::int64_t, std::vector<std::int64_t>> MCPServersIn(std::string_view ps);

// Ends the foreground shell command that agent `pid` started at or after
// `since` (less 2 s of slack): each direct child that leads a process
// group of its own (above 1 and not the agent's) and runs a Claude Code
// shell snapshot gets SIGTERM to its group, and SIGKILL 1.5 s later from a
// background task. Returns the number of groups signalled; 0 for pid 0 or
// 1, when `ps` fails or nothing matches.
int EndForegroundTool(std::int64_t pid, base::Time since, std::string_view root = kProcRoot);
// The groups EndForegroundTool would signal, from `ps -A -o
// pid=,ppid=,pgid=,etime=,command=` output read at `now`.
std::vector<std::int64_t> ForegroundGroupsIn(std::string_view ps, std::int64_t pid, base::Time since, base::Time now);

}  // namespace pellora::proc
