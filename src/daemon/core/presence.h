// What one connected app reported about its user (clientPresence), how the
// connection's query states it, and the one-line description log lines use.
// Plain values and pure functions: thread-safe. A hubClient's own record is
// guarded by the hub's lock (hub.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace pellora::daemon {

// The presence reason recorded when the app states its presence in the
// connection's query.
inline constexpr std::string_view kSaidOnConnecting = "said on connecting";

struct clientPresence {
  bool reported = false;   // the app has stated its presence at all
  bool attending = false;  // the user attends this app, as last stated
  std::string device;      // the device's name as the app gave it
  std::string reason;      // the app's reason for its state
  bool viewsKnown = false;  // the last report said which view is on screen
  std::string viewing;      // that session's id; empty for none
  base::Time since;         // when attending began; zero while away or unreported

  // An app that never reported counts as attending.
  bool attends() const { return !reported || attending; }
};

// The presence that the query member `presence` states: exactly "attending"
// or "away" (reason "said on connecting"; `since` now when attending);
// nullopt for anything else, which leaves the app unreported.
std::optional<clientPresence> presenceFromQuery(std::string_view text);

// "client 3 (iPad) attending, said on connecting", "client 4 away",
// "client 5 no presence reported, counted as attending".
std::string describeClient(std::uint64_t id, const clientPresence& presence);

}  // namespace pellora::daemon
