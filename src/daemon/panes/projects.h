// The projects the daemon knows (folders under the project roots, the
// repositories of its sessions, the folders of its zellij tabs), matching a
// spoken or typed name to one of them, and the cache of zellij's tab list
// for callers that must not wait on zellij.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "mux/mux.h"

#include "registry/registry.h"

namespace pellora::daemon {

struct knownProject {
  std::string Name;
  std::string Dir;
  std::string Tab;  // a zellij tab working in it; empty when none is known
  bool operator==(const knownProject&) const = default;
};

// The comparable form of a project name: trimmed, lower-cased, without
// blanks, "-", "." and "_" (Alpha-Tools, alpha tools and alpha_tools.
// share alphatools).
std::string projectKey(std::string_view name);

// The projects of the roots, then of the sessions (latest seen first), then
// of the tabs, one per key, sorted by name.
std::vector<knownProject> listKnownProjects(const std::vector<std::string>& roots,
                                            std::vector<registry::Session> sessions,
                                            const std::vector<mux::Tab>& tabs);

// The first project whose name or configured name has the key of `name`;
// failing that, the first whose tab name has it.
std::optional<knownProject> matchProject(const std::vector<knownProject>& projects, std::string_view name,
                                         const std::function<std::string(const std::string&)>& configured_name);

// "the folder %s does not exist" or "%s is not a folder"; fine for a folder.
base::Status isFolder(const std::string& path);

// Every part occurs in `text`; true for no parts.
bool containsAll(std::string_view text, const std::vector<std::string>& parts);

// The names offered to the utterance router: "name", or "name (tab t)"
// when its tab is named otherwise than by letter case.
std::vector<std::string> routeProjectNames(const std::vector<knownProject>& projects);

// The session that reported in from `pane` of zellij session `mux_session`
// since the launch (first seen, or resumed, at most 1 s before it): the
// latest seen, the first of equals; none when no session did.
std::optional<registry::Session> sessionInPaneOf(const std::vector<registry::Session>& sessions,
                                                 std::string_view mux_session, std::string_view pane,
                                                 base::Time launched);

// The tab list last read from zellij. Cached never waits: when the list is
// over 60 s old it starts one background read (15 s deadline) and returns
// what it holds. Thread-safe; a refresh holds the cache's state itself, so
// the cache may go before its refresh ends.
class tabCache {
 public:
  using Reader = std::function<base::Result<std::vector<mux::Tab>>(const base::Context&)>;
  explicit tabCache(Reader read);
  void remember(std::vector<mux::Tab> tabs);
  std::vector<mux::Tab> cached();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellora::daemon
