// The hello record, which sessions count as live, and how a registry
// session is shown to the apps.
#include <set>

#include "antigravity/lsapi/service.h"
#include "backlog/store.h"
#include "base/files.h"
#include "config/config.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/attendance/attendance.h"
#include "daemon/daemon.h"
#include "daemon/phone/card.h"
#include "voice/queue.h"

namespace pellora::daemon {

namespace {

// viewOf puts this in reply_limit, beside reply_by_queue, for a session whose harness is "codex"
// and whose AppServer is "private".
constexpr std::string_view kPrivateCodexLimit =
    "It runs its own Codex server, so replies only reach it as its next turn.";

}  // namespace

bool shown(const registry::Session& s) {
  if (!s.ContinuedIn.empty()) return false;
  // A nested session that has neither answered nor done anything is shown
  // only once its transcript has content.
  bool quiet = !s.LastAnswer && s.Activity.last_event_at.IsZero() && s.Activity.turn_ended_at.IsZero();
  if (s.Nested && quiet) {
    // A failed Stat counts as an empty transcript, so a quiet nested session whose file is missing
    // stays hidden.
    auto info = base::Stat(s.TranscriptPath);
    return info && info->size > 0;
  }
  return true;
}

// Joins two sources: sessions the registry finds alive, and sessions with an attached reply link
// even when the liveness test fails. `have` keeps an id found by both from appearing twice, and an
// attached id unknown to the registry is skipped.
std::vector<registry::Session> Daemon::liveSessions() {
  std::vector<registry::Session> live = reg->LiveBy([this](const registry::Session& s) { return sessionAlive(s); });
  std::set<std::string> have;
  for (const auto& s : live) have.insert(s.SessionID);
  for (const auto& id : replies->attachedSessions()) {
    if (have.count(id)) continue;
    if (auto s = reg->Get(id)) {
      have.insert(id);
      live.push_back(std::move(*s));
    }
  }
  // Runs after the join so that attached sessions pass the same filter as living ones.
  std::erase_if(live, [this](const registry::Session& s) { return !shown(s); });
  return live;
}

// The same two tests as liveSessions for a single session, but without shown(): a continued
// session can be listed here and still be absent from liveSessions.
bool Daemon::listed(const registry::Session& s) {
  if (sessionAlive(s)) return true;
  auto attached = replies->attachedSessions();
  return std::find(attached.begin(), attached.end(), s.SessionID) != attached.end();
}

std::vector<protocol::SessionView> Daemon::sessionViews() {
  std::vector<protocol::SessionView> views;
  for (const auto& s : liveSessions()) views.push_back(viewWithReply(s));
  return views;
}

// Works from the record and the current time alone, being static; viewWithReply adds what needs
// the daemon's state.
protocol::SessionView Daemon::viewOf(const registry::Session& s) {
  protocol::SessionView v;
  v.session_id = s.SessionID;
  v.project = s.Project;
  v.cwd = s.Cwd;
  v.identity = s.Identity;
  v.activity = s.Activity;
  v.last_answer = s.LastAnswer;
  v.first_seen = s.FirstSeen;
  v.last_seen = s.LastSeen;
  v.subagents = s.Subagents;
  v.harness = s.Harness.empty() ? "claude" : s.Harness;
  // An empty kind means no wait, and v.waiting is then left unset.
  if (!s.Waiting.kind.empty()) {
    v.waiting = s.Waiting;
    v.waiting_on_permission = s.Waiting.kind == "permission";
  }
  v.state = sessionCardState(s, base::Time::Now());
  if (s.Harness == "codex" && s.AppServer == "private") {
    v.reply_by_queue = true;
    v.reply_limit = kPrivateCodexLimit;
  }
  return v;
}

protocol::SessionView Daemon::viewWithReply(const registry::Session& s) {
  protocol::SessionView v = viewOf(s);
  if (auto m = muteOf(s)) v.muted = protocol::Mute{.until = m->Until, .everything = m->Everything, .since = m->Since};
  v.host = hostOf(s);
  v.unreachable = hostUnreachable(v.host);

  v.can_reply = false;
  // The process may hold its link under another session id, so that link is tried first. The
  // session's own link, checked next, overrides the result: with the first usable and its own
  // known dead, can_reply ends false.
  if (std::string other = replies->attachedForProcess(s.ClaudePID); !other.empty()) {
    v.can_reply = !replies->channelsKnownDead(other);
  }
  auto attached = replies->attachedSessions();
  if (std::find(attached.begin(), attached.end(), s.SessionID) != attached.end()) {
    v.can_reply = !replies->channelsKnownDead(s.SessionID);
  }
  // Judged from the link result alone, before the Codex and Antigravity steps below receive the
  // view; a session on a satellite host is never marked stalled here.
  v.reply_stalled = !v.can_reply && v.host.empty() && replies->isStalled(s.SessionID);

  std::string kind = kindOf(s);
  if (kind == "codex") codexReplyView(s, v);
  if (kind == "antigravity") agyReplyView(s, v);

  // A permission prompt that nobody holds any more is shown without the id
  // the app would answer it with.
  if (v.waiting && v.waiting->prompt && !v.waiting->prompt->request_id.empty()) {
    // `id` refers to the field cleared below, so every lookup must come before the clear. Only the
    // view's copy changes; the session record keeps its id.
    const std::string& id = v.waiting->prompt->request_id;
    bool held = prompts->get(id).has_value() || codexPromptLive(s.SessionID, id) || agyWaitingStep(s.SessionID, id);
    if (!held) {
      v.waiting->prompt->request_id.clear();
      v.waiting->prompt->answered.clear();
    }
  }
  return v;
}

// Holds everything, whoever is asking: handleWS empties sessions, backlog, hosts and learn for an
// app that may not see sessions, and sets the pairing state before sending.
protocol::Hello Daemon::helloFor() {
  protocol::Hello h;
  h.daemon_version = version;
  h.engine = queue->Engine();
  h.sessions = sessionViews();
  auto items = backlog->Items();
  h.backlog = protocol::RankBacklog(items);
  h.server_time = base::Time::Now();
  h.pellora = pelloraIdentity();
  h.hosts = hostStatuses();
  h.features = {"rollup_flow", "rollup_open_at", "conversation_mode"};
  h.learn = learnWire();
  h.conversation_mode = conversationModeValue();
  return h;
}

}  // namespace pellora::daemon
