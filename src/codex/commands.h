// The slash commands of a Codex session: Codex's built-in commands and the
// skills installed in the project's, the user's and Codex's own skill
// folders, each name once, sorted. Reads the skill folders on each call;
// thread-safe as long as no thread changes the environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/actions.h"

namespace pellora::codex {

std::vector<protocol::CommandInfo> Commands(const std::string& home, const std::string& cwd);

// $CODEX_HOME when set, else home/.codex; empty when there is neither.
std::string homeOf(const std::string& home);
// .agents/skills in the working directory and each folder above it up to
// its repository root, nearest first.
std::vector<std::string> projectSkillDirs(const std::string& cwd);
// The skills in the folders directly inside `folder`.
std::vector<protocol::CommandInfo> skillCommands(const std::string& folder, const std::string& source);

// The folders directly inside `folder` that hold a SKILL.md (hidden names
// left out, links to folders followed), each with its front matter, in
// name order; the Antigravity harness reads its skill folders the same way.
struct skillFolder {
  std::string name;
  std::map<std::string, std::string> front;
};
std::vector<skillFolder> skillFolders(const std::string& folder);

// The front matter of a SKILL.md (a small subset of YAML); nullopt when the
// file cannot be opened.
std::optional<std::map<std::string, std::string>> readSkillFrontmatter(const std::string& path);
bool skillName(std::string_view name);
std::string oneLineDescription(std::string_view text);

}  // namespace pellora::codex
