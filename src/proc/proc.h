// proc: what the hook and MCP roles and the daemon learn about other
// processes, read from /proc: a process's command name, parent, arguments
// and environment, the tests that tell the agents apart by name, and the
// bounded walks up the parent chain. Nothing fails loudly: an unreadable
// file gives an empty text, no arguments, 0 or false. Stateless and safe
// to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::proc {

// The most processes a walk up the parent chain looks at.
inline constexpr int kMaxWalk = 64;

// The process's command name, trimmed; empty when unknown.
std::string Name(std::int64_t pid);
// The parent process id; 0 when unknown.
std::int64_t Parent(std::int64_t pid);
// The exact command-line arguments, the program first; empty when unknown.
std::vector<std::string> Args(std::int64_t pid);
// The named variables of the process's environment; names not set (or an
// environment that cannot be read) are missing from the table.
std::map<std::string, std::string> Environ(std::int64_t pid, const std::vector<std::string>& names);
// The process's working directory; empty when it cannot be read.
std::string Cwd(std::int64_t pid);

// A Claude Code process: its command name, lower-cased, contains "claude".
bool IsClaude(std::int64_t pid);
// A Codex process: its command name, lower-cased, contains "codex".
bool IsCodex(std::int64_t pid);
// Codex's shared app-server: an argument after the program is "app-server".
bool IsCodexServer(std::int64_t pid);
// An Antigravity executable name: "agy", or "agy." and a digit (agy.1.3.6),
// as the last path element.
bool IsAgyName(std::string_view name);
bool IsAgy(std::int64_t pid);

// The process itself or its nearest ancestor that is `agy`; 0 when none.
std::int64_t FindAgySession(std::int64_t pid);
// The Antigravity process was started to continue a conversation.
bool AgyResumeArgs(std::int64_t pid);

// The Codex process at or above `pid`: (its id, false) for a Codex
// terminal process; (0, true) when the nearest Codex process is the shared
// app-server, whose terminal process is not looked up here; (0, false) when
// there is none.
std::pair<std::int64_t, bool> FindCodexSession(std::int64_t pid);

// This program's running MCP servers (`<...pellora...> mcp`, exactly one
// argument) by their parent process (above 1); nullopt when the processes
// cannot be listed.
std::optional<std::map<std::int64_t, std::vector<std::int64_t>>> MCPServers();

}  // namespace pellora::proc
