// What a typed Antigravity command did, read off its pane while the
// follow-up holds slashMu: the rows it printed, once they stop changing,
// posted as a panel; or the message agy queued behind its running turn,
// the view it opened (settled, scrolled page by page when it is a panel,
// closed with Escape and posted), the turn it started, a compaction handed
// back to be followed without the lock, a cleared screen, nothing printed,
// or the pane gone.
#include <re2/re2.h>

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/antigravitydriver/screenmodel.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/panes/history.h"
#include "daemon/panes/paneread.h"
#include "daemon/panes/screen.h"
#include "daemon/panes/slashcommand.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

// Bounds the reading of plain output. readAgyView starts a fresh limit of its own, so a command
// that opens a view can take longer in all.
constexpr auto kAgyReadLimit = std::chrono::seconds(15);
// Wording of the limit for the log; change it together with kAgyReadLimit.
constexpr std::string_view kAgyReadLimitText = "15s";
constexpr auto kAgySettled = std::chrono::milliseconds(700);
constexpr auto kAgyNothingPrinted = std::chrono::seconds(2);
constexpr auto kAgyReadPoll = std::chrono::milliseconds(150);
constexpr auto kAgyScrollWait = std::chrono::seconds(2);
// With ten Down keys a scroll, a panel is followed for at most 300 key presses.
constexpr int kAgyMaxScrolls = 30;
constexpr int kAgyDownsPerScroll = 10;
constexpr std::string_view kAgyMiddleDot = "\u00b7";

// One matching row anywhere is enough, so output is not taken as settled while agy still shows
// progress.
bool agyBusyRows(const std::vector<std::string>& rows) {
  return RE2::PartialMatch(base::Join(rows, "\n"), *tables().progressLineRe);
}

}  // namespace

// Works from the bottom up and stops at the first row that is neither blank nor a hint, so such
// rows higher up stay. Matching the key pattern alone is not enough: the trimmed row must also
// hold a middle dot, a double space or start with "Keyboard:", which spares ordinary text that
// happens to mention a key.
std::vector<std::string> withoutAgyHint(const std::vector<std::string>& rows) {
  std::vector<std::string> out = rows;
  while (!out.empty()) {
    const std::string last = base::TrimSpace(out.back());
    const bool hint = RE2::PartialMatch(last, *tables().agyKeyHintRe) &&
                      (base::Contains(last, kAgyMiddleDot) || base::HasPrefix(last, "Keyboard:") ||
                       base::Contains(last, "  "));
    if (!last.empty() && !hint) break;
    out.pop_back();
  }
  return out;
}

