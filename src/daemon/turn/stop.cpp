// The end of a turn, reported by the agent's Stop hook: who finishes it,
// how long the hook is held, and reading the transcript until the turn's
// answer shows up for answer capture.
#include <thread>

#include "base/taskgroup.h"
#include "convo/digest.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "json/record.h"
#include "net/server.h"
#include "protocol/hook.h"
#include "tailer/tailer.h"

namespace pellora::daemon {

namespace {

// Handles the end of an agent's turn: it works out which product the stop belongs to, clears the
// session's waits and polls the transcript until captureAnswer takes the turn's answer. Claude
// stops run inside the request, so the hook is held for the short wait; the others are answered at
// once and finish on the background task group. Both the request and the background path for Codex
// meet in turnEnded.
constexpr base::Duration kHeldStopWait = base::milliseconds(1200);
constexpr base::Duration kBackgroundStopWait = base::seconds(10);
// Pause between transcript reads; a held stop of 1200 ms therefore gets about 20 passes at most.
constexpr base::Duration kPass = base::milliseconds(60);
constexpr base::Duration kBriefedGiveUp = base::milliseconds(500);
constexpr base::Duration kNamedFallbackLead = base::milliseconds(800);

// Whose turn end a stop is, derived once from the request: "codex" or
// "antigravity" when the request names it, or when its transcript's owner is
// Codex, or Antigravity with no harness named; "claude" otherwise.
std::string stopProduct(const harness::Set& set, const protocol::StopRequest& req) {
  const std::string named = req.harness.empty() ? std::string(harness::kClaude) : req.harness;
  if (named == harness::kCodex || named == harness::kAntigravity) return named;
  if (req.transcript_path.empty()) return std::string(harness::kClaude);
  const harness::Kind owner = set.ForTranscript(req.transcript_path).Kind();
  if (owner == harness::Kind(harness::kCodex)) return std::string(harness::kCodex);
  // A transcript owned by Antigravity counts only when the request names no harness, whereas a
  // Codex transcript overrides a name such as "claude".
  if (owner == harness::Kind(harness::kAntigravity) && req.harness.empty()) return std::string(harness::kAntigravity);
  return std::string(harness::kClaude);
}

}  // namespace

bool Daemon::isAntigravityStop(const protocol::StopRequest& req) {
  return stopProduct(*harnesses, req) == harness::kAntigravity;
}

bool Daemon::turnEndHeldByHook(const protocol::StopRequest& req) {
  return stopProduct(*harnesses, req) == harness::kClaude;
}

// True only for a dated answer older than the daemon. A missing digest, answer or time gives
// false, so the caller does not wait for a newer one.
bool Daemon::answerPredatesStart(const protocol::StopRequest& req) {
  auto digest = digestOf(req.transcript_path);
  if (!digest) return false;
  auto answer = digest->Answer();
  if (!answer.found || answer.at.IsZero()) return false;
  return answer.at.Before(startedAt);
}

// Answers "{}" on each path, ignored stops included. Background tasks get a copy of the request
// because they outlive this call.
void Daemon::handleStop(net::ResponseWriter& w, net::ServerRequest& r) {
  auto answer = [&] { net::WriteJSON(w, "{}"); };
  auto req = json::DecodeFirst<protocol::StopRequest>(r.body);
  if (!req) return answer();
  if (std::string host = requestHost(r); !hostMayAct(*this, host, req->session_id)) {
    logf("stop hook for %s from %s, a session that runs elsewhere; ignoring", shortSession(req->session_id), host);
    return answer();
  }
  if (agySubagentTranscript(req->transcript_path)) return answer();
  if (turnEndHeldByHook(*req)) {
    turnEnded(*req, kHeldStopWait, "stop hook");
    return answer();
  }
  if (isAntigravityStop(*req)) {
    (void)background->Go([this, copy = *req] { agyStopHook(copy); });
    return answer();
  }
  (void)background->Go([this, copy = *req] { turnEnded(copy, kBackgroundStopWait, "stop hook"); });
  answer();
}

void Daemon::turnEnded(const protocol::StopRequest& req, base::Duration wait, const std::string& label) {
  dropInterrupt(req.session_id);
  if (!req.session_id.empty()) {
    // Clears only the main agent's wait; one with an agent_id belongs to a subagent, which may
    // still be waiting after this turn ends.
    clearWaiting(req.session_id, "turn ended", [](const protocol::Waiting& w) { return w.agent_id.empty(); });
    prompts->dropSession(req.session_id);
  }
  if (req.transcript_path.empty()) {
    (void)captureAnswer(base::SteadyNow(), req);
  } else {
    base::SteadyTime start = base::SteadyNow();
    base::SteadyTime deadline = start + wait;
    // Nothing spoken yet from this transcript and an answer from before the start suggest the new
    // answer is not written yet. The first capture then does not end the loop: it runs on until a
    // second capture or the deadline.
    bool stale = spokenSeq(req.transcript_path) == 0 && answerPredatesStart(req);
    bool captured = false;
    for (;;) {
      if (tail) tail->Sync(req.transcript_path);
      bool now = captureAnswer(start, req);
      // Measured after the capture, so even an expired wait gets one full attempt.
      bool late = base::SteadyNow() >= deadline;
      if (now) {
        if (captured || !stale || late) {
          captured = true;
          break;
        }
        captured = true;
      } else if (captured) {
        if (late) break;
      } else {
        bool briefed = alreadyBriefed(req);
        // With nothing captured, an active stop hook gives up after one pass and an already
        // briefed turn after 500 ms; otherwise polling lasts until the deadline.
        if (req.stop_hook_active || late || (briefed && base::SteadyNow() - start > kBriefedGiveUp)) break;
      }
      std::this_thread::sleep_for(kPass);
    }
    if (!captured) {
      if (alreadyBriefed(req)) {
        logf("%s for %s: already briefed this turn, nothing new to say", label, req.session_id.substr(0, 8));
      } else {
        logf("%s for %s: waited %s and the transcript never yielded an answer", label, req.session_id.substr(0, 8),
             wait);
      }
    }
  }
  // Last resort when the named message never matched: the name is cleared so the newest answer
  // will do, and the start is set 800 ms back, as if that much waiting had already passed.
  if (!req.last_assistant_message.empty() && !req.transcript_path.empty() && !alreadyBriefed(req)) {
    protocol::StopRequest unnamed = req;
    unnamed.last_assistant_message.clear();
    if (captureAnswer(base::SteadyNow() - kNamedFallbackLead, unnamed)) {
      logf("%s for %s: the transcript never showed the answer it named, so took its newest answer", label,
           req.session_id.substr(0, 8));
    }
  }
}

}  // namespace pellora::daemon
