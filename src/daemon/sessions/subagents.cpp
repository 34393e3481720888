// The subagent watcher: every 2 s each live session's running subagents
// are stored on its record and announced when they change, and waits that
// a subagent raised end once its transcript moved on or turns out missing.
#include "daemon/sessions/subagents.h"

#include "base/strings.h"
#include "base/timer.h"
#include "daemon/daemon.h"
#include "harness/harness.h"
#include "harness/set.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kSubagentWatchEvery = base::seconds(2);
// How long a wait raised by a subagent without a transcript is left alone.
constexpr base::Duration kMissingTranscriptGrace = base::seconds(30);

}  // namespace

subagentWatch::subagentWatch(const harness::Set& set) : set(set) {
  for (const auto& h : set.All()) watches.emplace(h->Kind().String(), h->NewSubagentWatch());
}

subagentWatch::~subagentWatch() = default;

std::vector<protocol::Subagent> subagentWatch::running(const std::string& transcript, base::Time now) {
  if (transcript.empty()) return {};
  auto it = watches.find(set.ForTranscript(transcript).Kind().String());
  if (it == watches.end() || !it->second) return {};
  return it->second->Running(transcript, now);
}

bool sameSubagents(const std::vector<protocol::Subagent>& a, const std::vector<protocol::Subagent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].description != b[i].description || a[i].activity != b[i].activity) return false;
  }
  return true;
}

void Daemon::watchSubagents(const base::Context& ctx) {
  base::Ticker ticker(kSubagentWatchEvery);
  while (ticker.C().Receive(ctx)) {
    refreshSubagents(base::Time::Now());
    endSubagentWaits();
    refreshNames();
  }
}

bool Daemon::refreshSubagents(base::Time now) {
  bool changed = false;
  for (const registry::Session& s : liveSessions()) {
    if (!hostOf(s).empty()) continue;  // a satellite's session is its host's to watch
    std::vector<protocol::Subagent> list = subagents->running(s.TranscriptPath, now);
    if (sameSubagents(list, s.Subagents)) continue;
    const std::size_t count = list.size();
    registry::Session updated =
        reg->Update(s.SessionID, [&](registry::Session& rec) { rec.Subagents = std::move(list); });
    logf("subagents of %s (%s): %d running", s.SessionID.substr(0, 8), s.Project, count);
    announceSession(updated);
    changed = true;
  }
  if (changed) cardChanged();
  return changed;
}

void Daemon::endSubagentWaits() {
  const base::Time now = base::Time::Now();
  const harness::Set& set = *harnesses;
  for (const registry::Session& s : liveSessions()) {
    const protocol::Waiting& w = s.Waiting;
    if (w.kind.empty() || w.agent_id.empty() || s.TranscriptPath.empty()) continue;
    // Only the wait examined here may be ended: one answered or replaced
    // in the meantime is left alone.
    auto same = [agent = w.agent_id, since = w.since](const protocol::Waiting& now_) {
      return now_.agent_id == agent && now_.since == since;
    };
    if (auto last = set.SubagentLastAt(s.TranscriptPath, w.agent_id, w.since); last && last->After(w.since)) {
      clearWaiting(s.SessionID, "its subagent's transcript moved on", same);
      continue;
    }
    if (now.Sub(w.since) < kMissingTranscriptGrace) continue;
    if (w.question && !w.question->id.empty()) continue;
    if (set.SubagentTranscriptMissing(s.TranscriptPath, w.agent_id)) {
      clearWaiting(s.SessionID, "its subagent has no transcript", same);
    }
  }
}

}  // namespace pellora::daemon
