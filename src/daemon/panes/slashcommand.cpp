// Slash commands typed into a Claude Code session's pane, the way the user
// would: every step is checked on the screen before the next, and what must
// not run is taken back off the prompt with Backspaces.
#include "daemon/panes/slashcommand.h"

#include <re2/re2.h>

#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/panes/screen.h"
#include "daemon/panes/titles.h"
#include "harness/harness.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

// Measured in bytes on the trimmed text, slash included: 2000 bytes pass and 2001 are refused.
constexpr std::size_t kSlashCommandMaxBytes = 2000;
constexpr auto kBeforeEnter = std::chrono::milliseconds(250);

// Asked before IsControl in the parse, so that these two characters get the one-line sentence and
// not the control character one.
bool lineBreak(char32_t r) { return r == '\n' || r == '\r'; }

}  // namespace

std::string slashDisplayName(const registry::Session& s) {
  if (!s.Identity.name.empty()) return s.Identity.name;
  if (!s.Project.empty()) return s.Project;
  return "That session";
}

std::string slashShortID(const std::string& id) { return id.substr(0, 8); }

std::string slashElapsed(base::SteadyTime began) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(base::SteadyNow() - began));
}

std::string slashOrDash(const std::string& s) { return s.empty() ? "-" : s; }

// Both ids are filled in before anything is checked, so a refusal at any step still says which
// request and session it answers.
slashAnswer::slashAnswer(base::LogFunc logf, const protocol::SlashCommand& request, std::string text)
    : logf_(std::move(logf)), text_(std::move(text)), asked_(slashShortID(request.session_id)) {
  result.status.request_id = request.request_id;
  result.status.session_id = request.session_id;
}

// Clears the command and the follow-up as well as setting the error, so nothing set earlier in the
// result can go out with a refusal.
harness::SlashCommandResult slashAnswer::refuse(const std::string& sentence) {
  result.status.ok = false;
  result.status.command.clear();
  result.status.error = sentence;
  result.follow_up = nullptr;
  logf_("slash command: %q for %s refused after %s: %s", text_, asked_, slashElapsed(began), sentence);
  return result;
}

// On an error both name and args stay empty; the caller has to look at error before using either.
parsedSlashCommand parseSlashCommand(std::string_view text) {
  parsedSlashCommand out;
  const std::string t = base::TrimSpace(text);
  if (t.empty() || t[0] != '/') {
    out.error = "A slash command starts with /";
    return out;
  }
  if (t.size() > kSlashCommandMaxBytes) {
    // The limit counts bytes, and the sentence says so.
    out.error = base::Sprintf("That command is too long, the limit is %d bytes", kSlashCommandMaxBytes);
    return out;
  }
  // Validity comes before the loop below, which decodes rune by rune and steps by each rune's
  // size.
  if (!base::ValidUTF8(t)) {
    out.error = "That command is not valid text";
    return out;
  }
  // The first offending character picks the sentence: "/x a\tb\rc" is refused for its control
  // character, "/x a\rb\tc" for not being one line.
  for (std::size_t i = 0; i < t.size();) {
    auto r = base::DecodeRune(std::string_view(t).substr(i));
    if (lineBreak(r.rune)) {
      out.error = "A slash command has to be one line";
      return out;
    }
    if (base::IsControl(r.rune)) {
      out.error = "That command has a control character in it";
      return out;
    }
    i += r.size;
  }
  // Only a space can end the name, since tabs and line breaks were refused above. With no space,
  // blank is npos and substr takes the whole text as the name.
  const std::size_t blank = t.find(' ');
  const std::string name = t.substr(0, blank);
  if (!RE2::FullMatch(name, *tables().slashCommandNameRe)) {
    out.error = base::Sprintf("%q is not a command name", name);
    return out;
  }
  out.name = name;
  if (blank != std::string::npos) out.args = base::TrimSpace(std::string_view(t).substr(blank + 1));
  return out;
}

