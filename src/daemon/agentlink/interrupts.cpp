// Tool hooks and interrupts. A Claude Code turn cannot be stopped from
// outside: nothing is typed into its pane. Instead each session's pending
// stop is applied at its next tool-hook event (the call refused, the turn
// ended), and the foreground shell command it runs, recorded from its
// PreToolUse, is ended at once. POST /interrupt names the session loosely
// and hands the stop to the session's driver.
#include "base/strings.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "daemon/phone/card.h"
#include "harness/harness.h"
#include "json/record.h"
#include "net/server.h"
#include "proc/proc.h"

namespace pellora::daemon {

namespace {

// A stop asked for this long ago and not applied yet is dropped unapplied.
constexpr base::Duration kStopLifetime = base::seconds(600);
constexpr const char* kStoppedFromPellora = "Stopped from Pellora";
constexpr const char* kStoppedAfterFailure =
    "The user stopped this turn from Pellora, the way pressing Escape would; that is why the command was ended. "
    "Do not continue the task and do not call any more tools. Reply with only the word: Stopped.";
constexpr const char* kStoppedCodexTurn =
    "The user stopped this turn from Pellora, the way pressing Escape would. Do not continue the task and do not "
    "call any more tools. Reply with only the word: Stopped.";

// The session of `sessions` that `ref` names: its id, else the first whose
// name is it (in any letter case), else the first whose id begins with it.
std::string sessionNamed(const std::vector<registry::Session>& sessions, const std::string& ref) {
  std::string wanted = base::ToLower(ref);
  std::string byPrefix, byName;
  for (const auto& s : sessions) {
    if (s.SessionID == wanted) return s.SessionID;
    if (byPrefix.empty() && base::HasPrefix(s.SessionID, wanted)) byPrefix = s.SessionID;
    if (byName.empty() && base::ToLower(s.Identity.name) == wanted) byName = s.SessionID;
  }
  return byName.empty() ? byPrefix : byName;
}

}  // namespace

void Daemon::handleToolHook(net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = json::DecodeFirst<protocol::ToolHookRequest>(r.body);
  if (!req || req->session_id.empty()) return writeJSON(w, json::Encode(protocol::ToolHookResponse{}));
  if (std::string host = requestHost(r); !hostMayAct(*this, host, req->session_id)) {
    logf("tool hook for %s from %s, a session that runs elsewhere; ignoring", shortSession(req->session_id), host);
    return writeJSON(w, json::Encode(protocol::ToolHookResponse{}));
  }
  writeJSON(w, json::Encode(toolHook(*req)));
}

protocol::ToolHookResponse Daemon::toolHook(const protocol::ToolHookRequest& req) {
  noteWaitingHook(req);
  const std::string& event = req.event;
  const std::string& session = req.session_id;
  if (event == "PermissionRequest" || event == "PermissionDenied") return {};
  if (event == "UserPromptSubmit") {
    if (req.agent_id.empty()) dropInterrupt(session);
    noteTurnStart(req);
    return {};
  }
  if (event == "Interrupt") {
    codexTurnAborted(session);
    return {};
  }

