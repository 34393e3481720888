// Stopping an Antigravity session's running turn, on this machine only:
// through agy's API when its process is followed and its token known (the
// conversation is cancelled, then watched until idle), else by Escape in
// the session's zellij pane (then watched until agy's prompt is back).
// Either way the stop is recorded and the shell commands the stopped turn
// started are ended.
#include "antigravity/launch.h"
#include "antigravity/lsapi/service.h"
#include "base/format.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/daemon.h"
#include "daemon/panes/slashcommand.h"
#include "mux/mux.h"
#include "proc/agents.h"

namespace pellora::daemon {

namespace {

// Covers the whole API attempt: listing, cancelling and watching. With 5 of its 7 seconds meant
// for the watch, 2 remain for the two calls before it; if they take longer, the watch is cut short
// by the context.
constexpr base::Duration kAPILimit = std::chrono::seconds(7);
constexpr base::Duration kPaneLimit = std::chrono::seconds(10);
// Bounds the watch on both paths. At one look every 100 ms, that is at most about 50 looks, fewer
// when the looks themselves take time.
constexpr base::Duration kStopWatch = std::chrono::seconds(5);
constexpr base::Duration kStopPoll = std::chrono::milliseconds(100);
constexpr const char* kAgyNotWorking = "that session isn't working right now";

// Falls back from the session's own name to its project, then to fixed words, so the sentences and
// log lines built from it never have a gap.
std::string stopName(const registry::Session& s) {
  if (!s.Identity.name.empty()) return s.Identity.name;
  if (!s.Project.empty()) return s.Project;
  return "That session";
}

}  // namespace

// Has three outcomes that callers must tell apart: an error when the list could not be fetched, an
// empty optional when the list came but lacks the conversation, and the summary otherwise.
base::Result<std::optional<lsapi::TrajectorySummary>> agyConversation(const base::Context& ctx,
                                                                      const lsapi::Client& client,
                                                                      const std::string& conversation) {
  auto all = client.GetAllCascadeTrajectories(ctx);
  if (!all) return base::Fail(all.error());
  auto it = all->find(conversation);
  if (it == all->end()) return std::optional<lsapi::TrajectorySummary>{};
  return std::optional<lsapi::TrajectorySummary>{it->second};
}

// Gives a client only when it has a token; an empty result sends interruptAgy to the pane.
std::optional<lsapi::Client> Daemon::agyClientOf(const registry::Session& s) {
  lsapi::Service* service = AntigravityAPI();
  if (service == nullptr || s.SessionID.empty()) return std::nullopt;
  auto client = service->ClientFor(s.SessionID);
  // The session id may not lead to a client yet, so the followed processes are searched for the
  // session's PID. A PID of 0 means none is recorded and must not be matched.
  if (!client && s.ClaudePID != 0) {
    for (const auto& [key, info] : service->Processes()) {
      if (info.Process.PID != s.ClaudePID) continue;
      client = service->Client(key);
      break;
    }
  }
  if (!client || client->Token.empty()) return std::nullopt;
  return client;
}

// True only once the conversation has been seen idle. False means that this was not seen in time,
// not that the turn goes on, so callers must not report it as a failed stop.
bool Daemon::waitAgyIdle(const base::Context& ctx, const lsapi::Client& client, const std::string& conversation) {
  const base::SteadyTime deadline = base::SteadyNow() + kStopWatch;
  for (;;) {
    if (base::SteadyNow() >= deadline || ctx.Done()) return false;
    auto summary = agyConversation(ctx, client, conversation);
    // A failed request or an unlisted conversation counts as "not idle yet" and is asked again, so
    // one bad answer does not end the watch.
    if (summary && *summary && (*summary)->status == lsapi::kIdle) return true;
    if (ctx.WaitFor(kStopPoll)) return false;
  }
}

// The bool says whether the matter is settled. False is returned only where no cancel was
// accepted, and it lets interruptAgy go on to Escape; true ends the attempt, even when the status
// carries an error.
std::pair<protocol::InterruptStatus, bool> Daemon::interruptAgyByAPI(const registry::Session& s,
                                                                     const lsapi::Client& client,
                                                                     const std::string& name) {
  protocol::InterruptStatus st;
  st.session_id = s.SessionID;
  base::Context ctx = base::Context::Background().WithTimeout(kAPILimit);
  // Cancels the context on each way out. It holds a reference, so it has to be declared after ctx,
  // which makes it go first.
  struct cancelOnReturn {
    base::Context& c;
    ~cancelOnReturn() { c.Cancel(); }
  } cancel{ctx};
  auto summary = agyConversation(ctx, client, s.SessionID);
  if (!summary) {
    logf("interrupt: %s's agy API could not be asked about its turn, so Escape is tried: %v", name, summary.error());
    return {st, false};
  }
  if (!*summary) {
    logf("interrupt: %s's agy process does not list its conversation, so Escape is tried", name);
    return {st, false};
  }
  if ((*summary)->status != lsapi::kRunning) {
    st.error = kAgyNotWorking;
    return {st, true};
  }
  if (auto cancelled = client.CancelCascadeInvocation(ctx, s.SessionID, false); !cancelled) {
    auto refusal = lsapi::AsError(cancelled.error());
    // The turn can end between the listing and the cancel. That refusal is settled, not a failure:
    // falling through would try Escape on a session that has just said it has no turn.
    if (refusal && refusal->Message.find("not currently running") != std::string::npos) {
      logf("interrupt: %s had no turn running by the time it was asked to stop", name);
      st.error = kAgyNotWorking;
      return {st, true};
    }
    logf("interrupt: %s could not be stopped through the agy API, so Escape is tried: %v", name, cancelled.error());
    return {st, false};
  }
  const bool idle = waitAgyIdle(ctx, client, s.SessionID);
  // ok says that agy accepted the cancel; stopped says that it was also seen idle. A slow stop
  // therefore ends with ok true and stopped false.
  st.ok = true;
  st.stopped = idle;
  markStopped(s.SessionID);
  // Uses the summary fetched before the cancel, so the index belongs to the turn being stopped.
  // With the last user input at step 12, 13 is passed, the first step after the prompt.
  st.ended = proc::EndAgyTurnCommands(s.SessionID, (*summary)->lastUserInputStepIndex + 1) > 0;
  if (idle) {
    logf("interrupt: %s stopped through the agy API, commands ended: %v", name, st.ended);
  } else {
    logf("interrupt: %s asked to stop through the agy API, still not idle after %s; commands ended: %v", name,
         "5s", st.ended);
  }
  return {st, true};
}

// Presses nothing until the pane is found, its screen has been read and a running turn is seen on
// it. Each earlier way out leaves the terminal untouched.
protocol::InterruptStatus Daemon::interruptAgyByPane(const registry::Session& asked, const std::string& name) {
  protocol::InterruptStatus st;
  st.session_id = asked.SessionID;
  // Fills the shared st and returns a copy, so a refusal is one return statement and is logged as
  // well.
  auto fail = [&](const std::string& sentence) {
    st.error = sentence;
    st.ok = false;
    logf("interrupt: %s could not be stopped: %s", name, sentence);
    return st;
  };
  slashTarget target = slashPane(asked.SessionID);
  if (!target.refusal.empty()) {
    logf("interrupt: no pane to press Escape in for %s: %s", name, target.refusal);
    return fail(base::Sprintf("I can't stop %s yet: Pellora reaches an Antigravity session once it has run a "
                              "command, and until then only through its terminal, which I can't get to",
                              name));
  }
  // A shared pointer of its own keeps the multiplexer alive through the waits below. The cast of a
  // null pointer gives null, so testing both afterwards is enough.
  std::shared_ptr<mux::Multiplexer> m = mux;
  const auto* typist = dynamic_cast<const mux::Typist*>(m.get());
  if (m == nullptr || typist == nullptr) return fail(base::Sprintf("I can't reach %s's terminal, so nothing was pressed", name));
  base::Context ctx = base::Context::Background().WithTimeout(kPaneLimit);
  struct cancelOnReturn {
    base::Context& c;
    ~cancelOnReturn() { c.Cancel(); }
  } cancel{ctx};
  auto has = typist->HasPane(ctx, target.muxSession, target.pane);
  if (!has) logf("interrupt: listing %s session %s's panes: %v", m->Name(), target.muxSession, has.error());
  if (!has || !*has) return fail(base::Sprintf("I can't reach %s's terminal, so nothing was pressed", name));
  auto screen = m->Screen(ctx, target.muxSession, target.pane);
  if (!screen) {
    logf("interrupt: reading %s pane %s: %v", target.muxSession, target.pane, screen.error());
    return fail(base::Sprintf("I can't read %s's terminal, so nothing was pressed", name));
  }
  // Not a failure of the terminal, so it skips fail() and its log line and gives the same sentence
  // as the API path.
  if (!antigravity::TurnRunning(*screen)) {
    st.error = kAgyNotWorking;
    return st;
  }
  const registry::Session& s = target.session;
  // Read before Escape is pressed, so a prompt sent after the stop cannot move the boundary to a
  // newer turn.
  const std::optional<std::int64_t> lastUser = lastAgyUserStep(s.TranscriptPath);
  if (auto pressed = m->Keys(ctx, target.muxSession, target.pane, {"Esc"}); !pressed) {
    logf("interrupt: pressing Escape in %s pane %s: %v", target.muxSession, target.pane, pressed.error());
    return fail(base::Sprintf("Pressing Escape in %s's terminal failed, so it is still working", name));
  }
  st.ok = true;
  const base::SteadyTime deadline = base::SteadyNow() + kStopWatch;
  while (base::SteadyNow() < deadline && !ctx.Done()) {
    // Waits before the first look, which gives agy 100 ms to react to the key. A screen that
    // cannot be read is simply tried again in the next round.
    if (ctx.WaitFor(kStopPoll)) break;
    auto now = m->Screen(ctx, target.muxSession, target.pane);
    if (now && antigravity::AtPrompt(*now)) {
      st.stopped = true;
      break;
    }
  }
  markStopped(s.SessionID);
  // Without a known user step there is no telling where the turn began, so no command is ended and
  // st.ended keeps its initial value.
  if (lastUser) st.ended = proc::EndAgyTurnCommands(s.SessionID, *lastUser + 1) > 0;
  logf("interrupt: %s stopped with Escape in %s pane %s (its agy API is not reachable yet), prompt back %v, commands "
       "ended: %v",
       name, target.muxSession, target.pane, st.stopped, st.ended);
  return st;
}

// Tries the routes in a fixed order: unknown and remote sessions are refused first, then the API
// is asked, and the pane is used when there is no client or the API attempt was not settled.
protocol::InterruptStatus Daemon::interruptAgy(const std::string& session_id) {
  protocol::InterruptStatus st;
  st.session_id = session_id;
  auto s = reg->Get(session_id);
  if (!s) {
    st.error = "Pellora doesn't know that session";
    return st;
  }
  const std::string name = stopName(*s);
  if (std::string host = hostOf(*s); !host.empty()) {
    st.error = base::Sprintf("%s is on %s, and Pellora can only stop Antigravity sessions on this machine", name, host);
    return st;
  }
  if (auto client = agyClientOf(*s)) {
    auto [status, handled] = interruptAgyByAPI(*s, *client, name);
    if (handled) return status;
  }
  return interruptAgyByPane(*s, name);
}

}  // namespace pellora::daemon
