// The Codex installer's pieces, for the package's own files and tests:
// the hook table, `hooks.json` edits, and the line edits of `config.toml`.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/internal.h"
#include "json/fwd.h"

namespace pellora::install {

inline constexpr std::string_view kCodexCheckedVersion = "0.155.1";
inline constexpr std::string_view kCodexMCPHeader = "[mcp_servers.pellora]";

struct CodexHook {
  std::string_view event;
  std::string_view tail;  // the command line after the executable
  int timeout;            // seconds; 0: none written
  std::string_view snake;
};
// The ten events in the order used everywhere.
const std::vector<CodexHook>& codexHooks();
// The snake-case name Codex hashes for an event; empty when it has none.
std::string_view codexEventName(std::string_view event);
bool isPelloraCodexCommand(std::string_view command, std::string_view event);
std::string trustKey(std::string_view hooksPath, std::string_view event, std::size_t group, std::size_t handler);

base::Result<bool> addCodexHook(json::Value& tree, std::string_view event, std::string_view command);
struct TrustMove {
  std::string from;
  std::string to;  // empty: the handler and its trust went
};
int removeCodexHooks(json::Value& tree, std::string_view hooksPath, std::vector<TrustMove>& moves);

// The trust hash of one handler as Codex computes it.
base::Result<std::string> codexTrustHash(std::string_view event, std::string_view matcher, bool hasMatcher,
                                         const json::Value& handler);
// The trust key and hash of each of this program's handlers in the tree.
base::Result<std::map<std::string, std::string>> codexTrust(const json::Value& tree, std::string_view hooksPath);

struct TableRange {
  std::size_t start = 0, end = 0;  // end exclusive
  bool found = false;
};
std::string trustHeader(std::string_view key);
TableRange tableRange(const std::vector<std::string>& lines, std::string_view header);
TableRange trustTable(const std::vector<std::string>& lines, std::string_view key);
std::string setTrustedHash(std::string_view text, std::string_view key, std::string_view hash, bool fresh);
std::string moveTrust(std::string_view text, std::string_view from, std::string_view to);
std::string moveTrustAt(std::string_view text, std::size_t start);
std::string setMCPServer(std::string_view text, std::string_view executable);
std::string removeTable(std::string_view text, std::string_view header);

// The version on the first line holding "codex" and a.b.c; empty if none.
std::string codexVersion(std::string_view output);
int compareVersions(std::string_view a, std::string_view b);
std::string lastLine(std::string_view output);
// Prints how `version` (empty: unknown) of `agent` relates to `checked`;
// a warning ends with `warningTail`.
void reportVersionAgainst(const Options& options, std::string_view agent, std::string_view version,
                          std::string_view checked, std::string_view warningTail);
// The whole file; a missing file reads as "".
base::Result<std::string> readText(const std::string& path);

// The Codex installer with its runner of `codex`; `options.executable`
// overrides the running executable.
// Writes `config.toml` whole; tests replace it to make the write fail.
extern std::function<base::Status(const std::string&, std::string_view)> writeCodexConfig;
base::Status codexInstall(const CommandRunner& codex, const Options& options);
base::Status codexUninstall(const CommandRunner& codex, const Options& options);

}  // namespace pellora::install
