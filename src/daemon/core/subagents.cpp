// The subagents each live session runs now: every 2 s each harness's
// subagent watch is asked about the live sessions of its kind, and a list
// that changed is stored on the session (in memory only) and announced.
// The watches belong to the one task that runs the loop.
#include <map>
#include <memory>

#include "base/timer.h"
#include "daemon/daemon.h"
#include "harness/harness.h"
#include "harness/set.h"

namespace pellora::daemon {
namespace {

constexpr base::Duration kSubagentWatchEvery = base::seconds(2);

bool sameSubagents(const std::vector<protocol::Subagent>& a, const std::vector<protocol::Subagent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].description != b[i].description || a[i].started != b[i].started ||
        a[i].activity != b[i].activity)
      return false;
  }
  return true;
}

}  // namespace

void Daemon::watchSubagents(const base::Context& ctx) {
  std::map<std::string, std::unique_ptr<harness::SubagentWatch>> watches;
  base::Ticker ticker(kSubagentWatchEvery);
  while (ticker.C().Receive(ctx)) refreshSubagents(watches, base::Time::Now());
}

void Daemon::refreshSubagents(std::map<std::string, std::unique_ptr<harness::SubagentWatch>>& watches,
                              base::Time now) {
  for (const registry::Session& s : liveSessions()) {
    if (s.TranscriptPath.empty() || !hostOf(s).empty()) continue;
    harness::Harness& h = harnessOf(s);
    auto& watch = watches[h.Kind().String()];
    if (!watch) watch = h.NewSubagentWatch();
    if (!watch) continue;
    std::vector<protocol::Subagent> running = watch->Running(s.TranscriptPath, now);
    if (sameSubagents(running, s.Subagents)) continue;
    registry::Session updated = reg->Update(s.SessionID, [&](registry::Session& rec) { rec.Subagents = running; });
    announceSession(updated);
    cardChanged();
  }
}

}  // namespace pellora::daemon
