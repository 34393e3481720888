// Antigravity sessions' waiting states, kept in step with the steps agy's
// API reports waiting on the user: the first waiting step of a session (its
// own oldest, else its subagents') is shown with its prompt id
// "ag:<trajectory>:<step>", and cleared when nothing waits any more. A
// watcher goes over the sessions every 2 s; API events re-synchronise at
// once or after 3 s. Waits of other kinds are never touched.
#include "antigravity/lsapi/service.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/antigravitydriver/promptscreen.h"
#include "daemon/daemon.h"
#include "mux/mux.h"
#include "proc/proc.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kWaitWatch = std::chrono::seconds(2);
constexpr base::Duration kEventSettle = std::chrono::seconds(3);
constexpr base::Duration kScreenReadLimit = std::chrono::seconds(3);

std::string agyWaitTool(const lsapi::Step& step) {
  if (step.Metadata.toolCall && !step.Metadata.toolCall->name.empty()) return step.Metadata.toolCall->name;
  if (step.RequestedInteraction && step.RequestedInteraction->AskQuestion) return "ask_question";
  return "";
}

// Whether the wait shown is the prompt with this id.
bool showsPrompt(const protocol::Waiting& w, const std::string& id) {
  return (w.prompt && w.prompt->request_id == id) || (w.question && w.question->id == id);
}

}  // namespace

bool agyWaitOwned(const protocol::Waiting& w) { return w.kind == "permission" || w.kind == "question"; }

std::string agyPromptID(const lsapi::WaitingStep& step) {
  return base::Sprintf("%s%s:%d", "ag:", step.TrajectoryID, step.StepIndex);
}

void Daemon::watchAgyWaits(const base::Context& ctx) {
  while (!ctx.WaitFor(kWaitWatch)) {
    lsapi::Service* service = AntigravityAPI();
    if (service == nullptr) continue;
    for (const auto& s : reg->All()) {
      if (ctx.Done()) return;
      if (kindOf(s) != "antigravity" || !s.Host.empty() || agySubagentTranscript(s.TranscriptPath)) continue;
      if (service->Following(s.SessionID)) {
        syncAgyWait(s.SessionID);
        continue;
      }
      auto client = service->ClientFor(s.SessionID);
      if (client && !client->Token.empty()) continue;  // the API will follow it soon
      checkAgyScreen(ctx, s);
    }
  }
}

// A session the API does not follow: its prompt is read off its pane, shown
// read-only (answered in the terminal) while the transcript has a tool call
// pending, and cleared when the prompt or the pending call goes.
void Daemon::checkAgyScreen(const base::Context& ctx, const registry::Session& s) {
  if (!mux || s.MuxPane.empty() || s.ClaudePID <= 0 || !proc::IsAgy(s.ClaudePID)) return;
  std::vector<agyToolCall> calls = agyLastToolCalls(s.TranscriptPath);
  if (calls.empty()) calls = agySubagentPendingCalls(s);
  const bool owned = agyWaitOwned(s.Waiting);
  if (calls.empty()) {
    if (owned) clearWaiting(s.SessionID, "the terminal answered it", agyWaitOwned);
    return;
  }
  auto text = mux->Screen(ctx.WithTimeout(kScreenReadLimit), s.MuxSession, s.MuxPane);
  if (!text) return;
  auto prompt = parseAgyPromptScreen(*text);
  if (!prompt) {
    if (owned) clearWaiting(s.SessionID, "its prompt is gone from the terminal", agyWaitOwned);
    return;
  }
  protocol::Waiting next = agyScreenWaiting(calls, base::Time::Now(), *prompt);
  if (owned && agyScreenSame(s.Waiting, next)) return;
  bool changed = false;
  registry::Session updated = reg->Update(s.SessionID, [&](registry::Session& r) {
    if (!r.Waiting.kind.empty() && !agyWaitOwned(r.Waiting)) return;
    if (agyWaitOwned(r.Waiting) && agyScreenSame(r.Waiting, next)) return;
    if (r.Waiting.kind == next.kind && !r.Waiting.since.IsZero() && r.Waiting.since.Before(next.since)) {
      next.since = r.Waiting.since;
    }
    r.Waiting = next;
    changed = true;
  });
  if (!changed) return;
  logf("waiting: session %s is waiting on a %s for %s, read off its screen before its API token is known, read-only, "
       "answered in the terminal",
       base::FirstRunes(s.SessionID, 8), next.kind, next.tool.empty() ? "-" : next.tool);
  announceSession(updated);
  cardChanged();
}