// Goes from the id asked for to a pane, or to the first refusal that applies. The pane recorded in
// the registry is the starting point, and the one the agent's own process names wins over it.
slashTarget Daemon::slashPane(const std::string& session_id) {
  slashTarget t;
  // From here on it is the continuing session that counts: its name is in the refusals and its
  // pane gets the typing.
  const std::string id = continuedTarget(session_id);
  auto s = reg->Get(id);
  if (!s) {
    t.refusal = "Pellora doesn't know that session";
    return t;
  }
  t.session = *s;
  const std::string name = slashDisplayName(*s);
  // Has to come before the process lookup below, because a process id from another machine means
  // nothing on this one.
  if (std::string host = hostOf(*s); !host.empty()) {
    t.refusal = base::Sprintf("%s is on %s, and commands can only be typed into sessions on this machine", name, host);
    return t;
  }
  if (!listed(*s)) {
    t.refusal = base::Sprintf("%s isn't running any more", name);
    return t;
  }
  if (!mux) {
    t.refusal = "Pellora can't type commands into sessions here: " +
                (muxOff.empty() ? std::string("no multiplexer is set up in its config") : muxOff);
    return t;
  }
  // runSlashCommand repeats this cast and uses the pointer without a check, so it relies on this
  // refusal.
  if (dynamic_cast<const mux::Typist*>(mux.get()) == nullptr) {
    t.refusal = base::Sprintf("Pellora cannot type into %s panes", mux->Name());
    return t;
  }
  t.muxSession = s->MuxSession;
  t.pane = s->MuxPane;
  if (s->ClaudePID != 0) {
    auto [procSession, procPane] = zellijPaneOf(s->ClaudePID);
    if (!procPane.empty()) {
      const bool differs = procSession != s->MuxSession || procPane != s->MuxPane;
      // Only a contradiction is logged. A session with no multiplexer session recorded has its
      // pane filled in without a line.
      if (!s->MuxSession.empty() && differs) {
        logf("slash command: %s recorded in %s pane %s but its process %d says %s pane %s; using the process's",
             slashShortID(s->SessionID), slashOrDash(s->MuxSession), slashOrDash(s->MuxPane), s->ClaudePID,
             procSession, procPane);
      }
      if (differs) {
        // The registry is corrected too, so later lookups start from the right pane, and t.session
        // becomes the updated record.
        t.session = reg->Update(s->SessionID, [&](registry::Session& r) {
          r.MuxSession = procSession;
          r.MuxPane = procPane;
        });
      }
      t.muxSession = procSession;
      t.pane = procPane;
    }
  }
  // Checked after the process lookup, so that a session with no pane on record can still be
  // reached through its process.
  if (t.muxSession.empty() || t.pane.empty()) {
    t.refusal = base::Sprintf("%s isn't in a %s pane Pellora knows, so there is nowhere to type the command", name,
                              mux->Name());
  }
  return t;
}

// An empty answer means the pane is there. A listing that failed and a pane that is gone get
// different sentences, and either one ends the command before a key is sent.
std::string Daemon::slashPaneMissing(const base::Context& ctx, const mux::Typist& typist, const std::string& label,
                                     const std::string& session, const std::string& pane) {
  auto there = typist.HasPane(ctx, session, pane);
  if (!there) {
    logf("slash command: listing %s session %s's panes: %v", mux->Name(), session, there.error());
    return base::Sprintf("I could not reach the %s session %s, so nothing was typed", mux->Name(), session);
  }
  if (!*there) {
    return base::Sprintf("%s's pane %s is not in the %s session %s any more, so nothing was typed", label, pane,
                         mux->Name(), session);
  }
  return "";
}

