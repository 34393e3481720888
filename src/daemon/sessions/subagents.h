// The daemon's side of the subagent watch: one watch per agent product,
// asked every 2 s (Daemon::watchSubagents) for every live session's running
// subagents. Used by the watcher task alone; each product's watch guards
// itself.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "protocol/session.h"

namespace pellora::harness {
class Set;
class SubagentWatch;
}  // namespace pellora::harness

namespace pellora::daemon {

class subagentWatch {
 public:
  // A watch from each harness of `set`, by its kind. `set` outlives it.
  explicit subagentWatch(const harness::Set& set);
  ~subagentWatch();
  subagentWatch(const subagentWatch&) = delete;
  subagentWatch& operator=(const subagentWatch&) = delete;

  // The running subagents of the session writing `transcript`, from the
  // watch of the harness that owns it; none for an empty path.
  std::vector<protocol::Subagent> running(const std::string& transcript, base::Time now);

 private:
  const harness::Set& set;
  std::map<std::string, std::unique_ptr<harness::SubagentWatch>> watches;
};

// Whether two lists show the same: ids, descriptions and activities in
// order (start times are not compared).
bool sameSubagents(const std::vector<protocol::Subagent>& a, const std::vector<protocol::Subagent>& b);

// Whether a session id read from a transcript may name a file: letters,
// digits and "-" only, not empty.
bool plainSessionID(const std::string& id);

}  // namespace pellora::daemon
