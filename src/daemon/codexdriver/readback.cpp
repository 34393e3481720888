// What a typed Codex command did, read back off its pane: the rows that
// appeared since Enter, once they stop changing, posted as a panel; or the
// turn it started, the view it opened (read, closed with Escape and told),
// a cleared screen, nothing printed, or the pane gone.
#include <re2/re2.h>

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/codexdriver/slash.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/panes/history.h"
#include "daemon/panes/slashcommand.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

// Limits one read-back, and closeCodexView starts a fresh one of its own. kCodexReadLimitText
// spells the same limit for the log, so the two have to change together.
constexpr auto kCodexReadLimit = std::chrono::seconds(15);
constexpr std::string_view kCodexReadLimitText = "15s";
// Rows must stay unchanged this long before they count as complete. With a poll every 150 ms that
// takes at least five more rounds after the last change.
constexpr auto kCodexSettled = std::chrono::milliseconds(700);
// Counted from Enter (t.enteredSteady), not from the start of the read.
constexpr auto kCodexNothingPrinted = std::chrono::seconds(2);
constexpr auto kCodexReadPoll = std::chrono::milliseconds(150);

}  // namespace

// Polls the pane until one outcome is certain, and returns from inside the loop when it is.
// Leaving the loop by break means the limit passed or the context ended, and the code after it
// then posts what there is.
void Daemon::readCodexOutput(const base::Context& ctx, const codexTyped& t) {
  const auto deadline = base::SteadyNow() + kCodexReadLimit;
  const std::string label = slashDisplayName(t.session);
  const std::string sid = t.session.SessionID;
  const std::string& ms = t.muxSession;
  const std::string& pane = t.pane;
  std::vector<std::string> kept;
  std::optional<base::SteadyTime> changed;
  auto post = [&](const std::string& body, bool isError) {
    postPanel(sid, t.requestedID, t.typed, t.command, t.enteredAt, body, isError);
  };
  for (bool firstRound = true;; firstRound = false) {
    if (!firstRound && ctx.WaitFor(kCodexReadPoll)) break;
    auto there = t.typist->HasPane(ctx, ms, pane);
    // Only a definite "no such pane" counts as closed. If the question itself fails, the round
    // goes on to read the screen.
    if (there && !*there) {
      logf("slash command: %s's pane %s closed after %s (Codex exited)", label, pane, t.command);
      return;
    }
    auto screen = codexScreenRead(ctx, *mux, *t.typist, ms, pane, true);
    if (screen) {
      // A turn that was already running before Enter says nothing about this command, hence the
      // check of workingBefore.
      if (screen->working() && !t.workingBefore) {
        logf("slash command: %s started a turn in %s; what it does arrives from the rollout", t.command, label);
        return;
      }
      if (screen->viewOpen()) {
        closeCodexView(ctx, t);
        return;
      }
      // Without a prompt line the round decides nothing: kept and changed stay as they were and
      // the next poll tries again.
      if (screen->promptLine() >= 0) {
        auto [rows, found] = codexNewHistory(t.historyBefore, screen->history());
        // The history from before Enter is the anchor for telling new rows from old. When it can't
        // be found any more, the screen was cleared.
        if (!found) {
          logf("slash command: %s cleared %s's screen, so there is nothing of it to read back", t.command, label);
          return;
        }
        const auto now = base::SteadyNow();
        if (rows.empty()) {
          if (now - t.enteredSteady >= kCodexNothingPrinted) {
            logf("slash command: %s printed nothing in %s pane %s", t.command, ms, pane);
            return;
          }
        } else if (rows != kept) {
          kept = std::move(rows);
          // Each change restarts the settling time: rows that change at 0.3 s and again at 1.0 s
          // are posted no earlier than 1.7 s. Non-empty kept rows have a time here, which is why
          // the branch below may dereference changed.
          changed = now;
        } else if (!RE2::PartialMatch(base::Join(kept, "\n"), *tables().progressLineRe) &&
                   now - *changed >= kCodexSettled) {
          // Reached only when the rows held still and show no progress line. A progress line can
          // look unchanged between polls while the command is still at work.
          const std::string text = codexOutputText(kept, t.typed, t.command);
          post(text, !codexCommandErrorIn(kept).empty());
          logf("slash command: read back %d lines %s printed in %s pane %s for %s, after %s", panelLineCount(text),
               t.command, ms, pane, slashShortID(sid), slashElapsed(t.enteredSteady));
          return;
        }
      }
    }
    // Checked at the end of the round, so the screen is looked at before the limit can end the
    // loop.
    if (base::SteadyNow() >= deadline || ctx.Done()) break;
  }
  // Rows that kept changing until the limit are still worth showing, so they go out as ordinary
  // output and not as an error.
  if (!kept.empty() && !ctx.Done()) {
    post(codexOutputText(kept, t.typed, t.command), false);
    logf("slash command: %s's output in %s was still changing after %s; read it as it was", t.command, label,
         kCodexReadLimitText);
    return;
  }
  const std::string message = base::Sprintf(
      "%s left something on %s's screen that I don't recognise, so I pressed nothing. Check the terminal.", t.command,
      label);
  logf("slash command: %s in %s pane %s for %s: %s", t.command, ms, pane, slashShortID(sid), message);
  post(message, true);
}

