// Pane titles: each live session's zellij pane is named after the session,
// in one background pass at a time.
#include "daemon/panes/titles.h"

#include "base/taskgroup.h"
#include "daemon/daemon.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

constexpr auto kTitlePassLimit = std::chrono::seconds(30);

}  // namespace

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
      auto ctx = runningContext().WithTimeout(kTitlePassLimit);
      // Only the panes of the daemon's own zellij session: it is the one
      // it opens agents in, and a confined daemon may act in no other.
      for (const auto& s : liveSessions()) {
        if (!s.Host.empty() || s.MuxPane.empty() || s.MuxSession != mux->Session() || s.Identity.name.empty()) {
          continue;
        }
        if (auto named = mux->Title(ctx, s.MuxSession, s.MuxPane, s.Identity.name); !named) {
          logf("zellij: naming pane %s %q: %v", s.MuxPane, s.Identity.name, named.error());
        }
      }
      ctx.Cancel();
      std::lock_guard lock(titles->mu);
      if (!titles->again || runningContext().Done()) {
        titles->running = false;
        titles->again = false;
        return;
      }
      titles->again = false;
    }
  });
  if (!started) {
    std::lock_guard lock(titles->mu);
    titles->running = false;
  }
}

}  // namespace pellora::daemon
