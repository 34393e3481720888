/*
 * Merges a fixed table of built-in commands with the skills found on disk, and answers questions
 * about single command names and skill paths. `Commands` seeds a map with the built-ins, then adds
 * one skill directory after another through `skillCommands`; the first entry under a name stays,
 * so the order of those calls is the order of precedence. The name checks scan the short constant
 * arrays of the header. Only the converted built-in table is kept between calls.
 */
#include "antigravity/commands.h"

#include <map>

#include "base/files.h"
#include "base/path.h"
#include "harness/harness.h"
#include "base/strings.h"
#include "codex/commands.h"

namespace pellora::antigravity {
namespace {

using builtin = harness::BuiltinCommand;

// After the name, description and argument hint, the first two flags cover interactive and
// menu_only_without_args (/effort sets both), and the last is panel (/usage). `Commands` sorts by
// name on its own, so the order here matters only to callers of `builtinCommands`. The tests pin
// the number of rows.
constexpr builtin kBuiltins[] = {
    {"/add-dir", "Add a directory to the workspace", "<directory>", false, false, false},
    {"/agents", "List available custom agents", "", false, false, true},
    {"/artifact", "View and review artifacts", "", false, false, true},
    {"/browser", "Invoke a browser agent for web tasks.", "<task>", false, false, false},
    {"/btw", "Ask a side question without interrupting the current task", "<question>", false, false, false},
    {"/changelog", "Show release notes and changes", "", false, false, true},
    {"/clear", "Clear conversation and start a new one", "", false, false, false},
    {"/codesearch", "Search code in the workspace", "<query>", false, false, true},
    {"/compact", "Compact the conversation now (summarize history to free up the context window).",
     "[instructions]", false, false, false},
    {"/config", "Open settings panel", "", true, false, false},
    {"/context", "Visualize current context usage", "", false, false, true},
    {"/credits", "Show remaining G1 credits and purchase link", "", false, false, true},
    {"/diff", "View uncommitted changes and per-turn diffs", "", false, false, true},
    {"/effort", "Set the reasoning effort", "[low|medium|high]", true, true, false},
    {"/exit", "Exit the CLI", "", false, false, false},
    {"/feedback", "Submit qualitative feedback to improve the agent", "", true, false, false},
    {"/fork",
     "Create a branch of the current conversation at this point, optionally specifying a project ID to fork into",
     "[project id]", false, false, false},
    {"/goal", "Run until the specified goal is completely finished.", "<objective>", false, false, false},
    {"/grill-me", "Interview me to align on a plan.", "[topic]", false, false, false},
    {"/help", "Show available commands and keybindings", "", false, false, true},
    {"/hooks", "Manage hook configurations for tool events", "", true, false, false},
    {"/learn", "Reflect on recent successes or corrections to capture reusable skills or rules.",
     "[what to learn]", false, false, false},
    {"/logout", "Log out", "", true, false, false},
    {"/mcp", "Manage MCP servers", "", false, false, true},
    {"/model", "Set a model, or run a single prompt on another model", "[model]", true, true, false},
    {"/permissions", "Manage tool permissions", "", true, false, false},
    {"/plan", "Plan carefully before executing a task.", "<task>", false, false, false},
    {"/plugin", "Manage, discover, install, uninstall, enable, and disable plugins", "", true, false, false},
    {"/rename", "Rename the current conversation", "<name>", false, false, false},
    {"/resume", "Browse and resume past conversations", "", true, false, false},
    {"/rewind", "Rewind conversation to a previous message", "", true, false, false},
    {"/schedule", "Run an instruction on a recurring schedule or as a one-time timer.", "<instruction>", false,
     false, false},
    {"/skills", "List available skills", "", false, false, true},
    {"/tasks", "View background tasks", "", false, false, true},
    {"/usage", "View model quota usage", "", false, false, true},
};

// Matches exactly and without a leading slash: "plugin" is hidden, "/plugin" would not match.
// Callers must therefore ask before the slash is added.
bool hiddenSkill(std::string_view name) {
  for (std::string_view hidden : kHiddenBuiltinSkills) {
    if (name == hidden) return true;
  }
  return false;
}

}  // namespace

// Converted once, on the first call; the static's initialization is thread-safe. The vector is
// never freed, so the returned reference stays valid even while other statics are destroyed at
// exit.
const std::vector<protocol::CommandInfo>& builtinCommands() {
  static const std::vector<protocol::CommandInfo>* const table = [] {
    auto* rows = new std::vector<protocol::CommandInfo>;
    for (const builtin& b : kBuiltins) rows->push_back(harness::BuiltinCommandInfo(b));
    return rows;
  }();
  return *table;
}

// Looks the name up once and does not follow the result further, so each row of `kAliases` has to
// name the final command, not another alias.
std::string CanonicalCommand(std::string_view name) {
  for (const alias& a : kAliases) {
    if (a.name == name) return std::string(a.command);
  }
  return std::string(name);
}

// Resolves aliases first, so "/record" becomes "/voice" and counts as terminal-only although it is
// not in the list itself.
bool TerminalOnly(std::string_view name) {
  const std::string canonical = CanonicalCommand(name);
  for (std::string_view only : kTerminalOnly) {
    if (canonical == only) return true;
  }
  return false;
}

// Compares the name as given, unlike `TerminalOnly`: a caller holding an alias has to pass it
// through `CanonicalCommand` first.
bool IsServerCommand(std::string_view name) {
  for (std::string_view turn : kTurnCommands) {
    if (name == turn) return true;
  }
  return false;
}

std::string oneLineDescription(std::string_view text) { return harness::OneLineDescription(text); }

// The name must already carry its slash, as `skillCommands` passes it; nothing is added here.
// Fields not set below, such as the argument hint, keep their defaults.
protocol::CommandInfo SkillCommand(std::string name, std::string_view description, std::string source,
                                   std::string plugin) {
  protocol::CommandInfo row;
  row.name = std::move(name);
  row.description = oneLineDescription(description);
  row.source = std::move(source);
  row.plugin = std::move(plugin);
  row.skill = true;
  return row;
}

// The order of the tests decides: a path inside the built-in directory stays "builtin" even if it
// also contains "/plugins/", and a plugin's path wins over "/.agents/". What matches nothing is
// the user's.
skillOrigin SkillSource(std::string_view path) {
  if (base::Contains(path, "/antigravity-cli/builtin/")) return {"builtin", ""};
  constexpr std::string_view kPlugins = "/plugins/";
  if (const std::size_t at = path.find(kPlugins); at != std::string_view::npos) {
    std::string_view name = path.substr(at + kPlugins.size());
    // For ".../plugins/tools@market/skills/a/SKILL.md" the rest is cut at the slash to
    // "tools@market", then at the "@" to "tools". If either character is absent, find gives npos
    // and substr keeps the whole text.
    name = name.substr(0, name.find('/'));
    name = name.substr(0, name.find('@'));
    return {"plugin", std::string(name)};
  }
  if (base::Contains(path, "/.agents/")) return {"project", ""};
  return {"user", ""};
}

std::vector<protocol::CommandInfo> skillCommands(const std::string& dir, const std::string& source, bool hide) {
  std::vector<protocol::CommandInfo> out;
  for (codex::skillFolder& skill : codex::skillFolders(dir)) {
    // Only the word "true", in any case, turns a skill off: "TRUE" does, "yes" does not.
    if (base::EqualFold(skill.front["disable-slash-command"], "true")) continue;
    std::string name = skill.front["name"];
    if (name.empty()) name = skill.name;
    // Checked after the fallback to the folder's name, so both kinds of name are held to the same
    // rule.
    if (!codex::skillName(name)) continue;
    // Both names are tested, so a hidden skill stays hidden when its front matter names it
    // differently from its folder.
    if (hide && (hiddenSkill(name) || hiddenSkill(skill.name))) continue;
    out.push_back(SkillCommand("/" + name, skill.front["description"], source, ""));
  }
  return out;
}

std::vector<protocol::CommandInfo> Commands(const std::string& home, const std::string& cwd) {
  // The map removes duplicates and, being ordered by key, also gives the byte order of the result.
  std::map<std::string, protocol::CommandInfo> byName;
  for (const protocol::CommandInfo& row : builtinCommands()) byName.emplace(row.name, row);
  auto add = [&](std::vector<protocol::CommandInfo> rows) {
    // try_emplace leaves an existing entry alone, so a skill called "compact" cannot replace the
    // built-in /compact, and a project's "deploy" beats the user's.
    for (auto& row : rows) byName.try_emplace(row.name, std::move(row));
  };
  // An empty cwd or home means that its directories are not read at all; with both empty, the
  // result is the built-ins alone.
  if (!cwd.empty()) add(skillCommands(base::Join(base::Clean(cwd), ".agents", "skills"), "project", false));
  if (!home.empty()) {
    add(skillCommands(base::Join(home, ".gemini", "config", "skills"), "user", false));
    add(skillCommands(base::Join(home, ".gemini", "antigravity-cli", "skills"), "user", false));
    add(skillCommands(base::Join(home, ".gemini", "skills"), "user", false));
    // Read last, so a user's skill of the same name wins. Only this directory passes true for
    // `hide`: a user's own skill called "automation" is still listed.
    add(skillCommands(base::Join(home, ".gemini", "antigravity-cli", "builtin", "skills"), "builtin", true));
  }
  std::vector<protocol::CommandInfo> out;
  out.reserve(byName.size());
  for (auto& [name, row] : byName) out.push_back(std::move(row));
  return out;
}

}  // namespace pellora::antigravity