// Reads the open view until its text settles, checks that it is still open, presses Escape, waits
// for the prompt, and posts one panel covering both the text and how the closing went.
void Daemon::closeCodexView(const base::Context& ctx, const codexTyped& t) {
  const auto deadline = base::SteadyNow() + kCodexReadLimit;
  const std::string label = slashDisplayName(t.session);
  const std::string& ms = t.muxSession;
  const std::string& pane = t.pane;
  std::vector<std::string> kept;
  std::optional<base::SteadyTime> changed;
  for (bool firstRound = true;; firstRound = false) {
    if (!firstRound && ctx.WaitFor(kCodexReadPoll)) break;
    if (base::SteadyNow() >= deadline || ctx.Done()) break;
    auto screen = codexScreenRead(ctx, *mux, *t.typist, ms, pane, true);
    if (!screen) continue;
    if (!screen->viewOpen()) break;
    // The whole screen is compared here, not just its history, so the view's own rows are
    // included. Trailing blanks are cut so that padding doesn't count as a change.
    std::vector<std::string> all;
    all.reserve(screen->lines.size());
    for (const auto& row : screen->lines) all.push_back(base::TrimRight(row, " \t"));
    auto [rows, found] = codexNewHistory(t.historyBefore, trimBlankLines(all));
    if (!found) rows.clear();
    const auto now = base::SteadyNow();
    // If the first read yields no rows, it equals the empty kept and changed is still unset, so
    // the loop ends at once instead of waiting for text to settle.
    if (rows != kept) {
      kept = std::move(rows);
      changed = now;
    } else if (!changed || now - *changed >= kCodexSettled) {
      break;
    }
  }
  const std::string viewText = codexOutputText(kept, t.typed, t.command);

  // A fresh look right before the key: the view may have closed while its text was being read, and
  // Escape would then go to whatever is in the pane by now. A failed read also means no key is
  // pressed.
  auto visible = codexScreenRead(ctx, *mux, *t.typist, ms, pane, false);
  if (!visible || !visible->viewOpen()) {
    logf("slash command: %s's menu in %s pane %s closed before Escape, so it was not pressed", t.command, ms, pane);
    return;
  }
  // Marked as an error even when the view closes properly, because the command didn't do its work
  // from here.
  auto post = [&](const std::string& body) {
    postPanel(t.session.SessionID, t.requestedID, t.typed, t.command, t.enteredAt, body, true);
  };
  if (auto pressed = mux->Keys(ctx, ms, pane, {"Esc"}); !pressed) {
    logf("slash command: pressing Escape in %s pane %s: %v", ms, pane, pressed.error());
    post(base::Sprintf("%s opened a menu in %s's terminal, which needs someone there, and closing it failed, so it "
                       "is still open.\n\n%s",
                       t.command, label, viewText));
    return;
  }
  // Any screen on which the prompt is found ends the wait; what the prompt holds is looked at
  // afterwards.
  codexRead back = waitCodexScreen(ctx, *mux, *t.typist, ms, pane,
                                   [](const codexScreen&, const std::string&, bool found) { return found; });
  std::string message;
  if (back.found) {
    message = base::Sprintf("%s opened a menu in %s's terminal, which needs someone there, so I closed it.",
                            t.command, label);
    if (!back.input.empty()) message += base::Sprintf(" The prompt now shows %q.", shortened(back.input));
  } else {
    message = base::Sprintf("%s opened a menu in %s's terminal, which needs someone there. I pressed Escape but the "
                            "prompt did not come back, so check the terminal.",
                            t.command, label);
  }
  if (!viewText.empty()) message += "\n\n" + viewText;
  post(message);
  logf("slash command: %s opened a menu in %s pane %s for %s; read it and closed it with Escape (prompt back %v)",
       t.command, ms, pane, slashShortID(t.session.SessionID), back.found);
}

}  // namespace pellora::daemon
