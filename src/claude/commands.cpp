/*
 * Builds the sorted list of slash commands by merging several sources into a map keyed by name,
 * where the first row to claim a name keeps it. The order of the merge is therefore the
 * precedence: project folders from the nearest outwards, the user's folder, enabled plugins, then
 * the built-in table. Markdown files pass through readFrontmatter, which splits fields from body,
 * and commandInfo, which turns both into a row. A folder or file that cannot be read adds no rows
 * and reports no error.
 */
#include "claude/commands.h"

#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/path.h"
#include "base/spaces.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "harness/harness.h"
#include "json/parse.h"
#include <nlohmann/json.hpp>
#include "naming/naming.h"

namespace pellora::claude {
namespace {

using builtinCommand = harness::BuiltinCommand;

constexpr bool I = true;  // interactive
constexpr bool M = true;  // menu only without arguments
constexpr bool P = true;  // panel

// The flags are positional, so a panel row has to spell out the two false values in front of P,
// while flags left off at the end keep their defaults. The order of the rows has no effect on the
// result, since Commands sorts by name.
const builtinCommand kBuiltinCommands[] = {
    {"/add-dir", "Add a new working directory", "<path>", I, M},
    {"/agents", "Manage agent configurations", "", I},
    {"/btw", "Ask a quick side question without interrupting the main conversation", "<question>", I},
    {"/clear", "Start a new session with empty context", ""},
    {"/code-review", "Review the current diff for correctness bugs", "[effort or target]"},
    {"/compact", "Free up context by summarizing the conversation so far", "<optional custom summarization instructions>"},
    {"/config", "Open the settings panel", "", I},
    {"/context", "Show current context usage", ""},
    {"/cost", "Show session cost and plan usage (the same as /usage)", "", false, false, P},
    {"/diff", "Show uncommitted changes", "", I},
    {"/doctor", "Health-check the Claude Code setup and fix issues", "", I},
    {"/effort", "Set effort level for model usage", "[low|medium|high|max]", I, M},
    {"/exit", "Exit the session", ""},
    {"/export", "Export the current conversation to a file or clipboard", "[filename]", I, M},
    {"/fast", "Toggle fast mode", "[on|off]"},
    {"/feedback", "Send feedback to Anthropic or report a bug", "", I},
    {"/goal", "Set a goal and keep working until the condition is met", "<condition>"},
    {"/help", "Show help and available commands", "", false, false, P},
    {"/hooks", "View hook configurations for tool events", "", I},
    {"/ide", "Manage IDE integrations and show status", "", I},
    {"/init", "Initialize a CLAUDE.md file with codebase documentation", ""},
    {"/login", "Sign in with an Anthropic account", "", I},
    {"/logout", "Sign out from the Anthropic account", "", I},
    {"/loop", "Run a prompt or slash command on a recurring interval", "[interval] <prompt>"},
    {"/mcp", "Manage MCP servers", "", I},
    {"/memory", "Edit CLAUDE.md files and memory settings", "", I},
    {"/model", "Set the AI model for Claude Code", "[model]", I, M},
    {"/output-style", "List output styles or switch to one", "[style]"},
    {"/permissions", "Manage allow and deny tool permission rules", "", I},
    {"/plan", "Enable plan mode or view the current session plan", ""},
    {"/plugin", "Manage Claude Code plugins", "", I},
    {"/recap", "Generate a one-line session recap now", ""},
    {"/release-notes", "View release notes", "", I},
    {"/reload-plugins", "Activate pending plugin changes in the current session", ""},
    {"/reload-skills", "Pick up skills added or changed on disk during this session", ""},
    {"/rename", "Rename the current conversation", "[name]", I, M},
    {"/resume", "Resume a previous conversation", "", I},
    {"/rewind", "Restore the code and/or conversation to a previous point", "", I},
    {"/security-review", "Complete a security review of the pending changes on the current branch", ""},
    {"/simplify", "Review the changed code for reuse, simplification and efficiency, then apply the fixes", ""},
    {"/skills", "List available skills", "", I},
    {"/stats", "Show usage statistics and activity over time", "", false, false, P},
    {"/status", "Show version, model, account, API connectivity and tool statuses", "", false, false, P},
    {"/tasks", "View and manage everything running in the background", "", I},
    {"/theme", "Change the theme", "", I},
    {"/usage", "Show session cost, plan usage, and what is contributing to your limits", "", false, false, P},
    {"/version", "Print the version this session is running", ""},
};

// Serves both as the limit for a single line and as the sum of kept lines at which reading stops.
constexpr std::size_t kFrontmatterBytes = 65536;

// A missing field counts as yes, and only the word "false" in any letter case hides a command:
// "False" hides it, "no" does not.
bool invocable(const std::map<std::string, std::string>& fields) {
  auto it = fields.find("user-invocable");
  return it == fields.end() || base::ToLower(it->second) != "false";
}

// A folder, or a symbolic link that leads to one.
bool isDirOrLink(const std::string& dir, const base::DirEntry& entry) {
  // The entry's own type settles a plain folder without another file system call. Only a link
  // needs Stat, and a link whose target cannot be read counts as no folder.
  if (entry.is_dir) return true;
  if (!entry.is_symlink) return false;
  auto target = base::Stat(base::Join(dir, entry.name));
  return target && target->is_dir;
}

// Recurses depth first and appends to `out`, with `rel` carrying the folder names passed so far:
// frontend/build.md arrives as "frontend:build.md" and loses its suffix only when the row is made.
void walkCommands(const std::string& dir, const std::string& rel, const std::string& source, const std::string& plugin,
                  std::vector<protocol::CommandInfo>& out) {
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const base::DirEntry& entry : *entries) {
    if (base::HasPrefix(entry.name, ".")) continue;
    const std::string path = base::Join(dir, entry.name);
    const std::string name = rel.empty() ? entry.name : rel + ":" + entry.name;
    // Asks for is_dir alone, without the look through links that isDirOrLink gives skill folders.
    if (entry.is_dir) {
      walkCommands(path, name, source, plugin, out);
      continue;
    }
    // The suffix test is case-sensitive, so UPPER.MD is passed over.
    if (!base::HasSuffix(entry.name, ".md")) continue;
    frontmatter fm = readFrontmatter(path);
    if (!fm.ok || !invocable(fm.fields)) continue;
    out.push_back(commandInfo(base::TrimSuffix(name, ".md"), fm.fields, fm.body, source, plugin));
  }
}

}  // namespace

