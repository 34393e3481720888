// Held peer messages: a notice sets the session waiting on the message, a
// reading task reads the dialog off the pane (sender, preview, whether the
// app can answer it), and an answer from the app presses the keys the way
// a person would: arrow keys until the wanted option is selected, each one
// checked on a fresh screen, then Enter, and success only once the dialog
// has gone from the screen. Answers hold slashMu while they touch the pane.
#include "daemon/panes/peermessage.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "daemon/daemon.h"
#include "daemon/panes/screen.h"
#include "daemon/panes/slashcommand.h"
#include "mux/mux.h"
#include "protocol/actions.h"

namespace pellora::daemon {

namespace {

// Bounds the whole background reading, pane lookup included; the wait for the dialog inside it has
// the shorter kPeerKeyWait.
constexpr base::Duration kPeerReadLimit = base::seconds(30);
constexpr base::Duration kPeerPoll = base::milliseconds(150);
constexpr base::Duration kPeerKeyWait = base::seconds(2);
constexpr base::Duration kPeerEnterWait = base::seconds(4);
constexpr base::Duration kPeerBeforeEnter = base::milliseconds(250);
// Counts presses that did move the selection; a press that moves nothing ends the answer at once.
constexpr int kPeerMaxArrows = 4;
constexpr std::size_t kPeerPreviewLog = 80;
constexpr std::string_view kPeerHeader = "Held message from another session";
constexpr std::string_view kSelectSign = "\u276F";

const RE2& peerFromPattern() {
  // Built on first use and left allocated, so no destructor runs at exit while a background task
  // may still match against it. The two patterns below do the same.
  static const RE2* re = new RE2(R"(peer claims name:\s*([^)]*?)\s*\))");
  return *re;
}
// Anchored at the end of the text, so the same words in brackets in the middle of a message stay
// in the preview.
const RE2& peerFullBodyPattern() {
  static const RE2* re = new RE2(R"(\s*\[[^\]]*full body will be delivered[^\]]*\]\s*$)");
  return *re;
}
const RE2& optionNumberPattern() {
  static const RE2* re = new RE2(R"(^\d+[.)]\s*)");
  return *re;
}

// The short id for log lines; an id under eight bytes comes back whole.
std::string peerID8(const std::string& id) { return id.substr(0, 8); }

std::string withoutSign(std::string_view line) {
  std::string t = base::TrimSpace(line);
  if (base::HasPrefix(t, kSelectSign)) t = base::TrimSpace(t.substr(kSelectSign.size()));
  RE2::Replace(&t, optionNumberPattern(), "");
  return t;
}

// Go's Duration.Round(time.Millisecond).
base::Duration toMillisecond(base::Duration d) {
  // Halves round up for the elapsed times passed here: 1.4 ms leaves 0.4, whose double is under 1,
  // and gives 1 ms; 1.5 ms leaves 0.5 and gives 2 ms.
  const base::Duration ms = base::milliseconds(1);
  base::Duration r = d % ms;
  return r + r < ms ? d - r : d + ms - r;
}

// Counts runes rather than bytes, so no character is split; a longer text becomes 79 runes and the
// ellipsis, 80 together.
std::string peerPreviewForLog(const std::string& p) {
  if (base::RuneCount(p) <= kPeerPreviewLog) return p;
  return base::FirstRunes(p, kPeerPreviewLog - 1) + "\u2026";
}

}  // namespace

bool isPeerMessageNotice(std::string_view message) {
  return base::Contains(base::ToLower(message), "message from another session");
}

// "Deny" must stand alone or be followed by a space or a dash, so "Denying" is no option. A
// message line such as "Deny this only if it breaks" does match, which is why parsePeerDialog has
// to skip the quoted text before it looks for options.
std::string peerOptionKind(std::string_view line) {
  std::string rest = withoutSign(line);
  if (base::HasPrefix(rest, "Deliver this message")) return "deliver";
  if (rest == "Deny" || base::HasPrefix(rest, "Deny ") || base::HasPrefix(rest, "Deny\u2014")) return "deny";
  return "";
}

// Both conditions are needed before a key may be pressed: without one known selection,
// answerPeerMessage could not tell which way to move. The reason is a sentence fragment that the
// callers put after "<name>'s screen".
std::pair<bool, std::string> peerDialog::answerable() const {
  if (!found) return {false, "isn't showing the held message"};
  if (selected() < 0) return {false, "shows the held message, but I couldn't tell which option is selected"};
  return {true, ""};
}

int peerDialog::selected() const {
  int at = -1;
  for (std::size_t i = 0; i < options.size(); i++) {
    if (!options[i].Selected) continue;
    // A second selected option makes the screen ambiguous, so it counts as no selection rather
    // than as the first one.
    if (at >= 0) return -1;
    at = static_cast<int>(i);
  }
  return at;
}

// Works in three passes: find the header, collect the message up to its closing quote, then read
// the options below it. A dialog that is out of date or has the wrong options comes back wholly
// empty; one with no options yet keeps its sender and preview but has found false.
peerDialog parsePeerDialog(const std::vector<std::string>& lines) {
  int header = -1;
  // Searched from the bottom, so an older dialog further up the screen does not hide the newest
  // one.
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; i--) {
    if (base::Contains(lines[i], kPeerHeader)) {
      header = i;
      break;
    }
  }
  if (header < 0) return {};
  std::vector<std::string> body;
  std::size_t searchFrom = static_cast<std::size_t>(header) + 1;
  bool ended = false;
  for (std::size_t i = searchFrom; i < lines.size(); i++) {
    std::string t = base::TrimSpace(lines[i]);
    // An option line ends the body only while no opening quote has been collected. Once the quote
    // is open, a line that starts with "Deny this" is part of the message and is collected like
    // the rest.
    if (!peerOptionKind(t).empty() && !base::Contains(base::Join(body, " "), "\u00AB")) {
      searchFrom = i;
      ended = true;
      break;
    }
    if (t.empty()) continue;
    body.push_back(t);
    if (base::Contains(t, "\u00BB")) {
      searchFrom = i + 1;
      ended = true;
      break;
    }
  }
  // Neither a closing quote nor an option before the quote was found, so the options are looked
  // for from just below the header. Message lines that read like options then count too, and a
  // second deny or deliver fails the count at the end.
  if (!ended) searchFrom = static_cast<std::size_t>(header) + 1;
  const std::string joined = base::Join(body, " ");
  peerDialog d;
  std::string from;
  if (RE2::PartialMatch(joined, peerFromPattern(), &from)) d.from = base::TrimSpace(from);
  if (auto open = joined.find("\u00AB"); open != std::string::npos) {
    std::string rest = joined.substr(open + std::string_view("\u00AB").size());
    if (auto close = rest.rfind("\u00BB"); close != std::string::npos) rest = rest.substr(0, close);
    rest = base::TrimSpace(rest);
    // The note sits inside the quotes, at their end, so it can be matched by its anchor only after
    // the closing quote has been cut off.
    RE2::Replace(&rest, peerFullBodyPattern(), "");
    d.preview = base::TrimSpace(rest);
  }
  int lastOption = -1;
  for (std::size_t i = searchFrom; i < lines.size(); i++) {
    std::string t = base::TrimSpace(lines[i]);
    std::string kind = peerOptionKind(t);
    if (kind.empty()) continue;
    // The sign is tested on t, because withoutSign takes it out of the label.
    d.options.push_back(peerOption{kind == "deliver", withoutSign(t), base::HasPrefix(t, kSelectSign)});
    lastOption = static_cast<int>(i);
  }
  // Keeps the sender and the preview of a dialog whose options are not drawn, so the app can still
  // show them; found stays false and the dialog cannot be answered.
  if (lastOption < 0) {
    d.options.clear();
    return d;
  }
  int after = 0;
  // What follows the last option tells whether the dialog is still current. An input box below it,
  // seen as the sign at the very start of a line right under a rule, means the screen has moved
  // on. The index i - 1 is at least lastOption, so it stays in range.
  for (std::size_t i = static_cast<std::size_t>(lastOption) + 1; i < lines.size(); i++) {
    if (base::HasPrefix(lines[i], kSelectSign) && isRule(lines[i - 1])) return {};
    if (!base::TrimSpace(lines[i]).empty()) after++;
  }
  // Up to four non-blank lines, such as a key hint, may follow the options; a fifth means other
  // output has come after the dialog.
  if (after > 4) return {};
  int delivers = 0, denies = 0;
  for (const auto& o : d.options) (o.Deliver ? delivers : denies)++;
  // Exactly one of each makes every found dialog a two-option one, which answerPeerMessage relies
  // on when it looks up its target by kind.
  if (delivers != 1 || denies != 1) return {};
  d.found = true;
  return d;
}

