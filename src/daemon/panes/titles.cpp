// Pane titles: each live session's zellij pane is named after the session,
// in one background pass at a time; and the pane of a session found from
// its agent process's environment.
#include "daemon/panes/titles.h"

#include "base/taskgroup.h"
#include "daemon/daemon.h"
#include "daemon/panes/slashcommand.h"
#include "mux/mux.h"
#include "proc/proc.h"

namespace pellora::daemon {

namespace {

// Given to each Title call separately, so a pass over several panes may take longer than this.
constexpr auto kTitleCallLimit = std::chrono::seconds(5);

}  // namespace

// A process with a session name but no pane id gives {session, ""}, so callers have to test the
// pane, as readPaneFromProcess does.
std::pair<std::string, std::string> zellijPaneOf(std::int64_t pid) {
  auto vars = proc::Environ(pid, {"ZELLIJ_SESSION_NAME", "ZELLIJ_PANE_ID"});
  std::string session = vars["ZELLIJ_SESSION_NAME"];
  if (session.empty()) return {};
  return {session, vars["ZELLIJ_PANE_ID"]};
}

void Daemon::syncPaneTitles() {
  if (!mux || !titles) return;
  {
    std::lock_guard lock(titles->mu);
    if (titles->running) {
      titles->again = true;
      return;
    }
    titles->running = true;
  }
  auto started = background->Go([this] {
    for (;;) {
      titlePanes();
      std::lock_guard lock(titles->mu);
      // `again` is read and `running` cleared under one lock hold. A request therefore either sets
      // `again` before this test or finds no pass running and starts its own; none falls in
      // between.
      if (!titles->again || runningContext().Done()) {
        titles->running = false;
        titles->again = false;
        return;
      }
      titles->again = false;
    }
  });
  // No task was started, so the flag is taken back; left set, it would make later requests wait
  // for a pass that never runs.
  if (!started) {
    std::lock_guard lock(titles->mu);
    titles->running = false;
  }
}

void Daemon::titlePanes() {
  // One session per pane: the one seen last, the first on equal times.
  std::map<std::string, registry::Session> panes;
  for (auto s : liveSessions()) {
    if (s.Nested || !s.Host.empty()) continue;
    if (s.MuxPane.empty() && s.ClaudePID != 0) s = readPaneFromProcess(s);
    if (s.MuxPane.empty() || s.MuxSession.empty() || s.Identity.name.empty()) continue;
    const std::string key = s.MuxSession + "/" + s.MuxPane;
    auto [at, fresh] = panes.try_emplace(key, s);
    if (!fresh && s.LastSeen.After(at->second.LastSeen)) at->second = s;
  }
  for (const auto& [key, s] : panes) {
    const std::string& name = s.Identity.name;
    {
      // The lock is dropped before the Title call, which may take seconds while syncPaneTitles
      // needs the same mutex.
      std::lock_guard lock(titles->mu);
      auto it = titles->applied.find(key);
      if (it != titles->applied.end() && it->second == name) continue;
    }
    auto ctx = runningContext().WithTimeout(kTitleCallLimit);
    auto named = mux->Title(ctx, s.MuxSession, s.MuxPane, name);
    ctx.Cancel();
    if (!named) {
      logf("pane titles: naming %s pane %s %q for %s: %v", s.MuxSession, s.MuxPane, name, slashShortID(s.SessionID),
           named.error());
    } else {
      logf("pane titles: %s pane %s is now %q (%s)", s.MuxSession, s.MuxPane, name, slashShortID(s.SessionID));
    }
    // Recorded after a failure too, so a name that could not be given is not tried again on the
    // next pass.
    std::lock_guard lock(titles->mu);
    titles->applied[key] = name;
  }
}

registry::Session Daemon::readPaneFromProcess(const registry::Session& s) {
  {
    std::lock_guard lock(titles->mu);
    // Marked before the read, so a process without a pane is not read again either.
    if (!titles->read.try_emplace(s.ClaudePID, true).second) return s;
  }
  auto [session, pane] = zellijPaneOf(s.ClaudePID);
  if (pane.empty()) return s;
  logf("pane titles: %s is in %s pane %s, from process %d", slashShortID(s.SessionID), session, pane, s.ClaudePID);
  // Stored in the registry so that later passes find MuxPane already set.
  return reg->Update(s.SessionID, [&](registry::Session& r) {
    r.MuxSession = session;
    r.MuxPane = pane;
  });
}

}  // namespace pellora::daemon
