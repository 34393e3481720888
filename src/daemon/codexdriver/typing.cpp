// A Codex slash command typed into the session's pane the way the user
// would: each step is checked on Codex's screen first (the composer empty,
// the text shown as typed, the suggestion list agreeing, the text gone
// after Enter without an error row), and what cannot go ahead is taken
// back off the composer. Once entered, the status goes to the app and a
// follow-up reads the result back (readback.cpp).
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/codexdriver/slash.h"
#include "daemon/daemon.h"
#include "daemon/panes/history.h"
#include "daemon/panes/slashcommand.h"
#include "harness/harness.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

// Types a command into a pane and watches the screen until it is known to have run or been
// refused. The screen helpers wrap the shared pane readers with Codex's parser, and
// typeCodexCommand uses them in a fixed order: check the prompt, type, compare, record the
// history, press Enter, look for new error rows. That history is the baseline for everything read
// after Enter. The caller's slash hold passes to the follow-up only on success, so after a refusal
// it is still the caller's.
constexpr auto kCodexPoll = std::chrono::milliseconds(150);
// The pause between the last check of the screen and the first Enter.
constexpr auto kCodexBeforeEnter = std::chrono::milliseconds(250);
// How long after the composer has cleared an error row is still looked for.
constexpr auto kCodexLateError = std::chrono::milliseconds(700);
// Enter is pressed at most this many times while the text stays put and nothing is printed.
constexpr int kCodexEnters = 2;

// Codex's error row as quoted back: without its trailing dots and blanks.
std::string codexSaid(const std::string& error, const std::string& command) {
  // Compared in lower case. This row gets a sentence of its own that names the command; any other
  // is quoted without its final dots, because the callers go on with the sentence.
  if (base::ToLower(error).find("unrecognized command") != std::string::npos) {
    return base::Sprintf("Codex doesn't know %s", command);
  }
  return base::Sprintf("Codex said %q", base::TrimRight(error, ". \t"));
}

}  // namespace

base::Result<codexScreen> codexScreenRead(const base::Context& ctx, const mux::Multiplexer& mux,
                                          const mux::Typist& typist, const std::string& session,
                                          const std::string& pane, bool full) {
  return readPaneScreen(ctx, mux, typist, session, pane, full, &parseCodexScreen);
}

codexRead waitCodexScreen(const base::Context& ctx, const mux::Multiplexer& mux, const mux::Typist& typist,
                          const std::string& session, const std::string& pane,
                          const std::function<bool(const codexScreen&, const std::string&, bool)>& done) {
  return waitPaneScreen(ctx, mux, typist, session, pane, &parseCodexScreen, done);
}

// An empty result means no error was seen, not that there was none: it is also given when the read
// fails or the old rows cannot be found again.
std::string codexErrorSince(const base::Context& ctx, const mux::Multiplexer& mux, const mux::Typist& typist,
                            const std::string& session, const std::string& pane,
                            const std::vector<std::string>& before) {
  auto screen = codexScreenRead(ctx, mux, typist, session, pane, true);
  if (!screen) return "";
  auto [fresh, found] = codexNewHistory(before, screen->history());
  // Without the old rows as an anchor nothing can be called new, and an error from an earlier
  // command might be blamed on this one.
  if (!found) return "";
  return codexCommandErrorIn(fresh);
}