// ----- the wait

void Daemon::setPeerWaiting(const std::string& session_id, std::int64_t pid) {
  const std::string id8 = peerID8(session_id);
  if (!reg->Get(session_id)) {
    logf("peer message: notification from unknown session %s, ignoring", id8);
    return;
  }
  enum class outcome { set, replaced, leftAlone };
  outcome did = outcome::set;
  protocol::Waiting was;
  base::Time since;
  // The choice is made inside the update, on the session as it is at that moment, and carried out
  // through the captured variables; logging and announcing follow afterwards.
  registry::Session updated = reg->Update(session_id, [&](registry::Session& s) {
    const protocol::Waiting& w = s.Waiting;
    was = w;
    if (!w.kind.empty() && w.kind != "peer_message") {
      // A permission wait with neither a tool nor a request id names nothing that could be
      // answered, so the held message may take its place. A wait of another kind, or a permission
      // with a name, is left as it is.
      const bool nameless = w.kind == "permission" && w.tool.empty() && (!w.prompt || w.prompt->request_id.empty());
      if (!nameless) {
        did = outcome::leftAlone;
        return;
      }
      did = outcome::replaced;
    }
    // The start time doubles as the identity of the wait. A repeated notice keeps it, so a reading
    // already under way for the same wait can still store its result.
    since = w.kind == "peer_message" ? w.since : base::Time::Now();
    protocol::Waiting next;
    next.kind = "peer_message";
    next.since = since;
    // Empty until readPeerMessage fills it in; its presence already marks the wait as a held
    // message.
    next.peer_message = protocol::PeerMessagePrompt{};
    s.Waiting = std::move(next);
    // Zero means the notice brought no process id, and the known one is kept.
    if (pid != 0) s.ClaudePID = pid;
  });
  if (did == outcome::leftAlone) {
    logf("peer message: session %s is already waiting on a %s for %s, leaving it", id8, was.kind,
         was.tool.empty() ? std::string("-") : was.tool);
    return;
  }
  if (did == outcome::replaced) logf("peer message: session %s's nameless permission wait is a held message, replacing it", id8);
  logf("waiting: session %s is waiting on a held message from another session, from Notification", id8);
  // Announced before the pane is read, so the apps learn of the wait at once; readPeerMessage
  // announces the session again when the sender and preview are known.
  announceSession(updated);
  cardChanged();
  (void)background->Go([this, session_id, since] { readPeerMessage(session_id, since); });
}

