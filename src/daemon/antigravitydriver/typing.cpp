// An Antigravity slash command typed into the session's pane the way the
// user would: the name alone first, so that agy's completion popup shows
// which command Enter would run, then the arguments, then Enter. Each step
// is checked on agy's screen first (the box empty and idle, the text shown
// as typed, the popup agreeing, the text gone after Enter, no error row in
// the 700 ms after), and what cannot go ahead is taken back off the prompt.
// Once entered, the status goes to the app and a follow-up reads what the
// command did (readback.cpp).
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/antigravitydriver/screenmodel.h"
#include "daemon/daemon.h"
#include "daemon/panes/history.h"
#include "daemon/panes/paneread.h"
#include "daemon/panes/screen.h"
#include "daemon/panes/slashcommand.h"
#include "harness/harness.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

// Enters one slash command in a terminal pane through a chain of checks, each of which either goes
// on or ends the call with a refusal. agyScreenRead takes one parsed look at the pane,
// waitAgyScreen keeps looking until a condition holds, and typeAgyCommand runs the chain on top of
// them. What has been typed so far is recorded along the way, because a refusal after that point
// may have to erase it. On success the details of the entry move into a follow-up, which reads the
// output later and then releases the slash hold.
constexpr auto kAgyPause = std::chrono::milliseconds(250);
constexpr auto kAgyErrorWatch = std::chrono::milliseconds(700);
// At this interval the 700 ms window allows about six looks, at 0, 150, 300, 450, 600 and 750 ms,
// and fewer when reading the screen is slow.
constexpr auto kAgyErrorPoll = std::chrono::milliseconds(150);

}  // namespace

// The reads around Enter pass `full` because their histories are compared; the checks of the
// prompt alone do without it.
base::Result<agyScreen> Daemon::agyScreenRead(const base::Context& ctx, const mux::Typist& typist,
                                              const std::string& session, const std::string& pane, bool full) {
  return readPaneScreen(ctx, *mux, typist, session, pane, full, &parseAgyScreen);
}

// `done` gets the parsed screen, the prompt's text and whether a prompt was found. The wait can
// also end without `done` having held, so callers test the returned look again.
paneRead<agyScreen> Daemon::waitAgyScreen(const base::Context& ctx, const mux::Typist& typist,
                                          const std::string& session, const std::string& pane,
                                          const std::function<bool(const agyScreen&, const std::string&, bool)>& done) {
  return waitPaneScreen(ctx, *mux, typist, session, pane, &parseAgyScreen, done);
}

