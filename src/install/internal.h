// The installers' shared pieces, for the package's own files and tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/install.h"
#include "json/fwd.h"

namespace pellora::install {

// --- Targets and the executable (harness.cpp) ---

// ProjectTarget when any argument is exactly "--project", else GlobalTarget.
base::Result<Target> targetFromArgs(const std::vector<std::string>& args);
// The Claude Code MCP scope of a scope label: "local" for "project", else
// "user".
std::string mcpScope(std::string_view label);
// The running program's path, as the system reports it; "cannot find
// executable path: ..." when it cannot.
base::Result<std::string> runningExecutable();
// The executable the installed lines start: `options.executable`, else the
// running program's absolute path. Entries are known again by the word
// "pellora" in their command, so a path without it is refused: every
// install would add the hooks once more and uninstall would find none.
base::Result<std::string> executablePath(const Options& options);
// Prints `text` as given on the installer's output.
void printLine(const Options& options, std::string_view text);

// --- Whole JSON files (files.cpp) ---

// The JSON object in `path`: an empty object for a missing file, blank
// text or null; "parsing <path>: ..." for anything else that is not an
// object. Integers keep every digit.
base::Result<json::Value> read(const std::string& path);
// Writes `settings` to `path` (two-space indentation, members sorted by
// name, Go's escapes, a final line feed) after backing up the old bytes;
// the backup's path, or "" when there was no file.
base::Result<std::string> write(const std::string& path, const json::Value& settings);
// Copies the bytes of `path` to a new "<path>.pellora-backup-<local time>"
// (mode 0600, never over an existing file: "-2", "-3" ... follow a taken
// name); "" when `path` cannot be read.
base::Result<std::string> backupFile(const std::string& path);
// Replaces `path` whole through a temporary file renamed over it,
// following a link; an existing file keeps its mode, a new one gets 0600.
// Makes the missing parent folders (0755).
base::Status replaceFile(const std::string& path, std::string_view data);

// Appends `s` as a JSON string: quote and backslash escaped, \b \f \n \r
// \t, other control characters, U+2028 and U+2029 as \u00XX, invalid
// UTF-8 as \ufffd; '<', '>' and '&' as \u003c ... only with `escapeHTML`.
// (codextrust.cpp)
void appendJSONString(std::string& out, std::string_view s, bool escapeHTML);

// --- Claude Code's hooks (claude.cpp) ---

struct ClaudeHook {
  std::string_view event;
  std::string_view subcommand;
};
// The ten events in install order.
const std::vector<ClaudeHook>& claudeHooks();
int timeoutFor(std::string_view event);
// The executable's quoted path, a blank and the subcommand.
std::string hookCommand(std::string_view executable, std::string_view subcommand);
std::string sessionStartCommand(std::string_view executable);
bool isPelloraCommand(std::string_view command, std::string_view event);
bool isLegacyCommand(std::string_view command, std::string_view event);
bool isPelloraEntry(const json::Value& handler, std::string_view event);
bool containsPellora(const json::Value& groups, std::string_view event);
bool updateTimeouts(json::Value& groups, std::string_view event);
base::Result<bool> addHook(json::Value& settings, std::string_view event, std::string_view command);
bool removeHook(json::Value& settings, std::string_view event);
bool removeLegacyHooks(json::Value& settings);
bool removeMCPServer(json::Value& settings);

base::Status claudeInstall(const Options& options);
base::Status claudeUninstall(const Options& options);

// --- Claude Code's MCP registration (mcp.cpp) ---

// One run of an outside command: its standard output and error together,
// and its failure (a non-zero exit included).
struct CommandRun {
  std::string output;
  std::optional<base::Error> error;
};
using CommandRunner = std::function<CommandRun(const std::vector<std::string>&)>;
// A runner of `program` (looked up on PATH when it has no "/"), with our
// environment, no input and no time limit.
CommandRunner commandRunner(std::string program);
// Runs `claude` from PATH with the arguments.
extern CommandRunner runClaude;
// Whether a `claude` is on PATH.
extern std::function<bool()> claudeOnPath;

std::string addCommand(std::string_view scope, std::string_view executable);
base::Result<std::string> registerMCP(std::string_view scope, std::string_view executable);
bool registeredFor(std::string_view output, std::string_view executable);
// The MCP scope a probe's "Scope:" line names ("user" for "User config",
// "local" for "Local config", "project" for "Project config"); empty when
// it names none.
std::string probedScope(std::string_view output);
bool unregisterMCP(std::string_view scope);
bool unregisterLegacyMCP(std::string_view scope);

}  // namespace pellora::install