std::string oneLineDescription(std::string_view text) { return harness::OneLineDescription(text); }

// Without an opening "---" the whole kept text is the body. With a closed block the fields and the
// body are split. With a block that never closes both stay empty, yet `ok` is true, so the command
// is still listed, without a description, and a user-invocable field in that block has no effect.
frontmatter readFrontmatter(const std::string& path) {
  frontmatter out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  out.ok = true;
  // Lines up to 65,535 bytes, read while those kept add up to less than
  // 64 KiB: no more than twice that is ever looked at.
  std::string data(2 * kFrontmatterBytes + 2, '\0');
  // A file shorter than the buffer puts the stream in a failed state, but gcount still tells how
  // many bytes came, and the resize drops the zero padding behind them.
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::string> lines;
  std::size_t total = 0, pos = 0;
  // The sum is tested before a line is taken, so the last line may carry it past the limit: at
  // 65,000 a line of 10,000 bytes is still kept, and the loop ends at 75,001.
  while (pos < data.size() && total < kFrontmatterBytes) {
    std::size_t nl = data.find('\n', pos);
    const bool last = nl == std::string::npos;
    std::string line = data.substr(pos, last ? std::string::npos : nl - pos);
    // An overlong line ends the reading but keeps the lines before it. If it comes before the
    // closing "---", the block counts as unclosed.
    if (line.size() >= kFrontmatterBytes) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    total += line.size() + 1;
    lines.push_back(std::move(line));
    // Text without a final newline ends here. After a final newline `pos` equals the size and the
    // loop condition ends it, so no extra empty line is added.
    if (last) break;
    pos = nl + 1;
  }
  if (lines.empty() || base::TrimSpace(lines.front()) != "---") {
    out.body = base::Join(lines, "\n");
    return out;
  }
  // Starts behind the opening "---", which would otherwise be taken for the closing one. Reaching
  // lines.size() means none was found.
  std::size_t close = 1;
  while (close < lines.size() && base::TrimSpace(lines[close]) != "---") ++close;
  if (close == lines.size()) return out;
  out.fields = harness::FrontmatterFields(lines, 1, close);
  std::vector<std::string> body(lines.begin() + static_cast<std::ptrdiff_t>(close) + 1, lines.end());
  out.body = base::Join(body, "\n");
  return out;
}

