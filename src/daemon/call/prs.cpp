// Repositories and pull requests in a call: the daemon's repository index
// and walkthrough resolver, the catch-up projects, and `find_prs`.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "catchup/runner.h"
#include "daemon/call/code.h"
#include "daemon/daemon.h"
#include "daemon/panes/projects.h"
#include "naming/naming.h"

namespace pellora::daemon {

namespace {

// The catch-up project of a known project's repository root; none outside
// any repository.
std::optional<catchup::ProjectRef> projectAt(const std::string& dir) {
  std::string root = naming::RepoRoot(dir);
  if (root.empty()) return std::nullopt;
  return catchup::ProjectRef{naming::Project(root), root};
}

std::vector<catchup::ProjectRef> projectsOf(const std::vector<knownProject>& known) {
  std::vector<catchup::ProjectRef> out;
  std::set<std::string> roots;
  for (const auto& p : known) {
    auto ref = projectAt(p.Dir);
    if (ref && roots.insert(ref->Dir).second) out.push_back(std::move(*ref));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const catchup::ProjectRef& a, const catchup::ProjectRef& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace

std::vector<catchup::ProjectRef> catchUpProjects(Daemon& d) { return projectsOf(d.knownProjects(d.cachedTabs())); }

std::optional<catchup::ProjectRef> catchUpProject(Daemon& d, const std::string& name) {
  const std::string wanted = projectKey(name);
  if (wanted.empty()) return std::nullopt;
  const auto known = d.knownProjects(d.cachedTabs());
  for (const auto& p : projectsOf(known)) {
    if (projectKey(p.Name) == wanted || projectKey(d.configuredName(p.Name)) == wanted) return p;
  }
  for (const auto& k : known) {
    if (projectKey(k.Name) != wanted && (k.Tab.empty() || projectKey(k.Tab) != wanted)) continue;
    if (auto ref = projectAt(k.Dir)) return ref;
  }
  return std::nullopt;
}

walk::RepoIndex& repoIndex(Daemon& d) {
  walkState& w = *d.walks;
  std::call_once(w.reposOnce, [&] {
    auto index = std::make_unique<walk::RepoIndex>();
    index->Run = catchup::ExecRunner;
    index->Logf = d.logf;
    index->Local = [&d] {
      std::vector<std::string> dirs;
      for (const auto& p : catchUpProjects(d)) dirs.push_back(p.Dir);
      return dirs;
    };
    w.repos = std::move(index);
  });
  return *w.repos;
}

walk::Resolver& walkResolver(Daemon& d) {
  walkState& w = *d.walks;
  std::call_once(w.finderOnce, [&] {
    auto finder = std::make_unique<walk::Resolver>();
    finder->Run = catchup::ExecRunner;
    finder->Repos = &repoIndex(d);
    finder->Logf = d.logf;
    w.finder = std::move(finder);
  });
  return *w.finder;
}

json::Value findPRsTool() { return json::Value{{"name", "find_prs"}}; }

json::Value liveFindPRs(Daemon&, const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&) {
  return json::Value{{"error", "Finding pull requests is not available yet."}};
}

liveWalkRepo liveWalkRepoFor(Daemon&, const std::string&, bool) { return {}; }

}  // namespace pellora::daemon
