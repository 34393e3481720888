// Answer capture: the answer of a finished turn is taken from the
// transcript's digest once, recorded, and handed to the briefings worker
// (or spoken as it stands, or kept), under one capture lock per transcript.
#include "base/files.h"
#include "base/spaces.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "convo/digest.h"
#include "convo/turn.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/turn/briefings.h"
#include "daemon/turn/transcripts.h"
#include "daemon/turn/turn.h"
#include "harness/set.h"
#include "json/record.h"
#include "naming/naming.h"
#include "protocol/feed.h"
#include "voice/speech_text.h"

namespace pellora::daemon {

namespace {

// An answer passes a row of gates before anything is recorded: it must exist in the digest, agree
// with the text the stop request carries, be closing text or have been waited for, and be new by
// both sequence and turn id. captureAnswer then marks the sequence, updates the registry's session
// record on the paths that have words to say, and takes one way out: a silent summary, speech, a
// briefing job or keeping. It returns false when this call took nothing and true once the answer
// is dealt with.
constexpr base::Duration kClosingTextWait = base::milliseconds(800);
constexpr std::int64_t kTurnReadBytes = 600000;


}  // namespace

// Texts match after whitespace is collapsed if either contains the other, so "Done." matches
// "Tests pass. Done." The empty case is settled first because an empty string is found inside
// every string and would otherwise match any answer.
bool sameAnswer(std::string_view a, std::string_view b) {
  std::string x = base::CollapseSpace(a), y = base::CollapseSpace(b);
  if (x.empty() || y.empty()) return x.empty() && y.empty();
  return x == y || x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

std::uint64_t Daemon::spokenSeq(const std::string& path) { return transcripts->spokenSeq(path); }

void Daemon::rememberSpokenSeq(const std::string& path, std::uint64_t seq) { transcripts->rememberSpokenSeq(path, seq); }

std::shared_ptr<convo::Digest> Daemon::digestOf(const std::string& path) { return transcripts->digestOf(path); }

// Looks without taking the capture lock and records nothing. The answer counts as briefed when its
// uuid equals the turn id of the session's last answer in the registry; with no digest or no
// answer the result is false.
bool Daemon::alreadyBriefed(const protocol::StopRequest& req) {
  auto digest = digestOf(req.transcript_path);
  if (!digest) return false;
  auto answer = digest->Answer();
  if (!answer.found) return false;
  std::string id = req.session_id.empty() ? digest->SessionID() : req.session_id;
  auto s = reg->Get(id);
  return s && s->LastAnswer && s->LastAnswer->turn_id == answer.uuid;
}

void Daemon::sendTurnEnd(const std::string& sessionID, const std::string& turnID) {
  protocol::FeedTurnEndEvent ev;
  ev.session_id = sessionID;
  ev.turn_id = turnID;
  hub->sendFeedEvent(sessionID, json::ToValue(ev));
}

bool Daemon::captureAnswer(base::SteadyTime start, const protocol::StopRequest& req) {
  auto captureLock = transcripts->captureLock(req.transcript_path);
  // Held across the checks and the marks that follow, so two captures of one transcript cannot
  // both pass the sequence test. The pointer to the mutex is a local declared before the lock, so
  // it outlives it.
  std::unique_lock held(*captureLock);

  auto digest = digestOf(req.transcript_path);
  if (!digest) return false;
  convo::DigestAnswer found = digest->Answer();
  if (!found.found) return false;
  // A message that disagrees with the digest's text means the two do not describe the same answer,
  // so nothing is taken. A request without a message skips this test.
  if (!req.last_assistant_message.empty() && !sameAnswer(found.text, req.last_assistant_message)) return false;
  if (!digest->AnswerIsClosing() && !req.stop_hook_active) {
    // Time is counted from the caller's start, not from this call: at 300 ms a text that is not
    // closing is refused, at 900 ms it is taken as the last there is. An active stop hook skips
    // the wait.
    if (base::SteadyNow() - start < kClosingTextWait) return false;
    logf("stop hook for %s: waited %s for the turn's closing text after tool work, taking the last text there is",
         req.session_id.substr(0, 8), kClosingTextWait);
  }
  std::uint64_t seq = digest->AnswerSeq();
  // Equal counts as taken: with 12 remembered, an answer at 12 is refused and one at 13 goes on.
  if (spokenSeq(req.transcript_path) >= seq) return false;

  std::string sessionID = req.session_id.empty() ? digest->SessionID() : req.session_id;
  std::string cwd = req.cwd.empty() ? digest->Cwd() : req.cwd;
  auto known = reg->Get(sessionID);
  if (known && known->LastAnswer && known->LastAnswer->turn_id == found.uuid) return false;

  std::string prepared = voice::Prepare(found.text);
  // Nothing is left to say, yet the turn still ends for the feed and gets an empty summary. This
  // branch makes no registry update of its own, so the remembered sequence is what stops a second
  // capture.
  if (base::TrimSpace(prepared).empty()) {
    rememberSpokenSeq(req.transcript_path, seq);
    sendTurnEnd(sessionID, found.uuid);
    protocol::Answer bare;
    bare.session_id = sessionID;
    bare.turn_id = found.uuid;
    bare.ts = found.at;
    recordSummary(&bare, "");
    return true;
  }

  base::Time at = found.at.IsZero() ? base::Time::Now() : found.at;
  rememberSpokenSeq(req.transcript_path, seq);
  registry::Session where;
  where.SessionID = sessionID;
  where.TranscriptPath = req.transcript_path;
  std::string project = cwd.empty() ? "" : naming::ProjectOn(hostOf(known ? *known : where), cwd);
  auto answer = std::make_shared<protocol::Answer>();
  answer->session_id = sessionID;
  answer->project = project;
  answer->cwd = cwd;
  answer->turn_id = found.uuid;
  answer->ts = at;
  answer->spoken = prepared;
  answer->needs_input = voice::NeedsInput(prepared);

  registry::Session base;
  base.SessionID = sessionID;
  if (known) base = *known;
  protocol::Identity identity = ensureIdentity(base, project);
  // The update edits the registry's own record instead of writing the earlier copy back. A zero
  // pid, an already known transcript path and an empty cwd leave their fields as they were.
  registry::Session record = reg->Update(sessionID, [&](registry::Session& rec) {
    if (req.claude_pid != 0) rec.ClaudePID = req.claude_pid;
    if (rec.TranscriptPath.empty()) rec.TranscriptPath = req.transcript_path;
    if (!cwd.empty()) {
      rec.Cwd = cwd;
      rec.Project = project;
    }
    rec.Identity = identity;
    rec.LastAnswer = *answer;
    rec.LastSeen = base::Time::Now();
  });
  logf("answer from %s (%s), %d chars, needs_input=%v", record.Identity.name, project, prepared.size(),
       answer->needs_input);
  sendTurnEnd(sessionID, found.uuid);
  cardChanged();

  std::string label = record.Identity.name.empty() ? project : record.Identity.name;
  // Lifts the length floor below, but not the nested-session rule, which is tested first.
  bool matters = answer->needs_input || (record.Activity.last_test_failed && *record.Activity.last_test_failed);
  if (record.Nested && !cfg.SpeakNestedSessions.value_or(false)) {
    logf("answer from %s (%s, %s) not spoken: nested inside another session", label, project, sessionID.substr(0, 8));
    recordSummary(answer.get(), prepared);
    announceSession(record);
    return true;
  }
  int floor = cfg.MinSpokenChars;  // as configured; loading gives 12 when unset
  // Counted in characters, not bytes, so "Café" is 4. With a floor of 12, "All done." (9) is only
  // summarised unless it matters; exactly 12 passes.
  int chars = static_cast<int>(base::RuneCount(base::TrimSpace(prepared)));
  if (chars < floor && !matters) {
    logf("answer from %s (%s, %s) not spoken: %d chars is below the floor of %d", label, project,
         sessionID.substr(0, 8), chars, floor);
    recordSummary(answer.get(), prepared);
    announceSession(record);
    return true;
  }
  noteTurnEnded(record, *answer);
  if (!briefings) {
    speak(record, *answer, label, prepared);
    return true;
  }

  // The answer is taken (its sequence and the session's last answer are
  // recorded), so another capture of this transcript finds nothing to do:
  // the turn's read, up to 64 MiB, does not hold the lock.
  held.unlock();
  convo::TurnRead read = convo::ReadTurn(harnesses->ParserFor(req.transcript_path), req.transcript_path, kTurnReadBytes);
  if (read.found) {
    briefing job;
    job.session = record;
    job.answer = answer;
    job.label = label;
    job.turn = read.turn;
    // The transcript may have grown since the lock was released, so the job's answer is set to the
    // text captured above, not whatever the read found last.
    job.turn.Answer = found.text;
    job.spoken = prepared;
    if (briefings->submit(std::move(job))) return true;
    logf("briefing queue is full for %s", label);
  }
  // Reached when the turn could not be read or the queue was full. The answer is already marked as
  // taken, so it must be spoken or kept here; a later capture would refuse it.
  if (cfg.SpeakSignOffFallback.value_or(false)) {
    speak(record, *answer, label, prepared);
    return true;
  }
  keepWithoutBriefing(*this, record, *answer, label, prepared);
  announceSession(record);
  return true;
}

}  // namespace pellora::daemon