// Polls the pane until one round reaches a verdict or the limit passes. The returned function is
// empty when all is done; for a compaction it is the follow-up work, which the caller runs once it
// has let go of the lock.
std::function<void()> Daemon::readAgyOutput(const base::Context& ctx, const agyTyped& t) {
  const auto deadline = base::SteadyNow() + kAgyReadLimit;
  const std::string label = slashDisplayName(t.session);
  const std::string sid = t.session.SessionID;
  const std::string& ms = t.muxSession;
  const std::string& pane = t.pane;
  // The last rows seen and when they last changed; together they decide when output has settled.
  std::vector<std::string> kept;
  base::SteadyTime changed{};
  auto post = [&](const std::string& body, bool isError) {
    postPanel(sid, t.requestedID, t.text, t.name, t.enteredAt, body, isError);
  };
  // One round; true when the reading is over.
  auto round = [&]() -> std::optional<std::function<void()>> {
    // Only a definite "not there" ends the reading. A failed pane listing falls through to the
    // screen read, which may still work.
    auto there = t.typist->HasPane(ctx, ms, pane);
    if (there && !*there) {
      logf("slash command: %s's pane %s closed after %s (Antigravity exited)", label, pane, t.name);
      return std::function<void()>{};
    }
    auto screen = agyScreenRead(ctx, *t.typist, ms, pane, false);
    if (!screen) return std::nullopt;
    // Tested before working(), because a queued command sits behind a running turn and could
    // otherwise be logged as having started that turn.
    if (screen->queued()) {
      logf("slash command: Antigravity queued %s in %s pane %s behind its running turn", t.name, ms, pane);
      post(base::Sprintf("Antigravity was busy, so it is holding %s to run when its current turn ends.", t.name),
           false);
      return std::function<void()>{};
    }
    if (screen->view().second) {
      readAgyView(ctx, t);
      return std::function<void()>{};
    }
    // With t.busy set, a working screen is not put down to this command, and the round goes on to
    // look for printed rows.
    if (screen->working() && !t.busy) {
      if (t.name == "/compact") {
        logf("slash command: %s is compacting %s; following it to the end", t.name, label);
        // Captures t by copy, since the function runs after this call has returned and the
        // reference may be gone by then.
        return std::function<void()>{[this, t] { followAgyCompaction(t); }};
      }
      logf("slash command: %s started a turn in %s; what it does arrives from the transcript", t.name, label);
      return std::function<void()>{};
    }
    // No rows are taken while the input box is missing. If it never appears, kept stays empty and
    // the error message at the end is posted.
    if (!screen->box().ok) return std::nullopt;
    auto full = agyScreenRead(ctx, *t.typist, ms, pane, true);
    if (!full) return std::nullopt;
    // What the command printed is the difference from the history saved before it was typed. If
    // that history can no longer be located, the screen is taken as cleared.
    auto [fresh, found] = codexNewHistory(t.historyBefore, full->history());
    if (!found) {
      logf("slash command: %s cleared %s's screen, so there is nothing of it to read back", t.name, label);
      return std::function<void()>{};
    }
    const auto trimmed = trimBlankLines(fresh);
    std::vector<std::string> rows(trimmed.begin(), trimmed.end());
    const auto now = base::SteadyNow();
    // A single row that yields no text counts as nothing printed. The two seconds run from when
    // the command was entered, so slow output gets that long to begin.
    if (rows.empty() || (rows.size() == 1 && agyOutputText(rows, t.name).empty())) {
      if (now - t.enteredSteady >= kAgyNothingPrinted) {
        logf("slash command: %s printed nothing in %s pane %s", t.name, ms, pane);
        return std::function<void()>{};
      }
      return std::nullopt;
    }
    // Any change restarts the quiet period. Rows last changing at 0.3 s are posted by the first
    // round at or after 1.0 s, if no busy row shows. The first rows always land here, because kept
    // starts empty.
    if (rows != kept) {
      kept = std::move(rows);
      changed = now;
      return std::nullopt;
    }
    if (agyBusyRows(kept) || now - changed < kAgySettled) return std::nullopt;
    const std::string text = agyOutputText(kept, t.name);
    post(text, !agyCommandErrorIn(kept).empty());
    logf("slash command: read back %d lines %s printed in %s pane %s for %s, after %s", panelLineCount(text), t.name, ms,
         pane, slashShortID(sid), slashElapsed(t.enteredSteady));
    return std::function<void()>{};
  };
  // The round comes before the deadline check, so the screen is read at least once.
  for (;;) {
    if (auto over = round()) return std::move(*over);
    if (base::SteadyNow() >= deadline || ctx.Done()) break;
    if (ctx.WaitFor(kAgyReadPoll)) break;
  }
  // Output that never settled is still worth showing, so it is posted as it stood and not marked
  // as an error.
  if (!kept.empty() && !ctx.Done()) {
    post(agyOutputText(kept, t.name), false);
    logf("slash command: %s's output in %s was still changing after %s; read it as it was", t.name, label,
         kAgyReadLimitText);
    return {};
  }
  const std::string message = base::Sprintf(
      "%s left something on %s's screen that I don't recognise, so I pressed nothing. Check the terminal.", t.name,
      label);
  logf("slash command: %s in %s pane %s for %s: %s", t.name, ms, pane, slashShortID(sid), message);
  post(message, true);
  return {};
}

