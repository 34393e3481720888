// New transcript records: the running digest of each transcript, the live
// feed, and the session's registry record; and transcripts that were
// replaced and are read again from their start.
#include "base/path.h"
#include "base/strings.h"
#include "convo/digest.h"
#include "convo/entry.h"
#include "convo/feed.h"
#include "daemon/core/hub.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"
#include "daemon/turn/transcripts.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "naming/naming.h"

namespace pellora::daemon {

void Daemon::onEntries(const std::string& path, const std::vector<convo::Entry>& records) {
  const harness::Set& set = *harnesses;
  if (set.SubagentOf(path)) return;
  harness::Harness& owner = set.ForTranscript(path);

  // One batch of a transcript at a time: the tailer and the Antigravity
  // feed may both hand this path records, and the feed tracker and the
  // digest must see them in order.
  auto applying = transcripts->applyLock(path);
  std::lock_guard applyingLock(*applying);

  auto [digest, tracker, isNew] = transcripts->readersFor(path, owner.SessionIDFromTranscript(path));
  for (const auto& e : records) digest->Apply(e);
  noteQueueOperation(records);

  std::string sessionID = digest->SessionID();
  if (sessionID.empty()) sessionID = owner.SessionIDFromTranscript(path);
  noteCodexArrivals(sessionID, records);
  if (owner.Kind().String() == "antigravity") noteAgyArrivals(sessionID, records);

  for (const auto& e : records) {
    auto entries = tracker->Convert(e);
    if (isNew && !e.Timestamp.After(startedAt)) continue;
    for (const auto& entry : entries) hub->sendFeed(sessionID, protocol::CompactEntry(entry));
  }

  if (auto next = digest->ContinuedInAt(); !next.session_id.empty()) {
    sessionContinuedAt(sessionID, next.session_id, next.at);
  }

  std::string cwd = digest->Cwd();
  if (cwd.empty()) cwd = owner.CwdFromTranscript(path);
  std::string project = cwd.empty() ? "" : naming::ProjectOn(hostOfPath(path), cwd);
  protocol::Activity activity = digest->Activity();
  std::string branch = digest->GitBranch();
  base::Time lastEvent = digest->LastEventAt();
  base::Time movedAt = digest->ConversationAt();

  warm();
  registry::Session known;
  known.SessionID = sessionID;
  if (auto s = reg->Get(sessionID)) known = *s;
  protocol::Identity identity = ensureIdentity(known, project.empty() ? known.Project : project);
  std::string host = hostOfPath(path);
  std::string kind = owner.Kind().String();

  std::optional<protocol::Waiting> cleared;
  registry::Session updated = reg->Update(sessionID, [&](registry::Session& rec) {
    // A Codex request the app-server holds ends only when Codex resolves it.
    if (!rec.Waiting.kind.empty() && rec.Waiting.agent_id.empty() && movedAt.After(rec.Waiting.since) &&
        !(kind == "codex" && codexAppServerWait(rec.Waiting))) {
      cleared = rec.Waiting;
      rec.Waiting = {};
    }
    rec.TranscriptPath = path;
    if (rec.Harness.empty()) rec.Harness = kind;
    if (!host.empty()) rec.Host = host;
    if (!cwd.empty()) {
      rec.Cwd = cwd;
      rec.Project = project;
    }
    if (!branch.empty()) rec.GitBranch = branch;
    rec.Activity = activity;
    rec.Identity = identity;
    rec.LastSeen = lastEvent.IsZero() ? base::Time::Now() : lastEvent;
  });
  if (cleared) {
    logWaitingCleared(sessionID, *cleared, "transcript moved on");
  }
  announceSession(updated);
  cardChanged();
}

void Daemon::onRestart(const std::string& path) {
  transcripts->forget(path);
  logf("transcript replaced, re-reading from the start: %s", base::Base(path));
}

}  // namespace pellora::daemon
