// The end of an Antigravity turn: agy's Stop hook and the API's run status
// both come to agyTurnOver, which sends a finished turn to the shared turn
// end and settles the others (cut off, failed, unfinished) once per turn,
// leaving feed marks that new feed subscribers get with the history.
#include "antigravity/lsapi/service.h"
#include "antigravity/state.h"
#include "antigravity/transcript.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "convo/digest.h"
#include "convo/entry.h"
#include "convo/feed.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"
#include "daemon/turn/transcripts.h"
#include "tailer/tailer.h"

namespace pellora::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kAgyAnswerWait = 3s;
// Used for two delays: the second look for a late answer after a cancelled turn, and the second
// sync of a transcript.
constexpr auto kAgySecondRead = 200ms;
constexpr const char* kInterruptedText = "[Request interrupted by user]";

// Makes a status fit for use in an entry's id: "cut off" becomes "cut-off".
std::string dashed(std::string word) {
  for (char& c : word) {
    if (c == ' ') c = '-';
  }
  return word;
}

}  // namespace

// Names a turn by its conversation and last prompt, such as "c:7", or "c:-" when there is no
// prompt. The key changes as soon as a new prompt is in the transcript, and both the once-only
// check and the late-answer check rely on that.
std::string agyTurnKey(const std::string& transcript) {
  auto prompt = antigravity::LastPrompt(transcript);
  return antigravity::ConversationOfTranscript(transcript) + ":" + (prompt ? std::to_string(*prompt) : "-");
}

// Turns a reason code into words for a sentence: "USER_CANCELED" becomes "user canceled".
std::string reasonWords(std::string_view reason) {
  std::string out(reason);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return base::ToLower(out);
}

// The hook brings no length for the turn; zero stands for "not known", and then a finished turn
// gets no duration entry.
void Daemon::agyStopHook(const protocol::StopRequest& req) { agyTurnOver(req, base::Duration(0), "stop hook"); }

void Daemon::agyTurnOver(const protocol::StopRequest& req, base::Duration took, const std::string& source) {
  if (req.transcript_path.empty()) return;
  // Must come before the checks below, which read the turn's state from the transcript, so that
  // the daemon's view of the file has caught up first.
  if (tail) tail->Sync(req.transcript_path);
  if (req.termination_reason == "USER_CANCELED") {
    agyCutOff(req, took, source);
    return;
  }
  // Either sign is enough. The reason given counts even when the transcript doesn't show the end
  // yet, and the answer wait passed to turnEnded leaves time for it to arrive.
  if (antigravity::TurnEnded(req.transcript_path) || req.termination_reason == "NO_TOOL_CALL") {
    turnEnded(req, kAgyAnswerWait, source);
    if (took > base::Duration::zero()) {
      convo::Entry end;
      end.Type = "system";
      end.Subtype = "turn_duration";
      end.UUID = agyTurnKey(req.transcript_path) + ":end";
      end.TurnDuration = took;
      (void)agyApply(req, std::move(end));
    }
    return;
  }
  std::string text;
  // The agent's own error text is preferred, and a sentence made from the reason stands in for it.
  // Without a reason the text stays empty, but the turn is still settled as failed.
  if (!req.termination_reason.empty()) {
    text = base::TrimSpace(req.turn_error);
    if (text.empty()) text = "The turn ended without an answer (" + reasonWords(req.termination_reason) + ").";
  }
  if (!text.empty()) {
    logf("antigravity %s: %s for a turn that ended without an answer: %s, %s", req.session_id.substr(0, 12), source,
         req.termination_reason, clipLine(text, 120));
  }
  convo::Entry failed;
  failed.TurnDuration = took;
  failed.TurnError = text;
  (void)agySettle(req, std::move(failed), "failed");
}