// The text is typed exactly as given, such as "$imagegen " with its trailing blank, while the
// trimmed form is what the status and the log report. Each refusal returns before the hold is
// moved.
harness::SlashCommandResult Daemon::typeCodexCommand(const base::Context& ctx, const protocol::SlashCommand& request,
                                                     const registry::Session& session, const std::string& text,
                                                     const std::string& name, bool skill,
                                                     std::shared_ptr<slashHold>& hold) {
  const std::string typed = base::TrimSpace(text);
  slashAnswer answer(logf, request, typed);
  harness::SlashCommandResult& result = answer.result;
  const base::SteadyTime began = answer.began;
  auto fail = [&](const std::string& sentence) { return answer.refuse(sentence); };

  slashTarget target = slashPane(session.SessionID);
  if (!target.refusal.empty()) {
    return fail(target.refusal +
                (skill ? ", and its Codex is not on the shared app-server, where a skill can be started without one"
                       : ""));
  }
  const registry::Session& s = target.session;
  const std::string label = slashDisplayName(s);
  const std::string& ms = target.muxSession;
  const std::string& pane = target.pane;
  // A cast to a reference throws std::bad_cast on a mismatch instead of giving null, so it comes
  // after the target's refusal has been handled.
  const auto& typist = dynamic_cast<const mux::Typist&>(*mux);

  // Takes the typed text back: End, then one Backspace more than it has
  // code points, in one call.
  auto takeBack = [&](const std::string& reason) {
    std::vector<std::string> keys{"End"};
    // The size includes the End already in the list, hence the 2: "/foo" has four code points,
    // giving six keys, End and five Backspaces. It counts the untrimmed text, so a skill's
    // trailing blank is covered.
    keys.resize(base::RuneCount(text) + 2, "Backspace");
    return fail(slashTakeBack(ctx, ms, pane, typed, keys, reason));
  };

  if (std::string missing = slashPaneMissing(ctx, typist, label, ms, pane); !missing.empty()) return fail(missing);
  // The visible screen is read here because it keeps its styling, which the empty-composer check
  // needs to tell a faint placeholder from typed text.
  auto first = codexScreenRead(ctx, *mux, typist, ms, pane, false);
  if (!first) {
    logf("slash command: reading %s pane %s: %v", ms, pane, first.error());
    return fail(base::Sprintf("I could not read %s's screen, so nothing was typed", label));
  }
  auto [before, atPrompt] = first->promptInput();
  // Checked before the text, which means nothing when no composer was found.
  if (!atPrompt) {
    return fail(base::Sprintf(
        "%s is not at Codex's prompt (a menu or question may be open in the terminal), so nothing was typed", label));
  }
  if (!before.empty()) {
    return fail(
        base::Sprintf("There is already text at %s's prompt, so nothing was typed: %q", label, shortened(before)));
  }

  logf("slash command: typing %q into %s pane %s for Codex session %s", typed, ms, pane, slashShortID(s.SessionID));
  if (auto put = typist.Type(ctx, ms, pane, text); !put) {
    logf("slash command: typing into %s pane %s: %v", ms, pane, put.error());
    return fail(base::Sprintf("Typing into %s's pane failed: %v", label, put.error()));
  }
  auto showsTyped = [&](const std::string& input, bool found) { return found && sameText(input, text); };
  codexRead shown = waitCodexScreen(ctx, *mux, typist, ms, pane,
                                    [&](const codexScreen&, const std::string& input, bool found) {
                                      return showsTyped(input, found);
                                    });
  // The wait also returns when its time runs out, so its last reading has to be tested again.
  if (!showsTyped(shown.input, shown.found)) {
    // Backspacing from the end is right only if the typed text is what stands there, as in "hi
    // /status". In any other case the prompt is left alone, since the keys could delete something
    // else.
    if (shown.found && base::HasSuffix(squash(shown.input), squash(text))) {
      return takeBack(base::Sprintf("The prompt showed %q rather than the command", shortened(shown.input)));
    }
    return fail(base::Sprintf("I typed %s but %s's prompt did not show it as typed, so I left it alone", name, label));
  }
  if (skill && shown.screen.mentionPopup()) {
    return takeBack("Codex's skill list stayed open over the prompt, where Enter would pick from it");
  }
  // Only a bare command is checked against the list. If no suggestion appears the wait runs its
  // full time and the command goes ahead, leaving it to Codex to refuse an unknown name.
  if (!skill && typed.find(' ') == std::string::npos) {
    codexRead offered = waitCodexScreen(ctx, *mux, typist, ms, pane, [](const codexScreen& screen, const auto&, bool) {
      return !screen.firstSuggestion().empty();
    });
    const std::string suggested = offered.screen.firstSuggestion();
    if (!suggested.empty() && suggested != name) {
      return takeBack(base::Sprintf("Codex doesn't have %s, and Enter would have run %s instead", name, suggested));
    }
  }

  // Taken before Enter, so that whatever the command prints counts as new. Without this baseline
  // neither an error nor the output could be recognised, so a failed read takes the text back.
  auto snapshot = codexScreenRead(ctx, *mux, typist, ms, pane, true);
  if (!snapshot) {
    logf("slash command: reading %s pane %s before Enter: %v", ms, pane, snapshot.error());
    return takeBack(base::Sprintf("I could not read %s's screen", label));
  }
  // Filled in the order of the struct's fields; the two empty ones are the times, set after the
  // pause. The typist is a plain pointer, so the multiplexer has to outlive the follow-up that
  // uses it.
  codexTyped entered{&typist, s, request.session_id, ms, pane, typed, name, {}, {}, snapshot->history(),
                     snapshot->working()};
  std::this_thread::sleep_for(kCodexBeforeEnter);
  entered.enteredAt = base::Time::Now();
  entered.enteredSteady = base::SteadyNow();

  int enters = 0;
  for (;;) {
    if (auto pressed = mux->Keys(ctx, ms, pane, {"Enter"}); !pressed) {
      logf("slash command: pressing Enter in %s pane %s: %v", ms, pane, pressed.error());
      return fail(base::Sprintf("%s is typed at %s's prompt but pressing Enter failed: %v", name, label,
                                pressed.error()));
    }
    ++enters;
    // Written by the wait's condition on each poll, so after the wait it holds what the last check
    // found.
    std::string error;
    codexRead after = waitCodexScreen(ctx, *mux, typist, ms, pane,
                                      [&](const codexScreen&, const std::string& input, bool found) {
                                        // Each poll therefore reads the pane a second time, now
                                        // with its history. An error ends the wait even while the
                                        // text is still at the prompt.
                                        error = codexErrorSince(ctx, *mux, typist, ms, pane, entered.historyBefore);
                                        return !error.empty() || !showsTyped(input, found);
                                      });
    if (!after.read) {
      // No screen, nothing to say the command ran: that is no success.
      return fail(base::Sprintf("I pressed Enter on %s at %s's prompt, but I could not read the screen to see it run",
                                name, label));
    }
    if (!error.empty()) {
      const std::string said = codexSaid(error, name);
      // Codex leaves an unknown command in the composer, where it has to be removed; if the text
      // is already gone, Backspaces would have nothing of ours to delete.
      return showsTyped(after.input, after.found) ? takeBack(said) : fail(said);
    }
    // The text has left the composer and no error was printed: Codex took the command.
    if (!showsTyped(after.input, after.found)) break;
    if (enters == kCodexEnters) {
      return takeBack(base::Sprintf("%s stayed at %s's prompt after Enter was pressed twice", name, label));
    }
    logf("slash command: %q is still at %s pane %s's prompt after Enter, with nothing printed; pressing it again",
         typed, ms, pane);
  }

  // Codex may print its refusal a moment after the composer cleared.
  const auto lateUntil = base::SteadyNow() + kCodexLateError;
  std::string late = codexErrorSince(ctx, *mux, typist, ms, pane, entered.historyBefore);
  // The first look is made at once, then one every 150 ms until 700 ms have passed, an error shows
  // up or the context ends.
  while (late.empty() && base::SteadyNow() < lateUntil && !ctx.Done()) {
    if (ctx.WaitFor(kCodexPoll)) break;
    late = codexErrorSince(ctx, *mux, typist, ms, pane, entered.historyBefore);
  }
  // No take-back here: the loop above ended only because the text had left the prompt.
  if (!late.empty()) return fail(base::Sprintf("Codex said %q", base::TrimRight(late, ". \t")));

  result.status.ok = true;
  result.status.command = typed;
  logf("slash command: %q entered in %s pane %s for %s (%s) after %s, with %d Enter", typed, ms, pane, label,
       slashShortID(s.SessionID), slashElapsed(began), enters);
  // The closure shares ownership of the hold, so the lock outlives this call. It is released as
  // soon as the result is read; a follow-up that is dropped unrun gives it up when its last copy
  // is destroyed.
  result.follow_up = [this, entered = std::move(entered), hold = std::move(hold)](const base::Context& followCtx) {
    readCodexOutput(followCtx, entered);
    hold->release();
  };
  return result;
}

}  // namespace pellora::daemon