void Daemon::readPeerMessage(const std::string& session_id, base::Time since) {
  auto limit = runningContext().WithTimeout(kPeerReadLimit);
  const base::SteadyTime began = base::SteadyNow();
  protocol::PeerMessagePrompt result;
  slashTarget t = slashPane(session_id);
  // Wrapped in a lambda so that each early return still reaches the update below: a failure is
  // stored as the reason the app cannot answer, instead of leaving the prompt empty.
  [&] {
    if (!t.refusal.empty()) {
      result.unanswerable = t.refusal + ".";
      return;
    }
    const std::string name = slashDisplayName(t.session);
    // A cast to a reference throws std::bad_cast on failure, so the multiplexer must be a Typist
    // as well.
    const auto& typist = dynamic_cast<const mux::Typist&>(*mux);
    auto has = typist.HasPane(limit, t.muxSession, t.pane);
    if (!has) {
      logf("peer message: listing %s session %s's panes: %v", mux->Name(), t.muxSession, has.error());
      result.unanswerable = base::Sprintf("I could not reach the %s session %s.", mux->Name(), t.muxSession);
      return;
    }
    if (!*has) {
      result.unanswerable = base::Sprintf("%s's pane %s is not in the %s session %s any more.", name, t.pane,
                                          mux->Name(), t.muxSession);
      return;
    }
    // Waits for an answerable dialog, as the notice can come before the screen is fully drawn.
    // When the time runs out, st is still good if some reading succeeded, and dialog is then the
    // last one read.
    auto [dialog, st] = waitPeerDialog(limit, typist, t.muxSession, t.pane, kPeerKeyWait,
                                       [](const peerDialog& d) { return d.answerable().first; });
    if (!st) {
      logf("peer message: reading %s pane %s: %v", t.muxSession, t.pane, st.error());
      result.unanswerable = base::Sprintf("I could not read %s's screen.", name);
      return;
    }
    // Copied before the check, so a dialog that cannot be answered from the app still shows who
    // sent it and what it says.
    result.from = dialog.from;
    result.preview = dialog.preview;
    auto [ok, why] = dialog.answerable();
    if (ok) result.answerable = true;
    else result.unanswerable = base::Sprintf("%s's screen %s.", name, why);
  }();
  bool wrote = false;
  registry::Session updated = reg->Update(session_id, [&](registry::Session& s) {
    // The reading may take seconds, in which the wait can end or another begin. Both the kind and
    // the start time must match, or the result would be put on a wait it does not belong to.
    if (s.Waiting.kind != "peer_message" || !s.Waiting.since.Equal(since)) return;
    s.Waiting.peer_message = result;
    wrote = true;
  });
  const std::string id8 = peerID8(session_id);
  if (!wrote) {
    logf("peer message: session %s's wait ended before its screen was read", id8);
  } else {
    if (result.answerable) {
      logf("peer message: session %s's held message is from %q, answerable, read in %s: %q", id8, result.from,
           base::FormatDuration(toMillisecond(base::SteadyNow() - began)), peerPreviewForLog(result.preview));
    } else {
      logf("peer message: session %s's held message is from %q, not answerable from the app: %s", id8, result.from,
           result.unanswerable);
    }
    announceSession(updated);
  }
  limit.Cancel();
}