void Daemon::agyCutOff(const protocol::StopRequest& req, base::Duration took, const std::string& source) {
  // Taken now, so that the task below can tell whether a new prompt has come since.
  const std::string key = agyTurnKey(req.transcript_path);
  passOverAnswer(req.transcript_path);
  convo::Entry cut;
  cut.TurnDuration = took;
  cut.Interrupted = true;
  cut.Texts = {kInterruptedText};
  if (agySettle(req, std::move(cut), "cut off")) {
    logf("antigravity %s: turn cancelled (%s), not briefed", req.session_id.substr(0, 12), source);
  }
  // An answer that reaches the transcript a moment later is passed over too,
  // unless a new prompt came meanwhile.
  (void)background->Go([this, path = req.transcript_path, key, stop = runningContext()] {
    // Ends early when the daemon is stopping, so that shutdown doesn't wait for the second look.
    if (stop.WaitFor(kAgySecondRead)) return;
    if (tail) tail->Sync(path);
    if (agyTurnKey(path) == key) passOverAnswer(path);
  });
}

// Marks the newest answer as already spoken, so that it won't be read out. The number is only ever
// raised: with 4 spoken and answer 6 it becomes 6, and with 6 spoken it stays. The capture lock
// keeps the comparison and the write together.
void Daemon::passOverAnswer(const std::string& path) {
  auto captureLock = transcripts->captureLock(path);
  std::lock_guard held(*captureLock);
  auto digest = digestOf(path);
  if (!digest) return;
  const std::uint64_t seq = digest->AnswerSeq();
  if (spokenSeq(path) < seq) rememberSpokenSeq(path, seq);
}

// For a session found idle from replayed status, with no run seen here. The entry is left empty
// because neither the length nor the reason is known.
void Daemon::agySettleUnfinished(const protocol::StopRequest& req) {
  if (tail) tail->Sync(req.transcript_path);
  if (antigravity::TurnEnded(req.transcript_path)) return;
  if (agySettle(req, convo::Entry{}, "unfinished")) {
    logf("antigravity %s: idle with its last turn unfinished, so it ended without an answer while nobody was following",
         req.session_id.substr(0, 12));
  }
}

// Returns true only for the first call with a given turn and status. The record is made before any
// of the work, so when the hook and the API report the same end at once, the second one backs out
// here.
bool Daemon::agySettle(const protocol::StopRequest& req, convo::Entry entry, const std::string& status) {
  const std::string key = agyTurnKey(req.transcript_path);
  {
    std::lock_guard lock(agyTurns->mu);
    agyTurns->make();
    if (agyTurns->settled.contains(key + ":" + status)) return false;
    // The map is kept small by emptying it whole, not by dropping its oldest entries.
    if (agyTurns->settled.size() > kAgySettledKept) agyTurns->settled.clear();
    agyTurns->settled[key + ":" + status] = true;
  }
  dropInterrupt(req.session_id);
  clearWaiting(req.session_id, "turn ended", nullptr);
  prompts->dropSession(req.session_id);
  entry.Type = "system";
  entry.Subtype = "turn_duration";
  entry.SessionID = req.session_id;
  // Built from the turn and the status, such as "c:7:cut-off", so the same ending always gets the
  // same id.
  entry.UUID = key + ":" + dashed(status);
  std::vector<protocol::FeedEntry> marks = agyApply(req, std::move(entry));
  if (!marks.empty()) {
    std::lock_guard lock(agyTurns->mu);
    auto& kept = agyTurns->marks[req.session_id];
    kept.insert(kept.end(), marks.begin(), marks.end());
    // Drops from the front, so the newest marks are the ones kept.
    if (kept.size() > kAgyMarksKept) kept.erase(kept.begin(), kept.end() - kAgyMarksKept);
  }
  cardChanged();
  return true;
}

// Sends the entry through the same path as entries read from a transcript, then converts it once
// more to return the feed lines. agySettle keeps those, because the entry is made here and not
// read from the file.
std::vector<protocol::FeedEntry> Daemon::agyApply(const protocol::StopRequest& req, convo::Entry entry) {
  if (entry.Timestamp.IsZero()) entry.Timestamp = base::Time::Now();
  onEntries(req.transcript_path, {entry});
  // A new tracker for each call, so the result depends on this entry alone.
  convo::FeedTracker fresh;
  std::vector<protocol::FeedEntry> marks;
  for (const auto& line : fresh.Convert(entry)) marks.push_back(protocol::CompactEntry(line));
  return marks;
}

// Returns a copy, so the caller can use it after the lock is gone.
std::vector<protocol::FeedEntry> Daemon::agyMarks(const std::string& session_id) {
  std::lock_guard lock(agyTurns->mu);
  auto it = agyTurns->marks.find(session_id);
  if (it == agyTurns->marks.end()) return {};
  return it->second;
}

