// Earlier Antigravity conversations of a project: the conversations under
// agy's brain directory whose working directory is the project's (or
// inside it, or a sibling named after it and "-"), newest first, subagent
// conversations left out. Reads the disk on each call; thread-safe.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace pellora::antigravity {

std::vector<harness::PastSession> PastSessions(const std::string& root, const std::string& cwd, int limit);
// The conversations of the brain directory that are subagents.
std::set<std::string> allSubagents(const std::string& root);

}  // namespace pellora::antigravity