// Reads at least once, even with no time left, because the limits are checked after the reading.
// The status is an error only when no reading succeeded at all; running out of time with a dialog
// that accept turned down is no error, so callers must examine the dialog themselves.
std::pair<peerDialog, base::Status> Daemon::waitPeerDialog(const base::Context& ctx, const mux::Typist& typist,
                                                           const std::string& session, const std::string& pane,
                                                           base::Duration timeout,
                                                           const std::function<bool(const peerDialog&)>& accept) {
  const base::SteadyTime deadline = base::SteadyNow() + timeout;
  peerDialog last;
  base::Status err;
  bool read = false;
  for (;;) {
    if (auto dump = typist.StyledScreen(ctx, session, pane)) {
      last = parsePeerDialog(parseClaudeScreen(*dump).lines);
      read = true;
      err = {};
      if (accept(last)) return {last, {}};
    } else if (!read) {
      err = base::Status(std::unexpected(dump.error()));
    }
    if (base::SteadyNow() >= deadline || ctx.Done()) return {last, err};
    if (ctx.WaitFor(kPeerPoll)) return {last, err};
  }
}

// The id the app asked for and the id of the session found for it can differ, so the wait is
// cleared under both. The check on the kind protects a permission or question that has begun
// since.
void Daemon::clearPeerWaiting(const std::string& asked, const std::string& resolved, const std::string& reason) {
  auto isPeer = [](const protocol::Waiting& w) { return w.kind == "peer_message"; };
  clearWaiting(asked, reason, isPeer);
  if (!resolved.empty() && resolved != asked) clearWaiting(resolved, reason, isPeer);
}

// ----- the answer

