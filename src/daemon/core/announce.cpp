// Telling the apps as sessions come, change and go: `session` records,
// `session_gone` records, and the 10 s watcher that finds departures and
// state changes nobody announced.
#include "base/timer.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/phone/card.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kSessionWatchEvery = base::seconds(10);

}  // namespace

void Daemon::announceSession(const registry::Session& s) {
  if (base::Time::Now().Sub(s.LastSeen) > cfg.LiveWindow) return;
  if (!shown(s) || !listed(s)) return;
  {
    std::lock_guard lock(mu);
    // Noted before the check for connected apps, so announceDepartures can report the session as
    // gone to an app that connects later.
    announced.insert(s.SessionID);
  }
  if (hub->count() == 0) return;
  protocol::Session record;
  record.session = viewWithReply(s);
  {
    std::lock_guard lock(mu);
    // Remembers the state as sent, for announceStateChanges to compare with. With no app connected
    // this is not reached, and an older entry stays as it was.
    sentState[s.SessionID] = record.session.state;
  }
  hub->broadcast(json::ToValue(record));
}

// Compares the announced ids with the live sessions and returns whether any left. If A and B were
// announced and B and C are live, A is reported gone and the set becomes B and C. The records go
// out after the lock is released.
bool Daemon::announceDepartures() {
  std::set<std::string> live;
  for (const auto& s : liveSessions()) live.insert(s.SessionID);
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu);
    for (auto it = announced.begin(); it != announced.end();) {
      if (live.count(*it)) {
        ++it;
        continue;
      }
      gone.push_back(*it);
      sentState.erase(*it);
      it = announced.erase(it);
    }
    // Live sessions that were never announced join too, so that their end is noticed on a later
    // pass.
    announced.insert(live.begin(), live.end());
  }
  for (const auto& id : gone) {
    protocol::SessionGone record;
    record.session_id = id;
    hub->broadcast(json::ToValue(record));
    dropWaiting(id, "process gone", nullptr);
  }
  return !gone.empty();
}

void Daemon::announceStateChanges() {
  base::Time now = base::Time::Now();
  for (const auto& s : liveSessions()) {
    std::string state = sessionCardState(s, now);
    bool changed = false;
    {
      std::lock_guard lock(mu);
      auto it = sentState.find(s.SessionID);
      // A session whose state was never sent has nothing to differ from and is skipped here.
      changed = it != sentState.end() && it->second != state;
    }
    if (changed) announceSession(s);
  }
}

void Daemon::watchLiveSessions(const base::Context& ctx) {
  base::Ticker ticker(kSessionWatchEvery);
  while (ticker.C().Receive(ctx)) {
    if (announceDepartures()) cardChanged();
    announceStateChanges();
    refreshNames();  // numbers sessions that started or ended since the last tick
  }
}

}  // namespace pellora::daemon
