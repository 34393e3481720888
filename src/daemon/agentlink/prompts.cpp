// Permission prompts that Claude Code raises over a session's MCP channel:
// the table of relayed prompts, matching a relay to its registry session,
// putting it into the session's wait (or holding it for the session's own
// hook), and the user's verdict on it from the app.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "harness/harness.h"

namespace pellora::daemon {

namespace {

// A held record older than this is never handed to a hook.
constexpr base::Duration kPromptHoldAge = std::chrono::minutes(30);

std::string promptOrDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

// Pruning happens only here, measured from the new record's time and regardless of shown: with a
// new record at 10:31, one from 10:00 goes and one from 10:01, exactly 30 minutes old, stays. The
// request id is the sole key, so the same id relayed for another session replaces the earlier
// record.
void relayedPrompts::add(const relayedPrompt& record) {
  std::lock_guard lock(mu);
  std::erase_if(records, [&](const auto& kv) { return record.at.Sub(kv.second.at) > kPromptHoldAge; });
  records[record.prompt.request_id] = record;
}

// Returns a copy, so the caller can read it after the lock is released.
std::optional<relayedPrompt> relayedPrompts::get(const std::string& request_id) {
  std::lock_guard lock(mu);
  auto it = records.find(request_id);
  if (it == records.end()) return std::nullopt;
  return it->second;
}

// Picks the oldest unshown record for this session and tool and marks it shown under the same
// lock, so two hooks can't claim one prompt. The record stays in the table because answerPrompt
// still needs it to find the server.
std::optional<protocol::PermissionPrompt> relayedPrompts::claim(const std::string& session_id, const std::string& tool,
                                                                base::Time now) {
  std::lock_guard lock(mu);
  relayedPrompt* first = nullptr;
  for (auto& [id, rec] : records) {
    if (rec.shown || rec.session != session_id || rec.prompt.tool != tool) continue;
    // Checked here as well because add prunes only when another relay arrives.
    if (now.Sub(rec.at) > kPromptHoldAge) continue;
    if (!first || rec.at.Before(first->at)) first = &rec;
  }
  if (!first) return std::nullopt;
  first->shown = true;
  return first->prompt;
}

// Makes the record claimable again; an id no longer in the table is ignored.
void relayedPrompts::hold(const std::string& request_id) {
  std::lock_guard lock(mu);
  if (auto it = records.find(request_id); it != records.end()) it->second.shown = false;
}

// Only held records go. Shown ones are kept, so a verdict can still look up their server.
void relayedPrompts::dropSession(const std::string& session_id) {
  std::lock_guard lock(mu);
  std::erase_if(records, [&](const auto& kv) { return !kv.second.shown && kv.second.session == session_id; });
}

std::optional<std::string> Daemon::sessionForServer(const std::string& server, std::int64_t pid,
                                                    const std::string& host) {
  std::optional<registry::Session> best;
  int bestScore = -1;
  for (auto& s : reg->All()) {
    // A relay forwarded by a satellite reaches only that satellite's records.
    if (s.Host != host) continue;
    // The server's own id may differ from the registry's, so a shared Claude process also counts.
    // A pid of 0 matches nothing by process.
    if (s.SessionID != server && (pid == 0 || s.ClaudePID != pid)) continue;
    // A permission wait outweighs a transcript: a waiting record without one scores 4, an idle
    // record with one scores 2. LastSeen decides only between equal scores, and it makes no
    // difference whether the id or the pid matched.
    int score = (s.Waiting.kind == "permission" ? 4 : 0) + (s.TranscriptPath.empty() ? 0 : 2);
    if (!best || score > bestScore || (score == bestScore && s.LastSeen.After(best->LastSeen))) {
      bestScore = score;
      best = std::move(s);
    }
  }
  if (!best) return std::nullopt;
  return best->SessionID;
}

// Rejects unusable requests before anything is stored, then records the prompt, then tries to put
// it into the session's wait. If the session waits at something else, the record is held until
// hookPrompt claims it.
void Daemon::takeRelayedPrompt(const protocol::PermissionRequest& req, std::int64_t pid, const std::string& host) {
  std::string on = host.empty() ? "" : " on " + host;
  std::string tool = promptOrDash(req.tool_name);
  if (!protocol::ValidRequestID(req.request_id)) {
    logf("permission: request %q from server %s%s is not a Claude Code request id, dropped", req.request_id,
         shortID(req.session_id), on);
    return;
  }
  if (req.tool_name == "AskUserQuestion") {
    logf("permission: request %s for %s from server %s%s is a question, not offered", req.request_id, tool,
         shortID(req.session_id), on);
    return;
  }
  auto session = sessionForServer(req.session_id, pid, host);
  if (!session) {
    logf("permission: request %s for %s from server %s%s (claude %d) matches no session, dropped", req.request_id,
         tool, shortID(req.session_id), on, pid);
    return;
  }
  auto waitsAtThis = [&](const protocol::Waiting& w) {
    return w.kind == "permission" && w.prompt && w.prompt->request_id == req.request_id;
  };
  // A resend is only good while the session still waits at that very prompt; otherwise it would
  // reopen one already settled.
  if (req.resend) {
    auto s = reg->Get(*session);
    if (!s || !waitsAtThis(s->Waiting)) {
      logf("permission: resent request %s for session %s%s is no longer waiting, dropped", req.request_id,
           shortID(*session), on);
      return;
    }
  }

  relayedPrompt record;
  record.session = *session;
  // Kept apart from the registry session, because answerPrompt sends the verdict to this server
  // id.
  record.server = req.session_id;
  record.prompt.request_id = req.request_id;
  record.prompt.tool = req.tool_name;
  record.prompt.description = req.description;
  record.prompt.InputPreview = req.input_preview;
  record.at = base::Time::Now();
  // Marked shown from the start, so that the session's hook cannot claim it
  // while it is being put into the wait; released below when it is not.
  record.shown = true;
  // Stored before the wait shows the request id, so a verdict arriving at once finds its record.
  prompts->add(record);
  logf("permission: request %s for %s received for session %s from server %s%s", req.request_id, tool,
       shortID(*session), shortID(req.session_id), on);

  bool attached = false;
  auto updated = reg->Update(*session, [&](registry::Session& s) {
    protocol::Waiting& w = s.Waiting;
    // Nothing is open, so the relay came before any hook and starts the wait itself.
    if (w.kind.empty()) {
      w = {};
      w.kind = "permission";
      w.tool = req.tool_name;
      w.since = record.at;
    } else if (req.resend && waitsAtThis(w)) {
      // The same prompt again: it replaces the old one, answer and all.
    } else if (w.kind == "permission" && (w.tool.empty() || w.tool == req.tool_name) &&
               (!w.prompt || w.prompt->request_id.empty())) {
      // Reached when the hook came first: its prompt has no request id yet, and the relay supplies
      // it.
      if (w.tool.empty()) w.tool = req.tool_name;
    } else {
      // Another kind of wait, another tool or another request id is left untouched, and attached
      // stays false.
      return;
    }
    protocol::PermissionPrompt p = record.prompt;
    // The relay's prompt replaces the old one, so the hook's input must be carried over or it
    // would be lost. An earlier answer is not carried over, which lets a resend be answered again.
    if (w.prompt) p.HookInput = w.prompt->HookInput;
    p.BuildPromptPreview();
    w.prompt = std::move(p);
    attached = true;
  });
  if (!attached) {
    // Undoes the shown mark set above, without which claim would skip this record.
    prompts->hold(req.request_id);
    logf("permission: request %s held until its own hook; session %s is waiting at something else", req.request_id,
         shortID(*session));
    return;
  }
  logf("permission: request %s for %s shown on session %s, answerable from the app", req.request_id, tool,
       shortID(*session));
  announceSession(updated);
  cardChanged();
}

// Builds the prompt for a new wait from a hook. With a held relay it carries that request id and
// can be answered from the app; without one the id stays empty until takeRelayedPrompt fills it
// in.
protocol::PermissionPrompt Daemon::hookPrompt(const std::string& session_id, const std::string& tool,
                                              const json::Value& input) {
  protocol::PermissionPrompt p;
  if (auto held = prompts->claim(session_id, tool, base::Time::Now())) {
    p = std::move(*held);
    logf("permission: request %s for %s shown on session %s with its hook, answerable from the app", p.request_id,
         promptOrDash(tool), shortID(session_id));
  } else {
    p.tool = tool;
  }
  if (!input.is_null()) p.HookInput = input;
  p.BuildPromptPreview();
  return p;
}

// The counterpart of hookPrompt for a wait already open: it adds the hook's input to the prompt in
// place. Null input or an unknown session returns false before Update is called.
bool Daemon::fillPrompt(const std::string& session_id, const std::string& tool, const json::Value& input,
                        const std::string& agent_id) {
  if (input.is_null() || !reg->Get(session_id)) return false;
  bool filled = false;
  auto updated = reg->Update(session_id, [&](registry::Session& s) {
    protocol::Waiting& w = s.Waiting;
    // Only the first input for the same tool is taken; a later hook does not overwrite it.
    if (!w.prompt || w.tool != tool || !w.prompt->HookInput.is_null()) return;
    // Starting from a copy keeps the request id and any answer already given.
    protocol::PermissionPrompt p = *w.prompt;
    p.HookInput = input;
    p.BuildPromptPreview();
    w.prompt = std::move(p);
    if (w.agent_id.empty()) w.agent_id = agent_id;
    filled = true;
  });
  if (filled) announceSession(updated);
  return filled;
}

// Checks the verdict against the registry's wait and the relay table, hands it to the server, and
// only then marks the prompt answered. Each refusal logs a reason and gives the app a separate
// message, leaving ok unset.
protocol::PermissionStatus Daemon::answerPrompt(const protocol::PermissionVerdict& v) {
  protocol::PermissionStatus st;
  st.session_id = v.session_id;
  st.request_id = v.request_id;
  auto drop = [&](const std::string& reason, const std::string& error) {
    logf("permission: verdict %s on %s for session %s dropped: %s", promptOrDash(v.behavior),
         promptOrDash(v.request_id), shortID(v.session_id), reason);
    st.error = error;
    return st;
  };
  auto s = reg->Get(v.session_id);
  if (v.behavior != "allow" && v.behavior != "deny") {
    // The session may still be unknown at this point, hence the fallback kind.
    std::string product = harness::Kind(s ? kindOf(*s) : std::string("claude")).Product();
    return drop("not allow or deny", base::Sprintf("That isn't an answer %s takes", product));
  }
  if (!protocol::ValidRequestID(v.request_id)) {
    return drop("not a Claude Code request id", "That prompt can't be answered from here");
  }
  if (!s) return drop("unknown session", "Pellora doesn't know that session");
  const auto& prompt = s->Waiting.prompt;
  if (!prompt || prompt->request_id != v.request_id) {
    return drop("not the prompt the session is waiting at", "That prompt has already been answered");
  }
  if (!prompt->answered.empty()) {
    return drop("already answered " + prompt->answered + " from the app", "That prompt has already been answered");
  }
  auto record = prompts->get(v.request_id);
  // The table is keyed by request id alone, so the record may by now belong to another session
  // that relayed the same id.
  if (!record || record->session != v.session_id) {
    return drop("no server on record for it", "That prompt can't be answered from here");
  }
  if (std::string host = offlineHost({v.session_id}); !host.empty()) {
    return drop(host + " is not linked", "The " + host + " isn't connected right now");
  }
  // On failure the function returns before the prompt is marked, so the user can try again.
  if (auto sent = replies->deliverPermission(record->server, v.request_id, v.behavior); !sent) {
    return drop(sent.error().Message(), "Couldn't reach that session. Answer it in the terminal");
  }
  logf("permission: verdict %s on %s for session %s handed to server %s", v.behavior, v.request_id,
       shortID(v.session_id), shortID(record->server));
  auto updated = reg->Update(v.session_id, [&](registry::Session& rec) {
    // The wait may have moved on since it was read above, so the id is compared again before
    // marking.
    if (rec.Waiting.prompt && rec.Waiting.prompt->request_id == v.request_id) rec.Waiting.prompt->answered = v.behavior;
  });
  announceSession(updated);
  st.ok = true;
  return st;
}

}  // namespace pellora::daemon
