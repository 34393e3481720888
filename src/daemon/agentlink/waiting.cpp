// Waiting states on the Claude Code hook road: each tool hook event begins
// or ends the session's wait on a permission or a question, and every
// change is announced to the apps and the card. Each decision is taken on a
// copy first and again under the registry's lock, inside the one change
// that writes it; announcements follow outside the lock.
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

namespace {

// The tool-end test: whether a tool's end (or its denial) ends wait `w`.
bool toolEnds(const protocol::Waiting& w, const protocol::ToolHookRequest& req) {
  if (w.kind == "peer_message") return false;
  if (w.tool.empty()) return true;
  if (w.tool != req.tool_name) return false;
  if (w.agent_id == req.agent_id) return true;
  // A prompt that came through the channel cannot tell which agent asked.
  return w.agent_id.empty() && channelPromptOnly(w.prompt);
}

std::string subagentNote(const std::string& agent_id) {
  return agent_id.empty() ? "" : " (subagent " + agent_id.substr(0, 8) + ")";
}

}  // namespace

bool mainThreadWait(const protocol::Waiting& w) { return w.agent_id.empty(); }

bool channelPromptOnly(const std::optional<protocol::PermissionPrompt>& prompt) {
  return prompt && !prompt->request_id.empty() && prompt->HookInput.is_null();
}

std::string shortSession(const std::string& id) { return id.substr(0, 8); }

std::string dashIfEmpty(const std::string& text) { return text.empty() ? "-" : text; }

void Daemon::noteWaitingHook(const protocol::ToolHookRequest& req) {
  const std::string& event = req.event;
  if ((event == "PreToolUse" && req.tool_name == "AskUserQuestion") || event == "PermissionRequest") {
    setWaiting(req.session_id, req.tool_name, req.at, req.claude_pid, event, req.agent_id, req.tool_input);
  } else if (event == "PostToolUse" || event == "PostToolUseFailure" || event == "PermissionDenied") {
    clearWaiting(req.session_id, event + " of " + dashIfEmpty(req.tool_name),
                 [&req](const protocol::Waiting& w) { return toolEnds(w, req); });
  } else if (event == "UserPromptSubmit") {
    clearWaiting(req.session_id, "new prompt", mainThreadWait);
    prompts->dropSession(req.session_id);
  }
}

void Daemon::setWaiting(const std::string& session_id, const std::string& tool, base::Time at, std::int64_t pid,
                        const std::string& event, const std::string& agent_id, const json::Value& tool_input) {
  auto known = reg->Get(session_id);
  if (!known) {
    logf("waiting: %s from unknown session %s, ignoring", event, shortSession(session_id));
    return;
  }
  // Only Claude Code tells its subagents' tool calls apart.
  std::string agent = known->Harness.empty() || known->Harness == "claude" ? agent_id : "";

  const protocol::Waiting& cur = known->Waiting;
  if (!cur.kind.empty() && cur.tool == tool &&
      (cur.kind == "question" || cur.agent_id == agent || (cur.agent_id.empty() && channelPromptOnly(cur.prompt)))) {
    // The same wait: only its details are completed.
    if (cur.kind == "question") {
      fillQuestion(session_id, tool_input);
    } else if (event == "PermissionRequest") {
      fillPrompt(session_id, tool, tool_input, agent);
    }
    return;
  }

  protocol::Waiting wait;
  wait.since = at.IsZero() ? base::Time::Now() : at;
  wait.kind = tool == "AskUserQuestion" ? "question" : "permission";
  wait.tool = tool;
  wait.agent_id = agent;
  if (event == "PermissionRequest" && wait.kind == "permission" && !tool.empty()) {
    wait.prompt = hookPrompt(session_id, tool, tool_input);
  } else if (wait.kind == "question") {
    if (auto [questions, any] = protocol::ParseQuestions(tool_input); any) wait.question = std::move(questions);
  }

  protocol::Waiting written;
  bool idleOnly = event == "Notification", kept = false;
  registry::Session updated = reg->Update(session_id, [&](registry::Session& rec) {
    protocol::Waiting& w = rec.Waiting;
    // A notification only stands for a wait nobody recorded; one set
    // since the caller looked stays.
    if (idleOnly && !w.kind.empty()) {
      kept = true;
      return;
    }
    // A channel-relayed prompt of the same tool keeps its request id and
    // its time; it only gains what the hook knows.
    if (w.kind == wait.kind && w.tool == wait.tool && w.prompt && !w.prompt->request_id.empty()) {
      if (wait.prompt && w.prompt->HookInput.is_null()) {
        protocol::PermissionPrompt merged = *w.prompt;
        merged.HookInput = wait.prompt->HookInput;
        merged.BuildPromptPreview();
        w.prompt = std::move(merged);
      }
      if (w.agent_id.empty()) w.agent_id = wait.agent_id;
    } else {
      w = wait;
    }
    if (pid != 0) rec.ClaudePID = pid;
    written = w;
  });
  if (kept) return;
  logf("waiting: session %s is waiting on a %s for %s%s, from %s", shortSession(session_id), written.kind,
       dashIfEmpty(written.tool), subagentNote(written.agent_id), event);
  announceSession(updated);
  cardChanged();
  attentionNoteWaiting(session_id);
}

void Daemon::fillQuestion(const std::string& session_id, const json::Value& tool_input) {
  auto [questions, any] = protocol::ParseQuestions(tool_input);
  if (!any || !reg->Get(session_id)) return;
  bool filled = false;
  registry::Session updated = reg->Update(session_id, [&](registry::Session& rec) {
    if (rec.Waiting.kind != "question" || rec.Waiting.question) return;
    rec.Waiting.question = questions;
    filled = true;
  });
  if (!filled) return;
  logf("waiting: session %s question set added, %d questions", shortSession(session_id), questions.questions.size());
  announceSession(updated);
}

void Daemon::logWaitingCleared(const std::string& session_id, const protocol::Waiting& was, const std::string& reason) {
  logf("waiting: session %s no longer waiting on a %s for %s: %s", shortSession(session_id), was.kind,
       dashIfEmpty(was.tool), reason);
}

std::optional<registry::Session> Daemon::dropWaiting(const std::string& session_id, const std::string& reason,
                                                     const std::function<bool(const protocol::Waiting&)>& match) {
  auto known = reg->Get(session_id);  // Update would make the record
  if (!known || known->Waiting.kind.empty()) return std::nullopt;
  if (match && !match(known->Waiting)) return std::nullopt;
  std::optional<protocol::Waiting> was;
  // The test and the clear are one change: a wait set after the read and
  // before the change (a subagent's, which `match` rejects) survives.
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
