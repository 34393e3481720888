// Pane titles: each live session's zellij pane carries the session's name.
// One pass runs at a time, and requests made during it cause exactly one
// more. Each pane is titled once per name; each agent process's environment
// is read at most once. Thread-safe: `mu` guards every field and is held
// only for short checks and updates.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace pellora::daemon {

struct paneTitles {
  std::mutex mu;
  std::map<std::string, std::string> applied;  // "<mux session>/<pane>" -> title last given
  std::map<std::int64_t, bool> read;           // agent processes whose environment was read
  bool running = false;                        // a pass is under way
  bool again = false;                          // one more pass was asked for during it
};

// The zellij session and pane of a process, from ZELLIJ_SESSION_NAME and
// ZELLIJ_PANE_ID in /proc/<pid>/environ (the last of each counts); both
// empty without a session or where the file cannot be read.
std::pair<std::string, std::string> zellijPaneOf(std::int64_t pid);

}  // namespace pellora::daemon
