/*
 * Merges three sources of projects into one list, matches names against that list, picks the
 * session that belongs to a pane, and keeps a tab list that is refreshed in the background. Names
 * are compared through projectKey, so different spellings of one name meet in one map entry, and
 * the first source to claim a key keeps its name and directory. The tab cache shares one
 * mutex-guarded state between its callers and the refresh task.
 */
#include "daemon/panes/projects.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "naming/naming.h"

namespace pellora::daemon {

namespace {

constexpr auto kTabsFreshFor = std::chrono::seconds(60);
constexpr auto kTabsReadLimit = std::chrono::seconds(15);

bool unnamedProject(const std::string& name) { return name.empty() || name == "unknown"; }

// The directory that occurs most often, the lexically smaller on a tie.
std::string commonestDir(const std::vector<std::string>& dirs) {
  std::map<std::string, int> counts;
  for (const auto& d : dirs) ++counts[d];
  std::string best;
  int most = 0;
  // std::map iterates in lexical order and only a strictly greater count replaces the best, which
  // is what settles ties; an empty list gives an empty string.
  for (const auto& [dir, n] : counts) {
    if (n > most) {
      best = dir;
      most = n;
    }
  }
  return best;
}

}  // namespace

std::string projectKey(std::string_view name) {
  std::string key;
  for (char c : base::ToLower(base::TrimSpace(name))) {
    if (c != ' ' && c != '-' && c != '.' && c != '_') key.push_back(c);
  }
  return key;
}

std::vector<knownProject> listKnownProjects(const std::vector<std::string>& roots,
                                            std::vector<registry::Session> sessions,
                                            const std::vector<mux::Tab>& tabs) {
  std::map<std::string, knownProject> byKey;
  auto add = [&](const std::string& name, const std::string& dir) -> knownProject& {
    // try_emplace leaves an existing entry alone, so a later source cannot change its name or
    // directory. The returned reference stays valid because std::map does not move its nodes.
    return byKey.try_emplace(projectKey(name), knownProject{name, dir, ""}).first->second;
  };
  for (const auto& root : roots) {
    auto entries = base::ReadDir(root);
    // A root that cannot be read is passed over; the other roots still contribute.
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (unnamedProject(e.name) || base::HasPrefix(e.name, ".") || !isFolder(base::Join(root, e.name))) continue;
      add(e.name, base::Join(root, e.name));
    }
  }
  // This has to come before the loop: the first session to add a key fixes the directory, so the
  // order decides which of two checkouts is listed.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const registry::Session& a, const registry::Session& b) { return a.LastSeen > b.LastSeen; });
  for (const auto& s : sessions) {
    if (!s.Host.empty() || s.Nested || s.Cwd.empty() || unnamedProject(s.Project)) continue;
    std::string dir = naming::RepoRoot(s.Cwd);
    // Outside a repository the working directory itself stands for the project.
    if (dir.empty()) dir = s.Cwd;
    add(s.Project, dir);
  }
  for (const auto& t : tabs) {
    if (t.Dirs.empty()) continue;
    std::string dir = commonestDir(t.Dirs);
    if (auto root = naming::RepoRoot(dir); !root.empty()) dir = root;
    // The name comes from the directory, not from the tab's title; the title only fills Tab, and
    // only for the first tab that reaches the project.
    const std::string name = naming::Project(dir);
    if (unnamedProject(name)) continue;
    auto& p = add(name, dir);
    if (p.Tab.empty()) p.Tab = t.Name;
  }
  std::vector<knownProject> out;
  for (auto& [key, p] : byKey) out.push_back(std::move(p));
  // The map is ordered by key, which lacks case and separators, so the list is sorted again by the
  // name as written.
  std::stable_sort(out.begin(), out.end(), [](const knownProject& a, const knownProject& b) { return a.Name < b.Name; });
  return out;
}

