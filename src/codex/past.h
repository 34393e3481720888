// A project's earlier Codex sessions: the rollouts of the last 60 days whose
// working directory is the project's folder, inside it, or a sibling that
// extends its name with "-", newest first, subagents left out. Reads the
// file system on each call; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "harness/harness.h"

namespace pellora::codex {

std::vector<harness::PastSession> PastSessions(const std::string& root, const std::string& cwd, int n);

// The first user prompt of a rollout, from its first 1 MiB; empty when none.
std::string FirstPrompt(const std::string& path);

// The day folders root/YYYY/MM/DD of today and the `days` - 1 days before it
// that exist, today first.
std::vector<std::string> recentDays(const std::string& root, int days);

}  // namespace pellora::codex