  bool stopping = false, lastsTurn = false;
  {
    std::lock_guard lock(stops->mu);
    if (event == "PreToolUse" && req.tool_name == "Bash" && !req.background) {
      stops->running[session] = {req.tool_use_id, req.claude_pid, req.at};
    } else if (event == "PostToolUse" || event == "PostToolUseFailure") {
      auto it = stops->running.find(session);
      if (it != stops->running.end() && (req.tool_use_id.empty() || req.tool_use_id == it->second.toolUseID))
        stops->running.erase(it);
    }
    auto pending = stops->pending.find(session);
    if (pending != stops->pending.end() && base::Time::Now().Sub(pending->second) > kStopLifetime) {
      stops->pending.erase(pending);
      pending = stops->pending.end();
    }
    stopping = pending != stops->pending.end();
    // Takes the registry's read lock under `mu`, the one nesting allowed.
    // A Codex stop stays in force for the whole turn.
    lastsTurn = stopping && interruptLastsTurn(session);
    if (stopping && !lastsTurn && event != "PostToolUseFailure") {
      // After a failed tool the stop stays, so the next call is refused too.
      stops->pending.erase(pending);
      stops->running.erase(session);
    }
  }
  if (!stopping) return {};
  if (lastsTurn) return codexStopAtHook(req);
  markStopped(session);
  if (event == "PostToolUseFailure") {
    logf("interrupt: told %s its turn was stopped, after its %s failed", shortSession(session), req.tool_name);
    return {.stop = false, .context = kStoppedAfterFailure};
  }
  logf("interrupt: stopped %s at its %s of %s", shortSession(session), event, req.tool_name);
  return {.stop = true, .reason = kStoppedFromPellora};
}

void Daemon::markStopped(const std::string& session_id) {
  if (!reg->Get(session_id)) return;
  registry::Session updated =
      reg->Update(session_id, [](registry::Session& rec) { rec.StoppedAt = base::Time::Now(); });
  announceSession(updated);
  cardChanged();
}

void Daemon::dropInterrupt(const std::string& session_id) {
  std::lock_guard lock(stops->mu);
  stops->pending.erase(session_id);
  stops->running.erase(session_id);
}

protocol::InterruptStatus Daemon::interruptSession(const std::string& session_id) {
  protocol::InterruptStatus status;
  status.session_id = session_id;
  auto known = reg->Get(session_id);
  if (!known) {
    status.error = "Pellora doesn't know that session";
    return status;
  }
  if (sessionCardState(*known, base::Time::Now()) != "working") {
    status.error = "that session isn't working right now";
    return status;
  }
  std::string name = known->Identity.name.empty() ? known->Project : known->Identity.name;
  std::optional<foregroundCall> running;
  {
    std::lock_guard lock(stops->mu);
    stops->pending[session_id] = base::Time::Now();
    if (auto it = stops->running.find(session_id); it != stops->running.end()) running = it->second;
  }
  status.ok = true;
  if (running) {
    std::int64_t pid = running->claudePID != 0 ? running->claudePID : known->ClaudePID;
    if (std::string host = hostOf(*known); !host.empty()) {
      status.ended = interruptOnHost(host, pid, running->at);
    } else {
      status.ended = proc::EndForegroundTool(pid, running->at) > 0;
    }
  }
  if (status.ended) {
    logf("interrupt: %s asked to stop; ended its running command", name);
  } else {
    logf("interrupt: %s asked to stop at its next tool call", name);
  }
  return status;
}

void Daemon::handleInterrupt(net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = json::DecodeFirst<protocol::InterruptRequest>(r.body);
  std::string ref = req ? base::TrimSpace(req->session) : "";
  if (ref.empty()) {
    net::HttpError(w, "name a session", 400);
    return;
  }
  // A satellite stops only its own sessions, so only they can match.
  std::vector<registry::Session> live = liveSessions();
  if (std::string host = requestHost(r); !host.empty()) {
    std::erase_if(live, [&](const registry::Session& s) { return !hostMayAct(*this, host, s.SessionID); });
  }
  std::string id = sessionNamed(live, ref);
  if (id.empty()) {
    protocol::InterruptStatus status;
    status.error = "no live session matches " + req->session;
    return writeJSON(w, json::Encode(status));
  }
  writeJSON(w, json::Encode(driverFor(id).Interrupt(id)));
}

std::string Daemon::findSessionRef(const std::string& ref) { return sessionNamed(liveSessions(), ref); }

void Daemon::noteTurnStart(const protocol::ToolHookRequest& req) {
  if (!req.agent_id.empty()) return;
  std::lock_guard lock(stops->mu);
  stops->turns[req.session_id] = req.at.IsZero() ? base::Time::Now() : req.at;
}

void Daemon::codexTurnAborted(const std::string& session_id) {
  bool pending = false;
  {
    std::lock_guard lock(stops->mu);
    pending = stops->pending.count(session_id) > 0;
  }
  dropInterrupt(session_id);
  if (pending) markStopped(session_id);
}

bool Daemon::interruptLastsTurn(const std::string& session_id) {
  auto s = reg->Get(session_id);
  return s && kindOf(*s) == "codex";
}

protocol::ToolHookResponse Daemon::codexStopAtHook(const protocol::ToolHookRequest& req) {
  markStopped(req.session_id);
  if (req.event == "PreToolUse") {
    logf("interrupt: refused %s's %s, its turn was stopped", shortSession(req.session_id), req.tool_name);
    return {.stop = true, .reason = kStoppedCodexTurn};
  }
  if (req.event == "PostToolUse") return {.stop = false, .context = kStoppedCodexTurn};
  return {};
}

}  // namespace pellora::daemon