std::optional<knownProject> matchProject(const std::vector<knownProject>& projects, std::string_view name,
                                         const std::function<std::string(const std::string&)>& configured_name) {
  const std::string wanted = projectKey(name);
  // Two separate passes, so a name match anywhere in the list beats a tab match that stands
  // earlier.
  for (const auto& p : projects) {
    if (projectKey(p.Name) == wanted || projectKey(configured_name(p.Name)) == wanted) return p;
  }
  for (const auto& p : projects) {
    if (!p.Tab.empty() && projectKey(p.Tab) == wanted) return p;
  }
  return std::nullopt;
}

base::Status isFolder(const std::string& path) {
  // stat follows symbolic links, so a link to a folder counts as a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Sprintf("the folder %s does not exist", path));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Sprintf("%s is not a folder", path));
  return {};
}

bool containsAll(std::string_view text, const std::vector<std::string>& parts) {
  return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return base::Contains(text, p); });
}

std::vector<std::string> routeProjectNames(const std::vector<knownProject>& projects) {
  std::vector<std::string> names;
  for (const auto& p : projects) {
    if (!p.Tab.empty() && !base::EqualFold(p.Tab, p.Name)) {
      names.push_back(base::Sprintf("%s (tab %s)", p.Name, p.Tab));
    } else {
      names.push_back(p.Name);
    }
  }
  return names;
}

std::optional<registry::Session> sessionInPaneOf(const std::vector<registry::Session>& sessions,
                                                 std::string_view mux_session, std::string_view pane,
                                                 base::Time launched) {
  const registry::Session* found = nullptr;
  const base::Time since = launched.Add(-std::chrono::seconds(1));
  for (const auto& s : sessions) {
    if (s.MuxSession != mux_session || s.MuxPane != pane || s.Nested) continue;
    // The later of the two times counts, so an old session resumed in this pane qualifies. With a
    // launch at 100 s, a start at 99 s is accepted and one at 98 s is not.
    const base::Time began = s.ResumedAt.After(s.FirstSeen) ? s.ResumedAt : s.FirstSeen;
    if (began.Before(since)) continue;
    if (found == nullptr || s.LastSeen.After(found->LastSeen)) found = &s;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

// mu guards tabs, at and refreshing. read is set once by the constructor and called without the
// lock; at stays empty until a list has been stored.
struct tabCache::State {
  Reader read;
  std::mutex mu;
  std::vector<mux::Tab> tabs;
  std::optional<std::chrono::steady_clock::time_point> at;
  bool refreshing = false;
};

tabCache::tabCache(Reader read) : state_(std::make_shared<State>()) { state_->read = std::move(read); }

void tabCache::remember(std::vector<mux::Tab> tabs) {
  std::lock_guard lock(state_->mu);
  state_->tabs = std::move(tabs);
  state_->at = std::chrono::steady_clock::now();
}

std::vector<mux::Tab> tabCache::cached() {
  std::lock_guard lock(state_->mu);
  const bool stale = !state_->at || std::chrono::steady_clock::now() - *state_->at > kTabsFreshFor;
  if (stale && !state_->refreshing) {
    // Set under the lock before the task starts, so concurrent callers cannot start a second read.
    state_->refreshing = true;
    auto started = base::Go([st = state_] {
      auto limit = base::Context::Background().WithTimeout(kTabsReadLimit);
      // The read runs without the lock; otherwise cached() would wait for it.
      auto tabs = st->read(limit);
      limit.Cancel();
      std::lock_guard inner(st->mu);
      // Cleared after a failed read as well. The old tabs and at then stay as they were, so the
      // next call finds the list stale and tries again.
      st->refreshing = false;
      if (tabs) {
        st->tabs = std::move(*tabs);
        st->at = std::chrono::steady_clock::now();
      }
    });
    // With no task running nothing else would clear the flag, and no later call could start a
    // refresh.
    if (!started) state_->refreshing = false;
  }
  return state_->tabs;
}

}  // namespace pellora::daemon
