// The stalled-link watch: a session whose MCP server still runs but has not
// polled for its deliveries is flagged, so replies to it are refused with
// advice, until the server polls again, exits, or its agent is gone.
#include "base/format.h"
#include "base/timer.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kStallSweepEvery = std::chrono::seconds(30);

}  // namespace

void Daemon::watchStalledLinks(const base::Context& stop) {
  base::Ticker ticker(kStallSweepEvery);
  while (ticker.C().Receive(stop)) sweepStalledLinks(base::Time::Now());
}

void Daemon::sweepStalledLinks(base::Time now) {
  if (now.Sub(startedAt) < kLinkSilence || !mcpServers) return;
  auto servers = mcpServers();
  if (!servers) return;
  std::vector<registry::Session> changed;
  for (const auto& s : reg->All()) {
    if (s.ClaudePID == 0 || !hostOf(s).empty() || kindOf(s) == "antigravity") continue;
    auto it = servers->find(s.ClaudePID);
    bool hasServer = it != servers->end() && !it->second.empty();
    base::Time last = hasServer ? replies->lastPollFor(s.SessionID, s.ClaudePID) : base::Time();
    bool stalled = hasServer && sessionAlive(s) && (last.IsZero() || now.Sub(last) >= kLinkSilence);
    if (stalled && !replies->isStalled(s.SessionID)) {
      std::string quiet = last.IsZero() ? "for over " + base::Sprintf("%s", kLinkSilence)
                                        : "for " + base::Sprintf("%s", base::Duration(std::chrono::round<std::chrono::seconds>(now.Sub(last))));
      logf("PELLORA LINK STALLED: %s (session %s, claude %d) has a running MCP server (pid %v) that has not polled %s; "
           "it cannot receive replies until /mcp reconnects it or the session restarts",
           nameFor(s.SessionID, s.SessionID), shortID(s.SessionID), s.ClaudePID, it->second, quiet);
    }
    if (replies->setStalled(s.SessionID, s.ClaudePID, stalled)) {
      if (!stalled) logf("pellora link for %s recovered", shortID(s.SessionID));
      changed.push_back(s);
    }
  }
  for (const auto& s : changed) announceSession(s);
}

}  // namespace pellora::daemon
