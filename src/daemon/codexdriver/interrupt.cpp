// Stopping a Codex turn from the phone: `turn/interrupt` on the shared
// app-server when the session's thread runs there, else a stop at its next
// tool call through the stop book; either way the commands the turn started
// are ended.
#include "base/format.h"
#include "codex/appserver/appserver.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/codexdriver/driver.h"
#include "daemon/daemon.h"
#include "daemon/phone/card.h"
#include "proc/agents.h"
#include "registry/registry.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kInterruptWait = base::seconds(5);
constexpr const char* kNotWorking = "that session isn't working right now";

std::string displayNameOf(const registry::Session& s) { return s.Identity.name.empty() ? s.Project : s.Identity.name; }

}  // namespace

protocol::InterruptStatus codexDriver::Interrupt(const std::string& session_id) {
  protocol::InterruptStatus status;
  status.session_id = session_id;
  auto s = d.reg->Get(session_id);
  if (!s) {
    status.error = "Pellora doesn't know that session";
    return status;
  }
  const std::string name = displayNameOf(*s);
  appserver::Service* service = d.CodexAppServer();
  appserver::Client* client = service != nullptr ? service->Client_.get() : nullptr;
  std::optional<appserver::Thread> thread;
  if (client != nullptr && client->Connected()) thread = client->ThreadOf(session_id);
  if (thread) {
    if (thread->Status.Type != "active" || thread->ActiveTurnID.empty()) {
      status.error = kNotWorking;
      return status;
    }
    auto st = client->InterruptTurn(base::Context::Background().WithTimeout(kInterruptWait), session_id,
                                    thread->ActiveTurnID);
    if (st) {
      status.ok = true;
      status.stopped = true;
      d.markStopped(session_id);
      status.ended = d.endCodexCommands(session_id, d.codexTurnStart(session_id, *thread), *s);
      d.logf("interrupt: %s stopped on the codex app-server (turn %s), commands ended: %v", name,
             thread->ActiveTurnID.substr(0, 8), status.ended);
      return status;
    }
    if (appserver::IsErrNoActiveTurn(st.error())) {
      d.logf("interrupt: %s had no turn running by the time it was asked to stop", name);
      status.error = kNotWorking;
      return status;
    }
    d.logf("interrupt: %s could not be stopped on the codex app-server, so it stops at its next tool call: %v", name,
           st.error());
  }
  if (sessionCardState(*s, base::Time::Now()) != "working") {
    status.error = kNotWorking;
    return status;
  }
  base::Time started;
  {
    std::lock_guard lock(d.stops->mu);
    d.stops->pending[session_id] = base::Time::Now();
    if (auto it = d.stops->turns.find(session_id); it != d.stops->turns.end()) started = it->second;
  }
  // A hook time from before the thread's last turn began is an earlier
  // turn's: that turn's start is used instead.
  if (std::optional<appserver::Thread> known = client != nullptr ? client->ThreadOf(session_id) : std::nullopt;
      known && known->LastTurn && !known->LastTurn->StartedAt.IsZero() && !started.IsZero() &&
      started.Before(known->LastTurn->StartedAt)) {
    started = known->LastTurn->StartedAt;
  }
  status.ok = true;
  status.next_step = true;
  status.ended = d.endCodexCommands(session_id, started, *s);
  d.logf("interrupt: %s asked to stop at its next tool call (it is not on the shared codex app-server), running "
         "command ended: %v",
         name, status.ended);
  return status;
}

base::Time Daemon::codexTurnStart(const std::string& session_id, const appserver::Thread& t) {
  base::Time hook;
  {
    std::lock_guard lock(stops->mu);
    if (auto it = stops->turns.find(session_id); it != stops->turns.end()) hook = it->second;
  }
  if (!t.LastTurn || t.LastTurn->ID != t.ActiveTurnID || t.LastTurn->StartedAt.IsZero()) return hook;
  const base::Time server = t.LastTurn->StartedAt;
  if (hook.IsZero()) return server;
  // A hook time older than the turn's own start belongs to an earlier turn
  // (a turn started by a reply fires no UserPromptSubmit hook): the stop
  // must not end that turn's commands, dev servers among them.
  if (hook.Before(server.Add(-base::seconds(1)))) return server;
  if (hook.Before(server.Add(base::seconds(3)))) return hook;
  return server;
}

bool Daemon::endCodexCommands(const std::string& session_id, base::Time start, const registry::Session& s) {
  if (start.IsZero() || !hostOf(s).empty()) return false;
  auto ended = proc::EndCodexTurnCommands(session_id, start);
  return ended && !ended->empty();
}

}  // namespace pellora::daemon
