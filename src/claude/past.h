// A project's earlier Claude Code sessions, found in Claude Code's projects
// folder: one folder per working directory, named by EncodeProjectDir, one
// transcript per session. Only each transcript's head is read. Reads the
// file system on each call; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace pellora::claude {

// The projects-folder name of a working directory: ASCII letters and
// digits stay, every other code point becomes one "-".
std::string EncodeProjectDir(std::string_view directory);

// The newest at most `limit` sessions of `directory` and the directories
// under it, newest first. A transcript whose records name a working
// directory elsewhere (a sibling such as my.app beside my shares the
// folder prefix) is left out.
std::vector<harness::PastSession> PastSessions(const std::string& root, const std::string& directory, int limit);

// What the head of one transcript says.
struct sessionHeadInfo {
  std::string first, branch, title, entrypoint;
  std::string cwd;  // the first working directory its records name
};
sessionHeadInfo sessionHead(const std::string& path);

// The transcripts of at least 2000 bytes in the folders of `directory` and
// those that continue its name after a "-", newest first, at most `limit`.
std::vector<std::string> transcriptsFor(const std::string& root, const std::string& directory, int limit);

// A prompt's text without tags and extra white space; empty for a slash
// command, its output or a system reminder.
std::string cleanAsk(std::string_view text);

}  // namespace pellora::claude
