// Which Codex threads run on the shared app-server: every announced thread
// is remembered, and a registry session of that thread is marked "shared".
#include <algorithm>
#include <vector>

#include "codex/appserver/appserver.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"
#include "registry/registry.h"

namespace pellora::daemon {

// At kThinAt entries the older half is dropped before the new one goes in. With times 1, 2, 3 and
// 4 the cut is 3, so 1 and 2 go; entries exactly at the cut stay. Noting a known thread again
// renews its time.
void codexThreads::note(const std::string& thread_id, base::Time now) {
  std::lock_guard lock(mu);
  if (seen.size() >= kThinAt) {
    std::vector<base::Time> times;
    times.reserve(seen.size());
    for (const auto& [id, at] : seen) times.push_back(at);
    std::sort(times.begin(), times.end());
    const base::Time cut = times[times.size() / 2];
    std::erase_if(seen, [&](const auto& entry) { return entry.second.Before(cut); });
  }
  seen[thread_id] = now;
}

bool codexThreads::has(const std::string& thread_id) {
  std::lock_guard lock(mu);
  return seen.count(thread_id) > 0;
}

std::size_t codexThreads::size() {
  std::lock_guard lock(mu);
  return seen.size();
}

void Daemon::onCodexThread(const appserver::Thread* t) {
  if (t == nullptr || t->ID.empty() || t->Ephemeral) return;
  // Noted even if the registry has no such session yet, so codexThreadShared can recognise one
  // that is registered later.
  codexSeen->note(t->ID, base::Time::Now());
  auto s = reg->Get(t->ID);
  // An empty harness counts as "claude". A session already marked "shared" stops here, so repeated
  // announcements don't update and announce it again.
  if (!s || (s->Harness.empty() ? "claude" : s->Harness) != "codex" || s->AppServer == "shared") return;
  std::string was = s->AppServer;
  registry::Session updated = reg->Update(t->ID, [](registry::Session& rec) { rec.AppServer = "shared"; });
  logf("codex: session %s is thread %s on the shared app-server (it was recorded as %s)", t->ID.substr(0, 8), t->ID,
       was.empty() ? std::string("-") : was);
  announceSession(updated);
}

bool Daemon::codexThreadShared(const std::string& session_id) { return codexSeen->has(session_id); }

}  // namespace pellora::daemon
