// What the daemon takes from the Codex event stream: the latest agent text
// of each thread's turn, a prompt reading of the rollout whenever the
// stream shows progress, and a completed turn ended on the daemon's turn
// road with that text, as a Stop hook would end it.
#include <nlohmann/json.hpp>

#include "base/taskgroup.h"

#include "codex/appserver/appserver.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"
#include "protocol/hook.h"
#include "registry/registry.h"
#include "tailer/tailer.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kCodexTurnWait = base::seconds(10);
// Gap between the two reads of one sync, so lines that reach the rollout just after the event are
// picked up too.
constexpr base::Duration kRolloutSecondRead = base::milliseconds(200);
// A thread whose first turn ends before the client could resume it has no
// rollout path yet; the client follows it right after, so the turn waits
// this long for the path rather than going unbriefed.
constexpr base::Duration kRolloutPathWait = base::seconds(5);
// Within kRolloutPathWait this allows about 50 lookups (5 s / 100 ms).
constexpr base::Duration kRolloutPathPoll = base::milliseconds(100);

}  // namespace

// An empty value erases the entry, so a thread without text and a thread with empty text look the
// same to take().
void codexTurnTexts::set(const std::string& thread_id, const std::string& value) {
  std::lock_guard lock(mu);
  if (value.empty()) {
    text.erase(thread_id);
  } else {
    text[thread_id] = value;
  }
}

// Moves the text out and erases it under one lock, so a turn's text is handed out once; a second
// call gets "".
std::string codexTurnTexts::take(const std::string& thread_id) {
  std::lock_guard lock(mu);
  auto it = text.find(thread_id);
  if (it == text.end()) return "";
  std::string out = std::move(it->second);
  text.erase(it);
  return out;
}

std::string turnErrorText(const json::Value* error) {
  if (error == nullptr || !error->is_object()) return "no reason given";
  auto it = error->find("message");
  if (it == error->end() || !it->is_string() || it->get<std::string>().empty()) return "no reason given";
  return clipLine(it->get<std::string>(), 200);
}

std::optional<appserver::Thread> Daemon::codexThread(const std::string& thread_id, const appserver::Thread* t) {
  if (t != nullptr) return *t;
  if (appserver::Service* s = CodexAppServer(); s != nullptr && s->Client_) return s->Client_->ThreadOf(thread_id);
  return std::nullopt;
}

// The thread's own path wins over the registry's. Empty means not known yet, which
// codexTurnCompleted polls on.
std::string Daemon::codexRolloutPath(const std::string& thread_id, const appserver::Thread* t) {
  if (auto thread = codexThread(thread_id, t); thread && !thread->Path.empty()) return thread->Path;
  if (auto s = reg->Get(thread_id)) return s->TranscriptPath;
  return "";
}

void Daemon::syncCodexRollout(const std::string& thread_id, const appserver::Thread* t) {
  std::string path = codexRolloutPath(thread_id, t);
  if (path.empty() || !tail) return;
  {
    std::lock_guard lock(mu);
    // A path already in the set has its second read still to come, and that read covers this event
    // too, so a burst of events costs one job.
    if (!codexSyncing.insert(path).second) return;
  }
  (void)background->Go([this, path, stop = runningContext()] {
    tail->Sync(path);
    (void)stop.WaitFor(kRolloutSecondRead);
    {
      std::lock_guard lock(mu);
      // Erased before the second read, not after: an event arriving while that read runs must be
      // able to start a new sync, or its lines could wait for the next event.
      codexSyncing.erase(path);
    }
    tail->Sync(path);
  });
}

void Daemon::onCodexStream(const appserver::Event& ev) {
  if (ev.Kind_ == appserver::kTurnStarted) {
    // Clears what an earlier turn left, so a turn without an agent message cannot end with old
    // words.
    codexTexts->set(ev.ThreadID, "");
    syncCodexRollout(ev.ThreadID, ev.Thread_.get());
  } else if (ev.Kind_ == appserver::kItemCompleted) {
    // Each completed message replaces the one before, so the last one stands when the turn
    // completes.
    if (ev.Item_ && ev.Item_->Type == "agentMessage") codexTexts->set(ev.ThreadID, ev.Item_->Text);
    syncCodexRollout(ev.ThreadID, ev.Thread_.get());
  } else if (ev.Kind_ == appserver::kTurnCompleted) {
    codexTurnCompleted(ev);
  }
}

void Daemon::codexTurnCompleted(const appserver::Event& ev) {
  if (!ev.Turn_) return;
  // Taken before the early returns below, so a turn that is dropped leaves no text behind.
  std::string text = codexTexts->take(ev.ThreadID);
  auto thread = codexThread(ev.ThreadID, ev.Thread_.get());
  if (thread && (!thread->ParentThreadID.empty() || thread->Ephemeral)) return;
  std::string path = codexRolloutPath(ev.ThreadID, ev.Thread_.get());
  syncCodexRollout(ev.ThreadID, ev.Thread_.get());
  const std::string who = ev.ThreadID.substr(0, 8);
  // Comes after the sync: an interrupted turn still has its rollout read, but does not go down the
  // turn road.
  if (ev.Turn_->Status == "interrupted") return;
  if (ev.Turn_->Status == "failed") {
    logf("codex %s: turn failed: %s", who, turnErrorText(ev.Turn_->Error.get()));
    // A failed turn that had already produced agent text is ended like a completed one.
    if (text.empty()) return;
  }
  protocol::StopRequest req;
  req.harness = "codex";
  req.session_id = ev.ThreadID;
  req.transcript_path = path;
  req.cwd = thread ? thread->Cwd : std::string();
  req.turn_id = ev.TurnID;
  req.last_assistant_message = text;
  (void)background->Go([this, req, who, stop = runningContext()]() mutable {
    if (req.transcript_path.empty()) {
      const auto until = base::Time::Now().Add(kRolloutPathWait);
      while (req.transcript_path.empty() && base::Time::Now().Before(until) && !stop.WaitFor(kRolloutPathPoll)) {
        // Passes no thread, because the event's copy had no path; this asks the client's current
        // record and then the registry.
        req.transcript_path = codexRolloutPath(req.session_id, nullptr);
      }
      if (req.transcript_path.empty()) {
        if (!stop.Done()) logf("codex %s: turn ended, but its rollout is not known yet, so it is not briefed", who);
        return;
      }
      if (req.cwd.empty()) {
        if (auto later = codexThread(req.session_id, nullptr)) req.cwd = later->Cwd;
      }
      // The sync made before this job returned at once on the empty path, so the rollout gets its
      // reading here.
      syncCodexRollout(req.session_id, nullptr);
    }
    turnEnded(req, kCodexTurnWait, "turn/completed");
  });
}

}  // namespace pellora::daemon
