/*
 * Merges a fixed table of commands with the skills found on disk. Commands fills a map keyed by
 * name in order of precedence, and the first row under a name stays. A skill's row is made in
 * three steps: readSkillFrontmatter reads the top of its SKILL.md, skillFolders pairs the fields
 * with the folder's name, and skillCommands checks the name and fills in the row. A folder or file
 * that cannot be read adds nothing and does not fail the call.
 */
#include "codex/commands.h"

#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/path.h"
#include "base/spaces.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "harness/harness.h"
#include "naming/naming.h"

namespace pellora::codex {
namespace {

using builtin = harness::BuiltinCommand;

// Each row holds the name, description and argument hint, then three flags. The first two reach
// the row as interactive and menu_only_without_args (both set for /review), the last as panel (set
// for /diff). The order here is free, since the result is sorted by name, but the tests count the
// rows.
constexpr builtin kBuiltins[] = {
    {"/model", "choose what model and reasoning effort to use", "", true, false, false},
    {"/ide", "include current selection, open files, and other context from your IDE", "[on|off|status]", false, false, true},
    {"/permissions", "choose what Codex is allowed to do", "", true, false, false},
    {"/experimental", "toggle experimental features", "", true, false, false},
    {"/approve", "approve one retry of a recent auto-review denial", "", true, false, false},
    {"/memories", "configure memory use and generation", "", true, false, false},
    {"/skills", "use skills to improve how Codex performs specific tasks", "", true, false, false},
    {"/import", "import setup, this project, and recent chats from Claude Code", "", true, false, false},
    {"/hooks", "view and manage lifecycle hooks", "", true, false, false},
    {"/review", "review my current changes and find issues", "[instructions]", true, true, false},
    {"/rename", "rename the current thread", "<name>", true, true, false},
    {"/new", "start a new chat during a conversation", "[name]", false, false, false},
    {"/archive", "archive this session", "", true, false, false},
    {"/delete", "permanently delete this session and exit", "", true, false, false},
    {"/resume", "resume a saved chat", "[session]", true, true, false},
    {"/fork", "fork the current chat", "[name]", false, false, false},
    {"/worktree", "start or continue a conversation in a new worktree", "", true, false, false},
    {"/init", "create an AGENTS.md file with instructions for Codex", "", false, false, false},
    {"/compact", "summarize conversation to prevent hitting the context limit", "", false, false, false},
    {"/recap", "summarize the current conversation now", "", false, false, true},
    {"/plan", "switch to Plan mode", "[prompt]", false, false, false},
    {"/goal", "set or view the goal for a long-running task", "[objective|clear|pause|resume]", true, true, false},
    {"/agents", "view and switch between all active agent sessions", "", true, false, false},
    {"/side", "start a side conversation in an ephemeral fork", "[question]", true, false, false},
    {"/export", "export the conversation as markdown", "[file]", true, true, false},
    {"/diff", "show git diff (including untracked files)", "", false, false, true},
    {"/status", "show current session configuration and token usage", "", false, false, true},
    {"/cd", "change the current working directory", "[directory]", false, false, true},
    {"/pwd", "show the current working directory", "", false, false, true},
    {"/usage", "view account usage or use a usage limit reset", "[daily|weekly|cumulative]", true, true, false},
    {"/debug-config", "show config layers and requirement sources for debugging", "", false, false, true},
    {"/mcp", "list configured MCP tools; use /mcp verbose for details", "[verbose]", false, false, true},
    {"/plugins", "browse plugins", "", true, false, false},
    {"/logout", "log out of Codex", "", true, false, false},
    {"/exit", "exit Codex", "", false, false, false},
    {"/feedback", "send logs to maintainers", "", true, false, false},
    {"/ps", "list background terminals", "", false, false, true},
    {"/stop", "stop all background terminals", "", false, false, true},
    {"/clear", "clear the terminal and start a new chat", "[name]", false, false, false},
    {"/personality", "choose a communication style for Codex", "", true, false, false},
    {"/subagents", "switch between this session's subagents", "", true, false, false},
};

// 65536 bytes, the most that is read of any SKILL.md, however long its body is.
constexpr std::size_t kFrontmatterWindow = 64 << 10;

// ASCII only and independent of the locale; the bytes of a letter such as é fail every range.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string homeOf(const std::string& home) {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("CODEX_HOME"); env != nullptr && *env != '\0') return env;
  if (home.empty()) return "";
  return base::Join(home, ".codex");
}

// With the repository at /repo, a session in /repo/pkg/web yields the folders of web, pkg and
// /repo, in that order. Commands relies on the order to let the nearest skill win. The folders are
// not checked for existence.
std::vector<std::string> projectSkillDirs(const std::string& cwd) {
  std::vector<std::string> out;
  if (cwd.empty()) return out;
  std::string dir = base::Clean(cwd);
  const std::string repo = naming::RepoRoot(dir);
  while (true) {
    out.push_back(base::Join(dir, ".agents", "skills"));
    const std::string parent = base::Dir(dir);
    // Outside a repository only the working directory counts. The parent comparison ends the walk
    // at the filesystem root, whose parent is itself.
    if (repo.empty() || dir == repo || parent == dir) break;
    dir = parent;
  }
  return out;
}

// The first character must be a letter or digit, so "9lives" passes and "-a" does not. Blanks and
// slashes are refused anywhere, which keeps "/" plus the name a single word.
bool skillName(std::string_view name) {
  if (name.empty() || !isAlnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!isAlnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

std::string oneLineDescription(std::string_view text) { return harness::OneLineDescription(text); }

// The two empty results differ: nullopt makes skillFolders skip the folder, while an empty map
// still counts as a skill without fields.
std::optional<std::map<std::string, std::string>> readSkillFrontmatter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string window(kFrontmatterWindow, '\0');
  in.read(window.data(), static_cast<std::streamsize>(window.size()));
  // Cut to what was really read; otherwise the zero bytes of the buffer would pass for text.
  window.resize(static_cast<std::size_t>(in.gcount()));
  // Whole lines only: a line that runs past the window ends the reading.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < window.size()) {
    const std::size_t nl = window.find('\n', start);
    if (nl == std::string::npos) {
      // A last line without a newline is complete only if the file ended inside the window. When
      // the window is full, the line may be cut, so it is dropped.
      if (window.size() < kFrontmatterWindow) lines.push_back(window.substr(start));
      break;
    }
    std::string line = window.substr(start, nl - start);
    // Takes off the carriage return of a CRLF file.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  if (lines.empty() || base::TrimSpace(lines.front()) != "---") return std::map<std::string, std::string>();
  // If no closing fence is found, `close` stops at the number of lines and everything after the
  // opening fence is read as fields.
  std::size_t close = 1;
  while (close < lines.size() && base::TrimSpace(lines[close]) != "---") ++close;
  return harness::FrontmatterFields(lines, 1, close);
}

std::vector<skillFolder> skillFolders(const std::string& folder) {
  std::vector<skillFolder> out;
  auto entries = base::ReadDir(folder);
  if (!entries) return out;
  for (const base::DirEntry& entry : *entries) {
    // This also keeps Codex's own ".system" folder out of the scan of the user's skills; Commands
    // scans it separately under another source.
    if (base::HasPrefix(entry.name, ".")) continue;
    const std::string dir = base::Join(folder, entry.name);
    if (!entry.is_dir) {
      if (!entry.is_symlink) continue;
      // The entry describes the link itself, so its target is looked up. A dangling link or a link
      // to a plain file is skipped.
      auto target = base::Stat(dir);
      if (!target || !target->is_dir) continue;
    }
    auto front = readSkillFrontmatter(base::Join(dir, "SKILL.md"));
    if (!front) continue;
    out.push_back({entry.name, std::move(*front)});
  }
  return out;
}

std::vector<protocol::CommandInfo> skillCommands(const std::string& folder, const std::string& source) {
  std::vector<protocol::CommandInfo> out;
  for (skillFolder& skill : skillFolders(folder)) {
    // Indexing adds an empty string for a missing field, so a missing name and a blank one both
    // fall back to the folder's name. It needs the map to be mutable.
    std::string name = skill.front["name"];
    if (name.empty()) name = skill.name;
    // A bad name in the front matter drops the skill; the folder's name is not tried in its place.
    if (!skillName(name)) continue;
    protocol::CommandInfo row;
    row.name = "/" + name;
    row.description = oneLineDescription(skill.front["description"]);
    row.source = source;
    row.skill = true;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<protocol::CommandInfo> Commands(const std::string& home, const std::string& cwd) {
  std::map<std::string, protocol::CommandInfo> byName;
  auto add = [&](std::vector<protocol::CommandInfo> rows) {
    // try_emplace leaves an existing entry untouched, so the order of the calls below is the
    // precedence.
    for (auto& row : rows) byName.try_emplace(row.name, std::move(row));
  };
  // Built-ins go in first, so a project skill named "review" cannot replace /review.
  for (const builtin& b : kBuiltins) byName.emplace(b.name, harness::BuiltinCommandInfo(b));
  for (const std::string& dir : projectSkillDirs(cwd)) add(skillCommands(dir, "project"));
  const std::string codex_home = homeOf(home);
  // After the project come the user's two folders and then the system skills, so a user's "mine"
  // hides a system skill of that name.
  if (!codex_home.empty()) add(skillCommands(base::Join(codex_home, "skills"), "user"));
  if (!home.empty()) add(skillCommands(base::Join(home, ".agents", "skills"), "user"));
  if (!codex_home.empty()) add(skillCommands(base::Join(codex_home, "skills", ".system"), "builtin"));
  std::vector<protocol::CommandInfo> out;
  out.reserve(byName.size());
  // The map iterates in name order, which gives the sorted result.
  for (auto& [name, row] : byName) out.push_back(std::move(row));
  return out;
}

}  // namespace pellora::codex