// Many events can arrive close together, so while a sync for this path is pending, further
// requests return at once. The second sync, a moment after the first, picks up lines written just
// after the event.
void Daemon::syncAgyTranscript(const std::string& path) {
  if (!tail) return;
  {
    std::lock_guard lock(agyTurns->mu);
    agyTurns->make();
    if (agyTurns->syncing[path]) return;
    agyTurns->syncing[path] = true;
  }
  (void)background->Go([this, path, stop = runningContext()] {
    tail->Sync(path);
    (void)stop.WaitFor(kAgySecondRead);
    {
      std::lock_guard lock(agyTurns->mu);
      // Cleared before the last sync and not after it, so an event that arrives while that sync is
      // reading starts a new one and isn't lost.
      agyTurns->syncing.erase(path);
    }
    tail->Sync(path);
  });
}

void Daemon::onAntigravityFeed(const lsapi::Event& ev) {
  if (ev.ConversationID.empty()) return;
  auto s = reg->Get(ev.ConversationID);
  // Subagents' conversations are left out, since their end is not the end of the session's turn.
  if (!s || kindOf(*s) != "antigravity" || s->TranscriptPath.empty() || agySubagentTranscript(s->TranscriptPath)) {
    return;
  }
  if (ev.Kind == lsapi::kStatus) {
    agyStatus(s->TranscriptPath, s->Cwd, ev);
  } else if (ev.Kind == lsapi::kWaiting || ev.Kind == lsapi::kStepStarted || ev.Kind == lsapi::kStepFinished ||
             ev.Kind == lsapi::kWaitingResolved) {
    syncAgyTranscript(s->TranscriptPath);
  }
}

// Remembers running and cancelling for each conversation until it goes idle, and idle is what ends
// the turn. The work is passed to the background, so the event feed isn't held up by transcript
// reading.
void Daemon::agyStatus(const std::string& path, const std::string& cwd, const lsapi::Event& ev) {
  const std::string& id = ev.ConversationID;
  if (ev.Status == lsapi::kCanceling) {
    std::lock_guard lock(agyTurns->mu);
    agyTurns->make();
    agyTurns->canceling[id] = true;
    return;
  }
  // A replayed event doesn't tell when the run began, so a zero time is stored and no length is
  // worked out later. A new run also clears a cancel left over from the one before.
  if (ev.Status == lsapi::kRunning) {
    std::lock_guard lock(agyTurns->mu);
    agyTurns->make();
    (*agyTurns->running)[id] = ev.Replayed ? base::Time() : ev.At;
    agyTurns->canceling.erase(id);
    return;
  }
  if (ev.Status != lsapi::kIdle) return;
  bool wasRunning = false;
  bool wasCanceling = false;
  base::Time started;
  {
    // Both records are read and removed under one lock, so a second idle event finds no run and
    // doesn't end the turn again.
    std::lock_guard lock(agyTurns->mu);
    agyTurns->make();
    if (auto it = agyTurns->running->find(id); it != agyTurns->running->end()) {
      wasRunning = true;
      started = it->second;
      agyTurns->running->erase(it);
    }
    if (auto it = agyTurns->canceling.find(id); it != agyTurns->canceling.end()) {
      wasCanceling = it->second;
      agyTurns->canceling.erase(it);
    }
  }
  protocol::StopRequest req;
  req.session_id = id;
  req.transcript_path = path;
  req.cwd = cwd;
  req.harness = "antigravity";
  req.termination_reason = ev.TerminationReason;
  if (wasRunning) {
    // The server's own reason wins; the remembered cancel only fills in for a missing one.
    if (req.termination_reason.empty() && wasCanceling) req.termination_reason = "USER_CANCELED";
    base::Duration took{0};
    // Stays zero unless the start is known and lies before the end: started at 10:00:00 and idle
    // at 10:00:42 gives 42 seconds.
    if (!started.IsZero() && started < ev.At) took = ev.At.Sub(started);
    (void)background->Go([this, req, took] { agyTurnOver(req, took, "local API"); });
  } else if (ev.Replayed) {
    (void)background->Go([this, req] { agySettleUnfinished(req); });
  }
}

}  // namespace pellora::daemon
