// The daemon's known projects: listing them from the roots, the registry
// and the tabs, resolving a spoken or typed project, the tab cache, the
// router's project names, and the session that reported from a pane.
#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "daemon/panes/projects.h"
#include "mux/mux.h"
#include "naming/naming.h"

namespace pellora::daemon {

std::vector<knownProject> Daemon::knownProjects(const std::vector<mux::Tab>& tabs) {
  return listKnownProjects(cfg.NewSessions.Roots(), reg->All(), tabs);
}

base::Result<std::pair<std::string, std::string>> Daemon::resolveProject(const base::Context& ctx,
                                                                         const std::string& project) {
  // A slash anywhere, a leading "~" or a lone "." makes the text a path, which skips the name
  // matching: "app" is looked up, "./app" is resolved as a folder.
  if (base::Contains(project, "/") || base::HasPrefix(project, "~") || project == ".") {
    auto expanded = config::ExpandHome(project);
    if (!expanded) return base::Fail(base::Sprintf("I could not read the path %s", project));
    auto abs = base::Abs(*expanded);
    if (!abs) return base::Fail(base::Sprintf("I could not read the path %s", project));
    if (auto folder = isFolder(*abs); !folder) return base::Fail(folder.error());
    return std::pair{*abs, naming::Project(*abs)};
  }
  auto configured = [this](const std::string& name) { return configuredName(name); };
  // The first try passes no tabs, so a project known from the roots or the registry is found
  // without asking the multiplexer. Only a miss pays for the listing below, which needs `mux` to
  // be set.
  auto found = matchProject(knownProjects({}), project, configured);
  if (!found) {
    auto listed = mux->Tabs(ctx);
    std::vector<mux::Tab> tabList;
    // A failed listing does not end the lookup: the second try then runs without tabs, and the
    // caller hears that the project is unknown while the log has the cause.
    if (!listed) {
      logf("new session: listing %s tabs to look for %q: %v", mux->Name(), project, listed.error());
    } else {
      tabList = *listed;
      // Hands the fresh list to the cache that cachedTabs reads, so later lookups such as
      // knownProjectFolder can use it.
      rememberTabs(*listed);
    }
    found = matchProject(knownProjects(tabList), project, configured);
  }
  if (!found) return base::Fail(base::Sprintf("I do not know a project called %s", project));
  // A match by name has to pass the same folder check as a typed path.
  if (auto folder = isFolder(found->Dir); !folder) return base::Fail(folder.error());
  return std::pair{found->Dir, found->Name};
}

void Daemon::rememberTabs(std::vector<mux::Tab> list) {
  if (tabs) tabs->remember(std::move(list));
}

std::vector<mux::Tab> Daemon::cachedTabs() {
  // An empty list is a normal answer here: callers then work from the roots and the registry
  // alone.
  if (!mux || !tabs) return {};
  return tabs->cached();
}

std::vector<std::string> Daemon::routeProjects() {
  // Without a multiplexer no names are given, even if the roots or the registry hold projects.
  if (!mux) return {};
  return routeProjectNames(knownProjects(cachedTabs()));
}

std::optional<registry::Session> Daemon::sessionInPane(const std::string& session, const std::string& pane,
                                                       base::Time launched) {
  return sessionInPaneOf(reg->All(), session, pane, launched);
}

bool Daemon::replyAttached(const std::string& session_id) {
  // The id is resolved first because the attached list is searched for an exact match.
  const std::string target = resolveTarget(session_id);
  const auto attached = replies->attachedSessions();
  return std::find(attached.begin(), attached.end(), target) != attached.end();
}

bool Daemon::knownProjectFolder(const std::string& dir) {
  // Both sides are cleaned, so two spellings of one path that clean to the same text count as the
  // same folder.
  const std::string clean = base::Clean(dir);
  const auto projects = knownProjects(cachedTabs());
  return std::any_of(projects.begin(), projects.end(),
                     [&](const knownProject& p) { return base::Clean(p.Dir) == clean; });
}

}  // namespace pellora::daemon
