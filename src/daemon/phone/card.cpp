// The Live Activity card's view of a session. The card itself, and its push
// transport, are not kept by this daemon: telling it about changes does
// nothing.
#include "daemon/daemon.h"
#include "daemon/phone/card.h"

namespace pellora::daemon {

namespace {

// Activity this recent, and newer than the turn's end, counts as working.
constexpr base::Duration kWorkingWindow = base::minutes(10);

}  // namespace

std::string sessionCardState(const registry::Session& s, base::Time now) {
  if (!s.Waiting.kind.empty()) return "blocked";
  if (!s.Subagents.empty()) return "working";
  base::Time last = s.Activity.last_event_at;
  if (last.IsZero() || now.Sub(last) >= kWorkingWindow) return "idle";
  if (s.LastAnswer && !last.After(s.LastAnswer->ts)) return "idle";
  if (!last.After(s.Activity.turn_ended_at)) return "idle";
  if (!last.After(s.StoppedAt)) return "idle";
  return "working";
}

void Daemon::cardChanged() {}

}  // namespace pellora::daemon
