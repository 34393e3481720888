// The slash commands a Claude Code session offers: the project's and the
// user's skills and command files, the enabled plugins' ones, and Claude
// Code's own built-in commands, each name once (the nearest source wins),
// sorted by name. Reads the file system afresh on each call and never
// fails; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/actions.h"

namespace pellora::claude {

std::vector<protocol::CommandInfo> Commands(const std::string& home, const std::string& cwd);

// The ".claude" folders of `cwd` and each parent up to its repository
// root, nearest first; only cwd's own outside a repository.
std::vector<std::string> projectClaudeDirs(const std::string& cwd);
// The skills in the folders directly inside `dir` (each with a SKILL.md).
std::vector<protocol::CommandInfo> skillCommands(const std::string& dir, const std::string& source,
                                                 const std::string& plugin);
// The ".md" command files anywhere under `dir`, named by their relative
// path with ":" between folders.
std::vector<protocol::CommandInfo> fileCommands(const std::string& dir, const std::string& source,
                                                const std::string& plugin);
protocol::CommandInfo commandInfo(const std::string& name, const std::map<std::string, std::string>& fields,
                                  const std::string& body, const std::string& source, const std::string& plugin);
std::vector<protocol::CommandInfo> pluginCommands(const std::string& user_dir, const std::string& cwd);
// A settings file's enabledPlugins; empty when missing or malformed.
std::map<std::string, bool> enabledPlugins(const std::string& path);

// A markdown file's front matter fields and body; ok false when the file
// cannot be opened.
struct frontmatter {
  std::map<std::string, std::string> fields;
  std::string body;
  bool ok = false;
};
frontmatter readFrontmatter(const std::string& path);

// White space collapsed; past 240 code points, the first 239 and "…".
std::string oneLineDescription(std::string_view text);

}  // namespace pellora::claude