// `hold` is moved from only on success, into the follow-up; after a refusal the caller still has
// it.
harness::SlashCommandResult Daemon::typeAgyCommand(const base::Context& ctx, const std::string& text,
                                                   const std::string& name, const std::string& args,
                                                   const protocol::SlashCommand& request,
                                                   const registry::Session& session,
                                                   const protocol::CommandInfo& info, bool server,
                                                   std::shared_ptr<slashHold>& hold) {
  slashAnswer answer(logf, request, text);
  harness::SlashCommandResult& result = answer.result;
  const base::SteadyTime began = answer.began;
  auto fail = [&](const std::string& sentence) { return answer.refuse(sentence); };

  slashTarget target = slashPane(session.SessionID);
  if (!target.refusal.empty()) {
    // The remark about the API is added only for commands that could have gone that way, which are
    // server commands and /rename.
    return fail(target.refusal +
                (server || name == "/rename"
                     ? ", and Antigravity's API can't take it until the agent has run a command and a turn in this "
                       "session"
                     : ""));
  }
  const registry::Session& s = target.session;
  const std::string label = slashDisplayName(s);
  const std::string& ms = target.muxSession;
  const std::string& pane = target.pane;
  // The cast to a reference throws std::bad_cast if the multiplexer cannot type, so callers must
  // have made sure that it can.
  const auto& typist = dynamic_cast<const mux::Typist&>(*mux);

  // What has been typed so far, taken back with one Backspace per code
  // point in one key call.
  std::string typed;
  // Works from `typed`, which therefore has to match what is on the prompt. For "/rename né" that
  // is 10 Backspaces, although the text is 11 bytes long.
  auto takeBack = [&](const std::string& reason) {
    return fail(slashTakeBack(ctx, ms, pane, typed, std::vector<std::string>(base::RuneCount(typed), "Backspace"),
                              reason));
  };
  // Whether the prompt shows `expected`; a refusal (maybe after taking it
  // back) when it does not.
  auto echoed = [&](const std::string& expected) -> std::optional<harness::SlashCommandResult> {
    auto shows = [&](const std::string& input, bool found) { return found && sameText(input, expected); };
    auto shown = waitAgyScreen(ctx, typist, ms, pane, [&](const agyScreen&, const std::string& input, bool found) {
      return shows(input, found);
    });
    // An empty result means go on. The look is tested again because the wait may have run out.
    if (shows(shown.input, shown.found)) return std::nullopt;
    // If the prompt ends in our text with something before it, as in "hi/compact", Backspaces
    // remove only what was typed here. In any other case they could eat someone else's text, so
    // the prompt is left alone.
    if (shown.found && base::HasSuffix(squash(shown.input), squash(expected))) {
      return takeBack(base::Sprintf("The prompt showed %q rather than the command", shortened(shown.input)));
    }
    return fail(base::Sprintf("I typed %s but %s's prompt did not show it as typed, so I left it alone", name, label));
  };

  // From here to the first Type call nothing is on the prompt yet, so refusals use fail and not
  // takeBack.
  if (std::string missing = slashPaneMissing(ctx, typist, label, ms, pane); !missing.empty()) return fail(missing);
  auto first = agyScreenRead(ctx, typist, ms, pane, false);
  if (!first) {
    logf("slash command: reading %s pane %s: %v", ms, pane, first.error());
    return fail(base::Sprintf("I could not read %s's screen, so nothing was typed", label));
  }
  auto [before, atPrompt] = first->promptInput();
  if (!atPrompt) {
    return fail(base::Sprintf(
        "%s is not at Antigravity's prompt (a menu or question may be open in the terminal), so nothing was typed",
        label));
  }
  // Typing now would join the command to the user's own unsent text.
  if (!before.empty()) {
    return fail(
        base::Sprintf("There is already text at %s's prompt, so nothing was typed: %q", label, shortened(before)));
  }
  if (first->queued()) {
    return fail(base::Sprintf("Antigravity is holding a queued message in %s until its turn ends, so nothing was "
                              "typed. Try again once it's done",
                              label));
  }
  if (first->popup().open) return fail(base::Sprintf("A menu is open under %s's prompt, so nothing was typed", label));
  if (first->view().second) {
    return fail(base::Sprintf("Something is open under %s's prompt in the terminal, so nothing was typed", label));
  }
  const bool busy = first->working();
  // Other commands may be typed while agy works; `busy` is then passed on with the entry for the
  // follow-up.
  if (busy && (server || name == "/compact")) {
    // A skill is named without its slash: "/review" becomes "the review skill".
    const std::string told = info.skill ? "the " + name.substr(1) + " skill" : name;
    return fail(base::Sprintf("Antigravity is working, so %s has to wait until it's done", told));
  }

  logf("slash command: typing %q into %s pane %s for Antigravity session %s", text, ms, pane,
       slashShortID(s.SessionID));
  if (auto put = typist.Type(ctx, ms, pane, name); !put) {
    logf("slash command: typing into %s pane %s: %v", ms, pane, put.error());
    return fail(base::Sprintf("Typing into %s's pane failed: %v", label, put.error()));
  }
  // Set before the echo check, which may call takeBack and needs to know what to erase.
  typed = name;
  if (auto refused = echoed(typed)) return *refused;

  // An open popup is not enough: it must also have settled on a command or on having no match.
  auto offered = waitAgyScreen(ctx, typist, ms, pane, [](const agyScreen& screen, const std::string&, bool) {
    const agyPopup p = screen.popup();
    return p.open && (p.noMatches || !p.name.empty());
  });
  const agyPopup popup = offered.screen.popup();
  if (popup.noMatches) {
    return takeBack(base::Sprintf(
        "Antigravity doesn't know %s, and Enter would have sent it to the model as a message", name));
  }
  if (popup.name.empty()) return takeBack(base::Sprintf("Antigravity's command menu didn't show %s", name));
  // The popup may show a command under its main name, so a name found among its aliases is
  // accepted as well.
  if (popup.name != name && std::find(popup.aliases.begin(), popup.aliases.end(), name) == popup.aliases.end()) {
    return takeBack(base::Sprintf("Antigravity doesn't have %s in this session, and Enter would have run %s instead",
                                  name, popup.name));
  }

  if (!args.empty()) {
    // The name is already on the prompt, so only the space and the arguments are typed, and
    // `typed` grows once that has worked.
    if (auto put = typist.Type(ctx, ms, pane, " " + args); !put) {
      logf("slash command: typing into %s pane %s: %v", ms, pane, put.error());
      return takeBack(base::Sprintf("Typing the rest of %s into %s's pane failed", name, label));
    }
    typed = name + " " + args;
    if (auto refused = echoed(typed)) return *refused;
    std::this_thread::sleep_for(kAgyPause);
    // A failed read is passed over here, because the full read below refuses if the screen still
    // cannot be read.
    if (auto now = agyScreenRead(ctx, typist, ms, pane, false)) {
      const agyPopup picked = now->popup();
      // With a list open under the arguments, Enter takes the highlighted entry, so that entry has
      // to be the argument itself.
      if (picked.open && !picked.noMatches && !picked.name.empty() && !sameText(picked.name, args)) {
        return takeBack(
            base::Sprintf("Enter would have picked %q from Antigravity's list instead of %q", picked.name, args));
      }
    }
  }

  // This history is the baseline for telling new output from old, so it has to be read before
  // Enter.
  auto snapshot = agyScreenRead(ctx, typist, ms, pane, true);
  if (!snapshot) {
    logf("slash command: reading %s pane %s before Enter: %v", ms, pane, snapshot.error());
    return takeBack(base::Sprintf("I could not read %s's screen", label));
  }
  // The values are positional and must follow the order of agyTyped's fields.
  agyTyped entered{&typist, s, request.session_id, ms, pane, text, name, info, {}, {}, snapshot->history(), busy};
  std::this_thread::sleep_for(kAgyPause);
  // Both clocks are read before the key goes out, so nothing the command causes can come before
  // them.
  entered.enteredAt = base::Time::Now();
  entered.enteredSteady = base::SteadyNow();
  if (auto pressed = mux->Keys(ctx, ms, pane, {"Enter"}); !pressed) {
    logf("slash command: pressing Enter in %s pane %s: %v", ms, pane, pressed.error());
    return fail(
        base::Sprintf("%s is typed at %s's prompt but pressing Enter failed: %v", name, label, pressed.error()));
  }

  // Either the prompt going away or its text changing shows that Enter was taken; a command may
  // well open a menu in its place.
  auto after = waitAgyScreen(ctx, typist, ms, pane, [&](const agyScreen&, const std::string& input, bool found) {
    return !found || !sameText(input, text);
  });
  if (!after.read) {
    // No screen, nothing to say the command ran: that is no success.
    return fail(base::Sprintf("I pressed Enter on %s at %s's prompt, but I could not read the screen to see it run",
                              name, label));
  }
  if (after.found && sameText(after.input, text)) {
    return takeBack(base::Sprintf("%s stayed at %s's prompt after Enter was pressed", name, label));
  }
  // The text is no longer what was typed, so erasing it by count could remove something else.
  if (after.found && !after.input.empty()) {
    return fail(base::Sprintf("Enter didn't run %s: %s's prompt now shows %q, which I left there", name, label,
                              shortened(after.input)));
  }

  // agy may print its refusal a moment after the prompt cleared.
  const auto watchUntil = base::SteadyNow() + kAgyErrorWatch;
  std::string error;
  // A cancelled context only cuts the watch short: Enter has been pressed by then, so without an
  // error the command still counts as entered.
  while (!ctx.Done()) {
    if (auto screen = agyScreenRead(ctx, typist, ms, pane, true)) {
      // Only rows added since the snapshot are searched, so an error left by an earlier command is
      // not blamed on this one.
      auto [fresh, found] = codexNewHistory(entered.historyBefore, screen->history());
      if (found) error = agyCommandErrorIn(fresh);
    }
    if (!error.empty() || base::SteadyNow() >= watchUntil) break;
    if (ctx.WaitFor(kAgyErrorPoll)) break;
  }
  // The closing full stop and spaces are cut so that the quoted text fits inside the sentence:
  // "Unknown command." becomes "Unknown command".
  if (!error.empty()) return fail(base::Sprintf("Antigravity said %q", base::TrimRight(error, ". ")));

  result.status.ok = true;
  result.status.command = text;
  logf("slash command: %q entered in %s pane %s for %s (%s) after %s", text, ms, pane, label,
       slashShortID(s.SessionID), slashElapsed(began));
  // The closure takes over the entry and the hold, but `this` and the typist inside the entry are
  // plain pointers, so the daemon and its multiplexer must outlive the follow-up.
  result.follow_up = [this, entered = std::move(entered), hold = std::move(hold)](const base::Context& followCtx) {
    std::function<void()> compaction;
    {
      // The lock goes back once the output is read, however the reading
      // ends, and before a compaction (minutes long) is followed.
      struct giveBack {
        slashHold& held;
        ~giveBack() { held.release(); }
      } back{*hold};
      compaction = readAgyOutput(followCtx, entered);
    }
    // Empty when there is no compaction to follow; calling an empty std::function would throw.
    if (compaction) compaction();
  };
  return result;
}

}  // namespace pellora::daemon