protocol::PeerMessageStatus Daemon::answerPeerMessage(const base::Context& ctx,
                                                      const protocol::PeerMessageAnswer& answer) {
  protocol::PeerMessageStatus st;
  st.session_id = answer.session_id;
  st.request_id = answer.request_id;
  const base::SteadyTime began = base::SteadyNow();
  const std::string want = peerOptionName(answer.deliver);
  const std::string id8 = peerID8(answer.session_id);
  logf("peer message: %s for %s asked for (request %s)", want, id8,
       answer.request_id.empty() ? std::string("-") : answer.request_id);
  // Leaves st.ok unset and returns a copy, so each failing step below can end the answer in one
  // statement with its reason both logged and sent.
  auto refuse = [&](const std::string& sentence) {
    st.error = sentence;
    logf("peer message: %s for %s refused after %s: %s", want, id8,
         base::FormatDuration(toMillisecond(base::SteadyNow() - began)), sentence);
    return st;
  };
  slashTarget t = slashPane(answer.session_id);
  if (!t.refusal.empty()) return refuse(t.refusal + ", so nothing was pressed. Answer it in the terminal.");
  // Taken before the first look at the screen and held until the dialog is seen to close, so no
  // other typist sharing slashMu can press a key between a check and the key that depends on it.
  if (!takeTypingTurn(slashMu, ctx)) {
    return refuse("Something else was being typed into a terminal all this time, so nothing was pressed. Try again, "
                  "or answer it in the terminal.");
  }
  // Created only after the turn was won, so the refusal above gives back nothing; from here on
  // every return releases it.
  struct release {
    std::binary_semaphore& s;
    ~release() { s.release(); }
  } held{slashMu};
  const std::string name = slashDisplayName(t.session);
  const std::string muxName = mux->Name();
  const auto& typist = dynamic_cast<const mux::Typist&>(*mux);
  auto has = typist.HasPane(ctx, t.muxSession, t.pane);
  if (!has) {
    logf("peer message: listing %s session %s's panes: %v", muxName, t.muxSession, has.error());
    return refuse(base::Sprintf("I could not reach the %s session %s, so nothing was pressed.", muxName, t.muxSession));
  }
  if (!*has) {
    return refuse(base::Sprintf("%s's pane %s is not in the %s session %s any more, so nothing was pressed.", name,
                                t.pane, muxName, t.muxSession));
  }
  auto dump = typist.StyledScreen(ctx, t.muxSession, t.pane);
  if (!dump) {
    logf("peer message: reading %s pane %s: %v", t.muxSession, t.pane, dump.error());
    return refuse(base::Sprintf("I could not read %s's screen, so nothing was pressed.", name));
  }
  claudeScreen screen = parseClaudeScreen(*dump);
  peerDialog d = parsePeerDialog(screen.lines);
  if (auto [ok, why] = d.answerable(); !ok) {
    // No dialog and a visible prompt mean the question was settled elsewhere, so the wait is
    // cleared although the answer is refused. With no prompt either, the screen is unclear and the
    // wait stays.
    if (!d.found && screen.promptInput().second) {
      clearPeerWaiting(answer.session_id, t.session.SessionID, "its screen is back at the prompt");
      return refuse(base::Sprintf(
          "%s isn't holding a message any more, so nothing was pressed. It was probably answered in the terminal.",
          name));
    }
    return refuse(base::Sprintf("%s's screen %s, so nothing was pressed.", name, why));
  }
  // Indexing by selected() is valid here because answerable() has ruled out -1.
  logf("peer message: %s pane %s shows the held message from %q, %d options, %s selected", t.muxSession, t.pane,
       d.from, d.options.size(), peerOptionName(d.options[d.selected()].Deliver));
  auto targetOf = [&](const peerDialog& dlg) {
    for (std::size_t i = 0; i < dlg.options.size(); i++) {
      if (dlg.options[i].Deliver == answer.deliver) return static_cast<int>(i);
    }
    return -1;
  };
  // With Deliver selected at 0 and Deny wanted at 1, the first round presses Down, sees 1 on a
  // fresh screen and takes it as d; the second round finds selection and target equal and leaves.
  // The target is looked up anew each round, as d is replaced by what the screen showed last.
  int pressed = 0;
  for (;;) {
    const int sel = d.selected();
    const int target = targetOf(d);
    if (sel == target) break;
    if (pressed == kPeerMaxArrows) {
      return refuse(base::Sprintf(
          "I pressed the arrow keys %d times and the selection on %s's screen never reached %s, so I did not press "
          "Enter.",
          pressed, name, want));
    }
    const std::string key = sel > target ? "Up" : "Down";
    logf("peer message: pressing %s in %s pane %s to move from %s towards %s", key, t.muxSession, t.pane,
         peerOptionName(d.options[sel].Deliver), want);
    if (auto k = mux->Keys(ctx, t.muxSession, t.pane, {key}); !k) {
      logf("peer message: pressing %s in %s pane %s: %v", key, t.muxSession, t.pane, k.error());
      return refuse(base::Sprintf("Pressing %s in %s's pane failed, so I did not press Enter: %v", key, name, k.error()));
    }
    // Kept to tell a moved selection from a screen that has not been redrawn yet.
    const std::string before = d.options[sel].Label;
    const bool beforeDeliver = d.options[sel].Deliver;
    // Ends early on a change of any sort, including a closed dialog or an unclear selection, and
    // the checks below sort these out. If nothing changes for 2 s the old dialog comes back, and
    // now equals sel.
    auto [next, read] = waitPeerDialog(ctx, typist, t.muxSession, t.pane, kPeerKeyWait, [&](const peerDialog& n) {
      if (!n.found) return true;
      const int s = n.selected();
      return s < 0 || n.options[s].Deliver != beforeDeliver || n.options[s].Label != before;
    });
    if (!read) return refuse(base::Sprintf("I could not read %s's screen after pressing %s, so I did not press Enter.", name, key));
    if (!next.found) {
      return refuse(base::Sprintf(
          "The held message closed on %s's screen while I was choosing %s, so I did not press Enter.", name, want));
    }
    if (auto [ok, why] = next.answerable(); !ok) {
      return refuse(base::Sprintf("After pressing %s, %s's screen %s, so I did not press Enter.", key, name, why));
    }
    const int now = next.selected();
    if (now == sel) {
      return refuse(
          base::Sprintf("Pressing %s did not move the selection on %s's screen, so I did not press Enter.", key, name));
    }
    if ((key == "Down" && now < sel) || (key == "Up" && now > sel)) {
      return refuse(base::Sprintf(
          "Pressing %s moved the selection on %s's screen the wrong way, so I did not press Enter.", key, name));
    }
    d = next;
    pressed++;
  }
  // A time limit that ran out meanwhile is judged on the read below.
  (void)ctx.WaitFor(kPeerBeforeEnter);
  // Enter cannot be taken back, so the screen is read once more after the short pause, and the
  // selected option must be of the wanted kind on this reading, not just on the one the loop ended
  // with.
  auto again = typist.StyledScreen(ctx, t.muxSession, t.pane);
  if (!again) {
    return refuse(base::Sprintf("I could not read %s's screen before pressing Enter, so I did not press it.", name));
  }
  peerDialog last = parsePeerDialog(parseClaudeScreen(*again).lines);
  if (!last.found || last.selected() < 0 || last.options[last.selected()].Deliver != answer.deliver) {
    return refuse(base::Sprintf("%s's screen changed just before I pressed Enter, so I did not press it.", name));
  }
  logf("peer message: %s selected in %s pane %s, pressing Enter", want, t.muxSession, t.pane);
  if (auto k = mux->Keys(ctx, t.muxSession, t.pane, {"Enter"}); !k) {
    logf("peer message: pressing Enter in %s pane %s: %v", t.muxSession, t.pane, k.error());
    return refuse(base::Sprintf("%s is selected on %s's screen but pressing Enter failed: %v", want, name, k.error()));
  }
  // Waits for the dialog to go, and so accepts the first reading without a current one; a pressed
  // Enter alone does not count as success.
  auto [after, seen] = waitPeerDialog(ctx, typist, t.muxSession, t.pane, kPeerEnterWait,
                                      [](const peerDialog& n) { return !n.found; });
  if (!seen) {
    // Enter went in but nothing shows whether the dialog closed: reported
    // as unconfirmed, and the wait stays for the app or the terminal.
    return refuse(base::Sprintf(
        "I pressed Enter on %s, but I could not read %s's screen afterwards, so I can't tell whether it went through.",
        want, name));
  }
  // The time ran out with the dialog still up. The wait is kept, so the message can still be
  // answered.
  if (after.found) {
    return refuse(
        base::Sprintf("I pressed Enter on %s but the held message is still showing on %s's screen.", want, name));
  }
  // Set only here, after a reading that no longer showed the dialog.
  st.ok = true;
  logf("peer message: %s chosen in %s pane %s for %s (%s) after %s", want, t.muxSession, t.pane, name,
       peerID8(t.session.SessionID), base::FormatDuration(toMillisecond(base::SteadyNow() - began)));
  clearPeerWaiting(answer.session_id, t.session.SessionID, want + " chosen from the app");
  return st;
}

}  // namespace pellora::daemon