// The description field comes first; when it is missing or empty, the first body line that still
// has text after its leading "#" marks stands in, so "## Build it" gives "Build it".
protocol::CommandInfo commandInfo(const std::string& name, const std::map<std::string, std::string>& fields,
                                  const std::string& body, const std::string& source, const std::string& plugin) {
  auto field = [&](const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  std::string description = field("description");
  if (description.empty()) {
    for (const std::string& raw : base::Split(body, "\n")) {
      std::string line = base::TrimSpace(raw);
      // For a line such as "###" the search returns npos, which substr would reject with an
      // exception. The min turns it into the line's size, giving an empty rest, and the loop moves
      // on to the next line.
      line = base::TrimSpace(std::string_view(line).substr(std::min(line.find_first_not_of('#'), line.size())));
      if (!line.empty()) {
        description = std::move(line);
        break;
      }
    }
  }
  protocol::CommandInfo row;
  // A plugin's name becomes a prefix, so "frontend:build" of plugin "tools" is
  // "/tools:frontend:build" and does not compete with a project's "/frontend:build".
  row.name = "/" + (plugin.empty() ? name : plugin + ":" + name);
  row.description = oneLineDescription(description);
  row.source = source;
  row.plugin = plugin;
  row.argument_hint = oneLineDescription(field("argument-hint"));
  return row;
}

std::vector<std::string> projectClaudeDirs(const std::string& cwd) {
  std::vector<std::string> out;
  if (cwd.empty()) return out;
  std::string dir = base::Clean(cwd);
  const std::string root = naming::RepoRoot(dir);
  while (true) {
    out.push_back(base::Join(dir, ".claude"));
    const std::string parent = base::Dir(dir);
    // With the root /r, a start in /r/a/b yields the folders of /r/a/b, /r/a and /r. An empty root
    // stops after the first, and the parent test ends the climb at the top of the file system,
    // where a folder is its own parent.
    if (root.empty() || dir == root || parent == dir) break;
    dir = parent;
  }
  return out;
}

std::vector<protocol::CommandInfo> skillCommands(const std::string& dir, const std::string& source,
                                                 const std::string& plugin) {
  std::vector<protocol::CommandInfo> out;
  auto entries = base::ReadDir(dir);
  if (!entries) return out;
  for (const base::DirEntry& entry : *entries) {
    if (base::HasPrefix(entry.name, ".") || !isDirOrLink(dir, entry)) continue;
    // A folder without a readable SKILL.md leaves `ok` false and is skipped. The command takes its
    // name from the folder, not from a field in the file.
    frontmatter fm = readFrontmatter(base::Join(dir, entry.name, "SKILL.md"));
    if (!fm.ok || !invocable(fm.fields)) continue;
    out.push_back(commandInfo(entry.name, fm.fields, fm.body, source, plugin));
  }
  return out;
}

std::vector<protocol::CommandInfo> fileCommands(const std::string& dir, const std::string& source,
                                                const std::string& plugin) {
  std::vector<protocol::CommandInfo> out;
  // A "commands" folder that is itself a link yields nothing.
  auto info = base::Lstat(dir);
  if (!info || !info->is_dir) return out;
  walkCommands(dir, "", source, plugin, out);
  return out;
}

std::map<std::string, bool> enabledPlugins(const std::string& path) {
  std::map<std::string, bool> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  auto it = doc->find("enabledPlugins");
  if (it == doc->end() || !it->is_object()) return out;
  for (auto& [key, value] : it->items()) {
    // One value that is not a boolean discards the entries already collected too: {"a":true,"b":1}
    // gives an empty map, not just "a".
    if (!value.is_boolean()) return {};
    out[key] = value.get<bool>();
  }
  return out;
}

std::vector<protocol::CommandInfo> pluginCommands(const std::string& user_dir, const std::string& cwd) {
  std::vector<protocol::CommandInfo> out;
  std::map<std::string, bool> enabled = enabledPlugins(base::Join(user_dir, "settings.json"));
  // Assignment overwrites, so a project can switch off what the user's settings switched on, and
  // within one folder settings.local.json prevails over settings.json.
  for (const std::string& dir : projectClaudeDirs(cwd)) {
    for (const char* file : {"settings.json", "settings.local.json"}) {
      for (auto& [key, on] : enabledPlugins(base::Join(dir, file))) enabled[key] = on;
    }
  }
  auto text = base::ReadFile(base::Join(user_dir, "plugins", "installed_plugins.json"));
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  auto plugins = doc->find("plugins");
  if (plugins == doc->end() || !plugins->is_object()) return out;
  const std::string here = cwd.empty() ? "" : base::Clean(cwd);
  const std::string root = cwd.empty() ? "" : naming::RepoRoot(cwd);
  // Returns an empty string for a missing key and for a value of another type, which get would
  // answer with an exception. The callers thus have only emptiness to test.
  auto str = [](const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (auto& [key, installs] : plugins->items()) {
    auto on = enabled.find(key);
    // A plugin that no settings file mentions is treated like one switched off.
    if (on == enabled.end() || !on->second || !installs.is_array()) continue;
    // "tools@market" gives "tools"; without an "@" find returns npos and the whole key is kept.
    const std::string name = key.substr(0, key.find('@'));
    for (const json::Value& install : installs) {
      if (!install.is_object()) continue;
      const std::string path = str(install, "installPath");
      if (path.empty()) continue;
      const std::string scope = str(install, "scope");
      const std::string project = str(install, "projectPath");
      // An install tied to a project counts only if that project is the working directory or its
      // repository root. For /r/a/b under the root /r, the projects /r/a/b and /r match, but /r/a
      // does not.
      const bool accepted = scope.empty() || scope == "user" || project.empty() ||
                            (!here.empty() && (base::Clean(project) == here || base::Clean(project) == root));
      if (!accepted) continue;
      for (auto& row : skillCommands(base::Join(path, "skills"), "plugin", name)) out.push_back(std::move(row));
      for (auto& row : fileCommands(base::Join(path, "commands"), "plugin", name)) out.push_back(std::move(row));
      // Only the first accepted install is used, even if its folders turn out to hold no commands.
      break;
    }
  }
  return out;
}

std::vector<protocol::CommandInfo> Commands(const std::string& home, const std::string& cwd) {
  std::map<std::string, protocol::CommandInfo> byName;
  auto add = [&](std::vector<protocol::CommandInfo> rows) {
    // try_emplace leaves an existing row alone, so the order of the add calls below decides who
    // wins. Reordering them changes the precedence.
    for (auto& row : rows) byName.try_emplace(row.name, std::move(row));
  };
  const std::string user = home.empty() ? "" : base::Join(home, ".claude");
  for (const std::string& dir : projectClaudeDirs(cwd)) {
    // When the climb from `cwd` reaches the home folder, its .claude is left for the user step
    // below. Otherwise its commands would be labelled "project".
    if (!user.empty() && base::Clean(dir) == base::Clean(user)) continue;
    // Skills go in before command files, so in one folder a skill beats a command of the same
    // name.
    add(skillCommands(base::Join(dir, "skills"), "project", ""));
    add(fileCommands(base::Join(dir, "commands"), "project", ""));
  }
  if (!user.empty()) {
    add(skillCommands(base::Join(user, "skills"), "user", ""));
    add(fileCommands(base::Join(user, "commands"), "user", ""));
    add(pluginCommands(user, cwd));
  }
  // Comes last so that a file can replace a built-in: a user's clear.md takes the place of
  // "/clear".
  for (const builtinCommand& b : kBuiltinCommands) byName.try_emplace(b.name, harness::BuiltinCommandInfo(b));
  std::vector<protocol::CommandInfo> out;
  out.reserve(byName.size());
  // The map iterates in byte order of its keys, which gives the sorted result without a separate
  // sort.
  for (auto& [name, row] : byName) out.push_back(std::move(row));
  return out;
}

}  // namespace pellora::claude
