// The agent link's parts that the daemon core relies on: stale question
// ids, waiting states and the uploads route.
#include "daemon/agentlink/agentlink.h"

#include "daemon/daemon.h"

namespace pellora::daemon {

void Daemon::dropStaleQuestionIDs() {
  // The hooks that waited on these questions belong to an earlier run.
  for (const auto& s : reg->All()) {
    if (!s.Waiting.question || s.Waiting.question->id.empty()) continue;
    reg->Update(s.SessionID, [](registry::Session& rec) {
      if (rec.Waiting.question) rec.Waiting.question->id.clear();
    });
  }
}

bool Daemon::setWaiting(const std::string& session_id, const std::string& tool, base::Time since, std::int64_t pid,
                        const std::string&, const std::optional<protocol::PermissionPrompt>& prompt,
                        bool onlyWhenIdle) {
  base::Time at = since.IsZero() ? base::Time::Now() : since;
  bool set = false;
  // Decided inside the change, so a wait set meanwhile is seen.
  auto s = reg->Update(session_id, [&](registry::Session& rec) {
    if (onlyWhenIdle && !rec.Waiting.kind.empty()) return;
    set = true;
    rec.Waiting = {};
    rec.Waiting.kind = "permission";
    rec.Waiting.tool = tool;
    rec.Waiting.since = at;
    rec.Waiting.prompt = prompt;
    if (pid > 0) rec.ClaudePID = pid;
  });
  if (!set) return false;
  announceSession(s);
  cardChanged();
  return true;
}

void Daemon::dropInterrupt(const std::string&) {}

void Daemon::logWaitingCleared(const std::string& session_id, const protocol::Waiting& was, const std::string& reason) {
  logf("waiting: session %s no longer waiting on a %s for %s: %s", session_id.substr(0, 8), was.kind,
       was.tool.empty() ? "-" : was.tool, reason);
}

std::optional<registry::Session> Daemon::dropWaiting(const std::string& session_id, const std::string& reason,
                                                     const std::function<bool(const protocol::Waiting&)>& match) {
  if (!reg->Get(session_id)) return std::nullopt;  // Update would make the record
  std::optional<protocol::Waiting> was;
  // The test and the clear are one change: a wait set after a read and
  // before a second change (a subagent's, which `match` rejects) survives.
  registry::Session updated = reg->Update(session_id, [&](registry::Session& rec) {
    if (rec.Waiting.kind.empty() || (match && !match(rec.Waiting))) return;
    was = rec.Waiting;
    rec.Waiting = {};
  });
  if (!was) return std::nullopt;
  logWaitingCleared(session_id, *was, reason);
  return updated;
}

void Daemon::clearWaiting(const std::string& session_id, const std::string& reason,
                          const std::function<bool(const protocol::Waiting&)>& match) {
  auto updated = dropWaiting(session_id, reason, match);
  if (!updated) return;
  announceSession(*updated);
  cardChanged();
}

}  // namespace pellora::daemon
