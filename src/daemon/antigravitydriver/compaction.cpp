// Following "/compact" in an agy pane to its end, without slashMu: once a
// second for at most 3 minutes, until agy is idle at its prompt again, then
// what the compaction printed since Enter is posted as a panel. Nothing is
// typed or spoken; the follow-up's task runs it after the lock went back.
#include "base/format.h"
#include "base/strings.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/antigravitydriver/screenmodel.h"
#include "daemon/daemon.h"
#include "daemon/panes/history.h"
#include "daemon/panes/slashcommand.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

constexpr auto kAgyCompactionLimit = std::chrono::minutes(3);
constexpr auto kAgyCompactionPoll = std::chrono::seconds(1);

}  // namespace

void Daemon::followAgyCompaction(const agyTyped& t) {
  auto ctx = base::Context::Background().WithTimeout(kAgyCompactionLimit);
  struct cancelOnReturn {
    base::Context& c;
    ~cancelOnReturn() { c.Cancel(); }
  } cancel{ctx};
  const std::string label = slashDisplayName(t.session);
  const std::string sid = t.session.SessionID;
  const std::string& ms = t.muxSession;
  const std::string& pane = t.pane;
  while (!ctx.WaitFor(kAgyCompactionPoll)) {
    auto there = t.typist->HasPane(ctx, ms, pane);
    if (there && !*there) return;
    auto screen = agyScreenRead(ctx, *t.typist, ms, pane, false);
    if (!screen || screen->working() || !screen->box().ok) continue;
    auto full = agyScreenRead(ctx, *t.typist, ms, pane, true);
    if (!full) continue;
    auto [fresh, found] = codexNewHistory(t.historyBefore, full->history());
    if (!found) {
      logf("slash command: %s cleared %s's screen, so there is nothing of it to read back", t.name, label);
      return;
    }
    std::vector<std::string> rows;
    rows.reserve(fresh.size());
    for (const auto& row : fresh) rows.push_back(base::Trim(base::TrimSpace(row), "\u2500 "));
    const std::string text = agyOutputText(rows, t.name);
    if (text.empty()) {
      logf("slash command: %s finished in %s and printed nothing", t.name, label);
      return;
    }
    postPanel(sid, t.requestedID, t.text, t.name, t.enteredAt, text, !agyCommandErrorIn(fresh).empty());
    logf("slash command: %s finished in %s pane %s for %s after %s", t.name, ms, pane, slashShortID(sid),
         base::FormatDuration(std::chrono::round<std::chrono::seconds>(base::SteadyNow() - t.enteredSteady)));
    return;
  }
  logf("slash command: %s was still running in %s after %s; stopped watching it", t.name, label,
       base::FormatDuration(kAgyCompactionLimit));
}

}  // namespace pellora::daemon