// `reason` is a sentence without its ending; this adds whether the keys were sent. The screen is
// not read again, so "took it back" rests on Keys reporting success.
std::string Daemon::slashTakeBack(const base::Context& ctx, const std::string& session, const std::string& pane,
                                  const std::string& typed, const std::vector<std::string>& keys,
                                  const std::string& reason) {
  if (auto sent = mux->Keys(ctx, session, pane, keys); !sent) {
    logf("slash command: taking back %q from %s pane %s failed: %v", typed, session, pane, sent.error());
    return reason + ", and taking it back off the prompt failed, so it may still be there";
  }
  logf("slash command: took %q back off %s pane %s", typed, session, pane);
  return reason + ", so I took it back off the prompt";
}

bool takeTypingTurn(std::binary_semaphore& mu, const base::Context& ctx) {
  // Short waits, so that a context ended by cancellation (not only by its
  // deadline) is noticed too.
  while (!ctx.Done()) {
    // The context is looked at before each try, so one that is already done gets false even when
    // the semaphore is free.
    if (mu.try_acquire_for(std::chrono::milliseconds(50))) return true;
  }
  return false;
}

// The order is parse, pane, typing turn, screen check, typing, screen check, Enter, screen check.
// Each step that fails returns through fail or takeBack, and only the last lines set ok.
harness::SlashCommandResult Daemon::runSlashCommand(const base::Context& ctx, const protocol::SlashCommand& command) {
  const std::string typed = base::TrimSpace(command.text);
  slashAnswer answer(logf, command, typed);
  harness::SlashCommandResult& result = answer.result;
  const base::SteadyTime began = answer.began;
  const std::string asked = slashShortID(command.session_id);
  logf("slash command: %q for %s asked for (request %s)", typed, asked, slashOrDash(command.request_id));

  auto fail = [&](const std::string& sentence) { return answer.refuse(sentence); };

  parsedSlashCommand parsed = parseSlashCommand(typed);
  if (!parsed.error.empty()) return fail(parsed.error);
  slashTarget target = slashPane(command.session_id);
  if (!target.refusal.empty()) return fail(target.refusal);
  const auto* typist = dynamic_cast<const mux::Typist*>(mux.get());
  const registry::Session& s = target.session;
  const std::string& ms = target.muxSession;
  const std::string& pane = target.pane;
  const std::string name = slashDisplayName(s);
  const std::string product = harness::Kind(kindOf(s)).Product();
  const std::string& N = parsed.name;

  if (!takeTypingTurn(slashMu, ctx)) {
    return fail(base::Sprintf("Another command was being typed into a terminal all this time, so nothing was typed "
                              "into %s; try again in a moment",
                              name));
  }
  // Made as soon as the turn is taken, so that every return below gives it back through the
  // destructor. It is shared because a std::function needs copyable captures and slashHold cannot
  // be copied.
  auto hold = std::make_shared<slashHold>(slashMu);

  // Takes the typed command back with one Backspace per code point.
  auto takeBack = [&](const std::string& reason) {
    // Counts code points, not bytes: "/nope" takes five Backspaces, and an "é" in the arguments
    // takes one although it is two bytes.
    return fail(slashTakeBack(ctx, ms, pane, typed, std::vector<std::string>(base::RuneCount(typed), "Backspace"),
                              reason));
  };

  if (std::string missing = slashPaneMissing(ctx, *typist, name, ms, pane); !missing.empty()) return fail(missing);
  auto dump = typist->StyledScreen(ctx, ms, pane);
  if (!dump) {
    logf("slash command: reading %s pane %s: %v", ms, pane, dump.error());
    return fail(base::Sprintf("I could not read %s's screen, so nothing was typed", name));
  }
  auto [before, atPrompt] = parseClaudeScreen(*dump).promptInput();
  if (!atPrompt) {
    return fail(base::Sprintf(
        "%s is not at its prompt (a menu or question may be open in the terminal), so nothing was typed", name));
  }
  // Typed text would join what is already there, and Enter would send both, so a draft in the box
  // stops the command.
  if (!before.empty()) {
    return fail(
        base::Sprintf("There is already text at %s's prompt, so nothing was typed: %q", name, shortened(before)));
  }

  logf("slash command: typing %q into %s pane %s for %s", typed, ms, pane, slashShortID(s.SessionID));
  if (auto put = typist->Type(ctx, ms, pane, typed); !put) {
    logf("slash command: typing into %s pane %s: %v", ms, pane, put.error());
    return fail(base::Sprintf("Typing into %s's pane failed: %v", name, put.error()));
  }

  screenRead shown = waitScreen(ctx, *typist, ms, pane, [&](const claudeScreen&, const std::string& input, bool at) {
    return at && sameText(input, typed);
  });
  if (!(shown.atPrompt && sameText(shown.input, typed))) {
    // Backspaces remove from the end, so they are sent only when the prompt ends with what was
    // typed. For "hello /compact" eight of them leave the "hello " alone; any other text is not
    // touched.
    if (shown.atPrompt && base::HasSuffix(squash(shown.input), squash(typed))) {
      return takeBack(base::Sprintf("The prompt showed %q rather than the command", shortened(shown.input)));
    }
    return fail(base::Sprintf("I typed %s but %s's prompt did not show it as typed, so I left it alone", N, name));
  }

  if (parsed.args.empty()) {
    // Waits for any suggestion, not for the right one; whether the first row is the command is
    // decided below. A command with arguments skips this check.
    screenRead offered = waitScreen(ctx, *typist, ms, pane, [](const claudeScreen& screen, const std::string&, bool) {
      return !screen.firstSuggestion().name.empty();
    });
    slashSuggestion first = offered.screen.firstSuggestion();
    if (first.name.empty()) return takeBack(base::Sprintf("%s doesn't know %s in this session", product, N));
    // Enter takes the first row, so a partial name must not go through: "/co" with /compact on top
    // is taken back. An alias of the first row is accepted.
    if (first.name != N && std::find(first.aliases.begin(), first.aliases.end(), N) == first.aliases.end()) {
      return takeBack(base::Sprintf("%s doesn't have %s in this session, and Enter would have run %s instead", product,
                                    N, first.name));
    }
  }

  std::this_thread::sleep_for(kBeforeEnter);
  // Read before the key is sent, so that whatever the command produces cannot be dated earlier
  // than this.
  const base::Time enteredAt = base::Time::Now();
  if (auto pressed = mux->Keys(ctx, ms, pane, {"Enter"}); !pressed) {
    logf("slash command: pressing Enter in %s pane %s: %v", ms, pane, pressed.error());
    return fail(base::Sprintf("%s is typed at %s's prompt but pressing Enter failed: %v", N, name, pressed.error()));
  }
  // Either sign will do: the prompt has gone, as when a panel opens, or it no longer shows the
  // typed text.
  screenRead after = waitScreen(ctx, *typist, ms, pane, [&](const claudeScreen&, const std::string& input, bool at) {
    return !at || !sameText(input, typed);
  });
  if (!after.read) {
    // Without a screen there is nothing to say the command ran: that is not
    // a success.
    return fail(base::Sprintf("I pressed Enter on %s at %s's prompt, but I could not read the screen to see it run", N,
                              name));
  }
  if (after.atPrompt && sameText(after.input, typed)) {
    return fail(base::Sprintf("%s is typed at %s's prompt but did not run when Enter was pressed", N, name));
  }

  result.status.ok = true;
  result.status.command = typed;
  logf("slash command: %q entered in %s pane %s for %s (%s) after %s", typed, ms, pane, name,
       slashShortID(s.SessionID), slashElapsed(began));
  if (isPanelCommand(N, s)) {
    // The fields are filled by position, and the last three strings are pane, typed text and
    // command name. Swapping them would still compile.
    panelRequest req{typist, command.session_id, ms, s, pane, typed, N, enteredAt};
    // The copy of `hold` keeps the typing turn after this method returns, so no other command is
    // typed while the panel is open. `this` and the typist are plain pointers and must outlive the
    // follow-up.
    result.follow_up = [this, req, hold](const base::Context& followCtx) {
      readPanel(followCtx, req);
      hold->release();
    };
  }
  return result;
}

}  // namespace pellora::daemon