void Daemon::syncAgyWait(const std::string& conversation) {
  lsapi::Service* service = AntigravityAPI();
  if (service == nullptr || conversation.empty()) return;
  std::string session = agySessionOfSubagent(conversation);
  if (session.empty()) session = conversation;
  auto s = reg->Get(session);
  if (!s || kindOf(*s) != "antigravity") return;
  if (!service->Following(session)) return;
  std::vector<lsapi::WaitingStep> waits = agyWaits(*service, session);
  if (waits.empty()) {
    if (agyWaitOwned(s->Waiting)) clearWaiting(session, "Antigravity has nothing waiting", agyWaitOwned);
    return;
  }
  const lsapi::WaitingStep& first = waits.front();
  const std::string id = agyPromptID(first);
  if (showsPrompt(s->Waiting, id)) return;
  protocol::Waiting next = agyWaiting(first, s->Waiting);
  bool changed = false;
  registry::Session updated = reg->Update(session, [&](registry::Session& r) {
    if (showsPrompt(r.Waiting, id)) return;
    if (!r.Waiting.kind.empty() && !agyWaitOwned(r.Waiting)) return;
    r.Waiting = next;
    changed = true;
  });
  if (!changed) return;
  const bool answerable = (next.prompt && !next.prompt->request_id.empty()) ||
                          (next.question && !next.question->id.empty());
  logf("waiting: session %s is waiting on a %s for %s, from Antigravity step %d, %s", base::FirstRunes(session, 8),
       next.kind, next.tool.empty() ? "-" : next.tool, first.StepIndex,
       answerable ? "answerable from the app" : "read-only, answered in the terminal");
  announceSession(updated);
  cardChanged();
}

protocol::Waiting Daemon::agyWaiting(const lsapi::WaitingStep& step, const protocol::Waiting& previous) {
  const std::string id = agyPromptID(step);
  protocol::Waiting w;
  w.since = step.Since.IsZero() ? base::Time::Now() : step.Since;
  w.tool = agyWaitTool(*step.Step);
  if (agyWaitOwned(previous) && !previous.since.IsZero() && previous.since.Before(w.since) &&
      (previous.tool == w.tool || previous.tool.empty())) {
    w.since = previous.since;
  }
  // Until the step's trajectory is known its id ("ag::<step>") could be a
  // subagent's step as well as the session's own: it is shown read-only,
  // and becomes answerable once an update names the trajectory.
  const bool named = !step.TrajectoryID.empty();
  if (step.Step->RequestedInteraction) {
    if (auto q = agyQuestionsFor(*step.Step->RequestedInteraction)) {
      w.kind = "question";
      w.question = q->prompt;
      if (q->answerable && named) w.question->id = id;
      return w;
    }
  }
  auto [prompt, answerable] = agyPrompt(*step.Step);
  w.kind = "permission";
  w.prompt = std::move(prompt);
  if (answerable && named) w.prompt->request_id = id;
  return w;
}

void Daemon::onAntigravityAsk(const lsapi::Event& ev) {
  if (ev.Kind == lsapi::kWaiting || ev.Kind == lsapi::kWaitingResolved) {
    syncAgyWait(ev.ConversationID);
    return;
  }
  std::vector<std::string> later;
  if (ev.Kind == lsapi::kConversation) {
    later.push_back(ev.ConversationID);
  } else if (ev.Kind == lsapi::kProcessAppeared || ev.Kind == lsapi::kProcessReady || ev.Kind == lsapi::kProcessGone) {
    later = ev.Process.Conversations;
  } else {
    return;
  }
  if (later.empty()) return;
  base::Context run = runningContext();
  (void)background->Go([this, run, later = std::move(later)] {
    if (run.WaitFor(kEventSettle)) return;
    for (const auto& c : later) syncAgyWait(c);
  });
}

std::optional<lsapi::WaitingStep> Daemon::agyWaitingStep(const std::string& session_id, const std::string& prompt_id) {
  lsapi::Service* service = AntigravityAPI();
  if (service == nullptr || !base::HasPrefix(prompt_id, "ag:")) return std::nullopt;
  for (auto& w : agyWaits(*service, session_id)) {
    if (!w.TrajectoryID.empty() && agyPromptID(w) == prompt_id) return std::move(w);
  }
  return std::nullopt;
}

}  // namespace pellora::daemon
