/*
 * Finds a project's earlier conversations by scanning the brain directory for UUID-named
 * directories that have a transcript. Candidates are sorted by the transcript's modification time
 * first, and only then are prompts read and working directories resolved, until the limit is
 * filled. Failed directory reads shorten the list instead of raising an error.
 */
#include "antigravity/past.h"

#include <algorithm>

#include "antigravity/subagents.h"
#include "antigravity/transcript.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"

namespace pellora::antigravity {
namespace {

struct conv {
  std::string id;
  std::string path;
  std::chrono::system_clock::time_point mod;
};

// Expects cleaned paths. The separator matters: for "/w/api" both "/w/api/sub" and "/w/api-v2"
// match, but "/w/apis" does not.
bool inProject(const std::string& dir, const std::string& project) {
  return dir == project || base::HasPrefix(dir, project + "/") || base::HasPrefix(dir, project + "-");
}

}  // namespace

// Also passes each accepted record to rememberSubagent, so a call does more than list. A record
// that names itself as its parent is skipped.
std::set<std::string> allSubagents(const std::string& root) {
  std::set<std::string> out;
  const std::string brain = base::Clean(root);
  auto files = base::Glob(base::Join(brain, "*", ".system_generated", "subagents", "*.json"));
  if (!files) return out;
  for (const std::string& file : *files) {
    auto record = readSubagentRecord(file);
    if (!record || record->ConversationID == record->Parent) continue;
    rememberSubagent(brain, *record);
    out.insert(record->ConversationID);
  }
  return out;
}

std::vector<harness::PastSession> PastSessions(const std::string& root, const std::string& cwd, int limit) {
  std::vector<harness::PastSession> out;
  if (root.empty() || cwd.empty() || limit <= 0) return out;
  const std::string project = base::Clean(cwd);
  auto entries = base::ReadDir(root);
  if (!entries) return out;
  std::vector<conv> candidates;
  for (const base::DirEntry& entry : *entries) {
    if (!entry.is_dir || !isUUID(entry.name)) continue;
    std::string path = transcriptOf(root, entry.name);
    auto info = base::Stat(path);
    if (!info) continue;
    candidates.push_back({entry.name, std::move(path), info->mod_time});
  }
  // Sorting ahead of the loop lets it stop at `limit` without opening the older transcripts.
  std::sort(candidates.begin(), candidates.end(), [](const conv& a, const conv& b) { return a.mod > b.mod; });
  const history h = readHistory(base::Dir(base::Clean(root)));
  const std::set<std::string> subagents = allSubagents(root);
  for (const conv& c : candidates) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (subagents.contains(c.id)) continue;
    const Prompt first = FirstPrompt(c.path);
    std::string dir;
    // A remembered directory takes precedence; the history is asked only without one, using the
    // first prompt's text and time as well as the id. If neither gives a directory, the
    // conversation is left out.
    if (auto known = knownCwd(c.id)) {
      dir = *known;
    } else {
      dir = h.workspace(c.id, first.text, first.at);
    }
    if (dir.empty() || !inProject(base::Clean(dir), project)) continue;
    harness::PastSession s;
    s.ID = c.id;
    s.Path = c.path;
    s.Modified = base::Time::FromSystem(c.mod);
    s.First = first.text;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pellora::antigravity
