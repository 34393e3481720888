// The slash commands of an Antigravity session: agy's built-in commands
// (a fixed table), then the skills of agy's skill directories, each name
// once, sorted by bytes; and the alias table and command lists the driver
// uses. Reads the skill directories afresh on each call. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/actions.h"

namespace pellora::antigravity {

std::vector<protocol::CommandInfo> Commands(const std::string& home, const std::string& cwd);

// The built-in table, in its own order.
const std::vector<protocol::CommandInfo>& builtinCommands();

// Other names agy takes for a built-in command: alias to command.
struct alias {
  std::string_view name;
  std::string_view command;
};
inline constexpr alias kAliases[] = {
    {"/new", "/clear"},      {"/quit", "/exit"},    {"/settings", "/config"},
    {"/cs", "/codesearch"},  {"/branch", "/fork"},  {"/switch", "/resume"},
    {"/undo", "/rewind"},    {"/quota", "/usage"},  {"/record", "/voice"},
};
// Commands that work only at agy's own terminal.
inline constexpr std::string_view kTerminalOnly[] = {"/copy",       "/keybindings", "/open",          "/voice",
                                                     "/statusline", "/title",       "/remote-control"};
// Built-in commands that start a turn on the text after them, as skills do.
inline constexpr std::string_view kTurnCommands[] = {"/goal", "/schedule", "/browser", "/plan", "/grill-me", "/learn"};
// agy's own skills in its built-in skill directory, never offered.
inline constexpr std::string_view kHiddenBuiltinSkills[] = {
    "automation", "generative_ui", "migrate-workflows", "permissioned-github", "plugin", "run-workflow",
    "ui-plugin-navigation"};

// The command an alias stands for; any other name unchanged.
std::string CanonicalCommand(std::string_view name);
// Whether the command's canonical name works only at agy's terminal.
bool TerminalOnly(std::string_view name);
// Whether a canonical name is one of the turn-starting built-ins.
bool IsServerCommand(std::string_view name);
// A skill as a command (description made one line, skill set).
protocol::CommandInfo SkillCommand(std::string name, std::string_view description, std::string source,
                                   std::string plugin);

struct skillOrigin {
  std::string source;
  std::string plugin;
};
// Where a skill file that agy's API reports comes from.
skillOrigin SkillSource(std::string_view path);
// White space collapsed; past 240 characters, the first 239 trimmed and "…".
std::string oneLineDescription(std::string_view text);

// The skills of one directory (hidden built-ins left out when asked).
std::vector<protocol::CommandInfo> skillCommands(const std::string& dir, const std::string& source, bool hide);

}  // namespace pellora::antigravity
