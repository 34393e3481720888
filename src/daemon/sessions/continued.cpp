// Continued sessions: a session that goes on under a new id hands its
// place (name, voice, colour, shape, ordinal, the user's name for it) to
// its successor and is hidden from then on; at start the live sessions'
// transcripts are checked for continuations missed while the daemon was
// down.
#include "base/path.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/sessions/subagents.h"
#include "harness/harness.h"
#include "harness/set.h"

namespace pellora::daemon {

namespace {

// The links followed when checking a successor's own chain.
constexpr int kChainLinks = 8;

}  // namespace

bool plainSessionID(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

void Daemon::sessionContinuedAt(const std::string& session_id, const std::string& successor, base::Time at) {
  if (session_id.empty() || successor.empty() || session_id == successor) return;
  // The successor's id comes from a transcript and becomes a file name.
  if (!plainSessionID(successor)) return;
  auto was = reg->Get(session_id);
  if (!was) return;
  if (was->ContinuedIn == successor) return;
  if (!was->ResumedAt.IsZero() && !at.IsZero() && at.Before(was->ResumedAt)) return;
  // A successor whose own chain leads back here would hide both for good.
  std::string next = successor;
  for (int link = 0; link < kChainLinks; ++link) {
    auto s = reg->Get(next);
    if (!s || s->ContinuedIn.empty()) break;
    if (s->ContinuedIn == session_id) return;
    next = s->ContinuedIn;
  }

  reg->Update(session_id, [&](registry::Session& rec) { rec.ContinuedIn = successor; });
  const registry::Session& from = *was;
  reg->Update(successor, [&](registry::Session& rec) {
    if (rec.Cwd.empty()) {
      rec.Cwd = from.Cwd;
      rec.Project = from.Project;
    }
    if (rec.TranscriptPath.empty() && !from.TranscriptPath.empty()) {
      rec.TranscriptPath = base::Join(base::Dir(from.TranscriptPath), successor + ".jsonl");
    }
    if (rec.Host.empty()) rec.Host = from.Host;
    rec.Identity = from.Identity;
    rec.Ordinal = from.Ordinal;
    rec.CustomName = from.CustomName;
    rec.Nested = false;
    if (rec.ClaudePID == 0 && from.ClaudePID != 0) rec.ClaudePID = from.ClaudePID;
    rec.LastSeen = base::Time::Now();
  });
  const std::string name = !from.Identity.name.empty() ? from.Identity.name : nameKey(from.Project, from.SessionID);
  logf("session %s continued in %s, which takes its place as %q", session_id.substr(0, 8), successor.substr(0, 8),
       name);
  announceDepartures();
  refreshNames();
  if (auto s = reg->Get(successor)) announceSession(*s);
  cardChanged();
}

void Daemon::scanContinued() {
  const harness::Set& set = *harnesses;
  for (const registry::Session& s : reg->LiveBy([this](const registry::Session& rec) { return sessionAlive(rec); })) {
    if (!s.ContinuedIn.empty() || s.TranscriptPath.empty()) continue;
    harness::Continuation next = set.ForTranscript(s.TranscriptPath).ContinuedInAt(s.TranscriptPath);
    if (!next.SessionID.empty()) sessionContinuedAt(s.SessionID, next.SessionID, next.At);
  }
}

}  // namespace pellora::daemon