// Waits for the view to settle, scrolls it if it is a panel, and closes it with Escape. A panel's
// text is posted as the result; other views are treated as menus and reported as an error, since
// they need someone at the terminal.
void Daemon::readAgyView(const base::Context& ctx, const agyTyped& t) {
  const std::string label = slashDisplayName(t.session);
  const std::string sid = t.session.SessionID;
  const std::string& ms = t.muxSession;
  const std::string& pane = t.pane;
  auto post = [&](const std::string& body, bool isError) {
    postPanel(sid, t.requestedID, t.text, t.name, t.enteredAt, body, isError);
  };
  // Empty means the screen could not be read; a pair with false means it was read and no view is
  // open. Callers must keep the two apart.
  auto readView = [&]() -> std::optional<std::pair<std::vector<std::string>, bool>> {
    auto screen = agyScreenRead(ctx, *t.typist, ms, pane, false);
    if (!screen) return std::nullopt;
    return screen->view();
  };

  // Settle: the same rows for 700 ms without a busy row.
  const auto deadline = base::SteadyNow() + kAgyReadLimit;
  std::vector<std::string> last;
  base::SteadyTime changed{};
  // Reaching the limit is no failure here: the code goes on with the last rows it saw.
  while (base::SteadyNow() < deadline && !ctx.Done()) {
    if (auto view = readView()) {
      // Nothing is posted and no key is pressed, as Escape would now reach whatever replaced the
      // view.
      if (!view->second) {
        logf("slash command: %s's view in %s pane %s closed by itself", t.name, ms, pane);
        return;
      }
      const auto now = base::SteadyNow();
      if (view->first != last) {
        last = std::move(view->first);
        changed = now;
      } else if (!agyBusyRows(last) && now - changed >= kAgySettled) {
        break;
      }
    }
    if (ctx.WaitFor(kAgyReadPoll)) break;
  }

  // A panel that scrolls: ten rows a round, the pages joined.
  std::vector<std::string> collected = withoutAgyHint(last);
  int scrolls = 0;
  // Looks at the raw last row, because withoutAgyHint may already have removed the "Scroll" hint
  // from collected.
  if (t.info.panel && !last.empty() && base::Contains(last.back(), "Scroll")) {
    std::vector<std::string> current = last;
    while (scrolls < kAgyMaxScrolls && !ctx.Done()) {
      if (auto pressed = mux->Keys(ctx, ms, pane, std::vector<std::string>(kAgyDownsPerScroll, "Down")); !pressed) {
        logf("slash command: scrolling %s's view in %s pane %s: %v", t.name, ms, pane, pressed.error());
        break;
      }
      // Counts key rounds, including a last one that moved nothing, so the logged number can be
      // one above the pages joined.
      ++scrolls;
      // Starts equal to current, so the loop below waits until the rows differ, the view closes or
      // two seconds pass. A failed read leaves both values alone.
      std::vector<std::string> next = current;
      bool open = true;
      const auto until = base::SteadyNow() + kAgyScrollWait;
      while (open && next == current && base::SteadyNow() < until && !ctx.Done()) {
        if (ctx.WaitFor(kAgyReadPoll)) break;
        if (auto view = readView()) std::tie(next, open) = std::move(*view);
      }
      // Rows that stay the same after the keys mean the end of the panel.
      if (!open || next == current) break;
      // Hints are stripped from both pages first, or a hint row would end up in the middle of the
      // joined text.
      collected = stitch(std::move(collected), scrolled(withoutAgyHint(current), withoutAgyHint(next)));
      current = std::move(next);
    }
  }
  const std::string viewText = panelText(collected);

  // Read once more right before the key: if the view has gone, Escape would act on agy's prompt
  // instead. A failed read is treated the same way, and a panel's text is still posted.
  auto still = readView();
  if (!still || !still->second) {
    logf("slash command: %s's view in %s pane %s closed before Escape, so it was not pressed", t.name, ms, pane);
    if (t.info.panel) post(viewText, false);
    return;
  }
  if (auto pressed = mux->Keys(ctx, ms, pane, {"Esc"}); !pressed) {
    logf("slash command: pressing Escape in %s pane %s: %v", ms, pane, pressed.error());
    post(base::Sprintf("%s opened something in %s's terminal and closing it failed, so it is still open.\n\n%s",
                       t.name, label, viewText),
         true);
    return;
  }
  // Both conditions matter: the prompt must be found and no view may be left open.
  auto back = waitAgyScreen(ctx, *t.typist, ms, pane, [](const agyScreen& screen, const std::string&, bool found) {
    return found && !screen.view().second;
  });

  if (t.info.panel) {
    post(viewText, false);
    // The panel's text is posted already, so this warning goes out as a second panel, with no
    // command text and the current time.
    if (!back.found || !back.input.empty()) {
      postPanel(sid, t.requestedID, "", t.name, base::Time::Now(),
                base::Sprintf("I closed it but %s's prompt did not come back empty, so check the terminal.", label),
                true);
    }
    logf("slash command: read %s's view in %s pane %s for %s (%d lines, %d scrolls) and closed it", t.name, ms, pane,
         slashShortID(sid), panelLineCount(viewText), scrolls);
    return;
  }
  std::string message;
  if (back.found) {
    message = base::Sprintf("%s opened a menu in %s's terminal, which needs someone there, so I closed it.", t.name,
                            label);
    if (!back.input.empty()) message += base::Sprintf(" The prompt now shows %q.", shortened(back.input));
  } else {
    message = base::Sprintf("%s opened a menu in %s's terminal, which needs someone there. I pressed Escape but the "
                            "prompt did not come back, so check the terminal.",
                            t.name, label);
  }
  if (!viewText.empty()) message += "\n\n" + viewText;
  post(message, true);
  logf("slash command: %s opened a menu in %s pane %s for %s; read it and closed it with Escape (prompt back %v)",
       t.name, ms, pane, slashShortID(sid), back.found);
}

}  // namespace pellora::daemon
