// Speaking a briefing: where it goes (nowhere, a mute, a live call, live to
// the attending apps, or the backlog), and the say and notification routes.
#include <algorithm>
#include <map>
#include <set>

#include "backlog/store.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "daemon/panes/peermessage.h"
#include "daemon/speech/speech.h"
#include "daemon/turn/turn.h"
#include "harness/harness.h"
#include "json/record.h"
#include "net/server.h"
#include "protocol/hook.h"
#include "protocol/scene.h"
#include "voice/queue.h"
#include "voice/speech_text.h"

namespace pellora::daemon {

// Routes a finished turn's briefing and remembers what the user last heard about. A briefing
// passes through speak's checks in order, and the first taker ends the trip; what is left goes to
// speakUnmuted, which either keeps it in the backlog or queues it as live speech under a fresh id.
// Live briefings replace lastSpoken, which candidates() reads to put the sessions just spoken of
// ahead of the others. The mutex mu guards lastSpoken, pending and the utterance counter. The two
// HTTP handlers queue arbitrary text and record permission waits.
void Daemon::rememberSpoken(const std::string& kind, std::vector<coveredSession> covered) {
  // An empty list leaves the previous context in place, so an announcement that covered nothing
  // cannot wipe what the user last heard.
  if (covered.empty()) return;
  auto context = std::make_shared<spokenContext>();
  context->Kind = kind;
  context->At = base::Time::Now();
  context->Covered = std::move(covered);
  std::lock_guard lock(mu);
  lastSpoken = std::move(context);
}

// Hands out a copy taken under mu, so callers can go through the covered sessions without holding
// the lock while another thread replaces the context.
std::optional<Daemon::spokenContext> Daemon::spokenAbout() {
  std::lock_guard lock(mu);
  if (!lastSpoken) return std::nullopt;
  return *lastSpoken;
}

// Keeps the order of the items, so a digest's sessions stay in the order the backlog stores them.
std::vector<Daemon::coveredSession> Daemon::coveredFrom(const std::vector<protocol::BacklogItem>& items) {
  std::vector<coveredSession> covered;
  covered.reserve(items.size());
  for (const auto& item : items) {
    covered.push_back(coveredSession{item.session_id, item.turn_id, item.identity.name, item.project, item.cwd,
                                     item.text, item.needs_input});
  }
  return covered;
}

// Derives the context from the backlog when none is remembered. At stays unset, which tells a
// rebuilt context from one recorded by rememberSpoken.
void Daemon::rebuildSpokenContext() {
  if (!backlog) return;
  std::vector<protocol::BacklogItem> items = backlog->Items();
  if (items.empty()) return;
  // A spoken digest covered what it folded in; otherwise the newest
  // briefing is the one the user heard of last.
  std::vector<protocol::BacklogItem> digested, newest;
  for (const auto& item : items) {
    if (item.digested) {
      digested.push_back(item);
    } else if (newest.empty() || item.ts.After(newest[0].ts)) {
      // Holds at most one item. With briefings aged 30, 10 and 20 seconds, the first is taken, the
      // second replaces it and the third is older, so the 10-second one remains. On equal times
      // the earlier item in the list stays.
      newest = {item};
    }
  }
  auto context = std::make_shared<spokenContext>();
  context->Kind = digested.empty() ? "briefing" : "digest";
  context->Covered = coveredFrom(digested.empty() ? newest : digested);
  std::lock_guard lock(mu);
  // Checked under the lock at the last moment, because a briefing may have been spoken while the
  // backlog was being read, and that fresher context must win.
  if (!lastSpoken) lastSpoken = std::move(context);
}

// Lists the sessions a reply could be meant for: first those of the spoken context in their order,
// then the other recent ones.
std::vector<Daemon::candidate> Daemon::candidates() {
  std::optional<spokenContext> ctx = spokenAbout();
  std::vector<registry::Session> live = reg->LiveBy([this](const registry::Session& s) { return sessionAlive(s); });
  std::set<std::string> liveIDs;
  for (const auto& s : live) liveIDs.insert(s.SessionID);
  std::map<std::string, registry::Session> recent;
  for (auto& s : reg->Live(base::hours(24))) recent[s.SessionID] = std::move(s);
  // Live sessions are laid over the 24-hour list, so one that is alive but was last seen earlier
  // than that is still offered.
  for (const auto& s : live) recent[s.SessionID] = s;

  std::vector<candidate> out;
  std::set<std::string> taken;
  if (ctx) {
    for (const auto& c : ctx->Covered) {
      // The set drops repeats, so a session with two items in a digest appears once, with its
      // first item's text. It also keeps the session out of the second group below.
      if (c.SessionID.empty() || !taken.insert(c.SessionID).second) continue;
      candidate one{c, true, base::Time(), liveIDs.count(c.SessionID) > 0};
      if (auto it = recent.find(c.SessionID); it != recent.end()) one.LastSeen = it->second.LastSeen;
      out.push_back(std::move(one));
    }
  }
  std::vector<candidate> others;
  for (const auto& [id, s] : recent) {
    // Only sessions with an agent process on record can be aimed at.
    if (taken.count(id) || s.ClaudePID == 0 || s.Nested) continue;
    coveredSession c{id, "", s.Identity.name, s.Project, s.Cwd, "", false};
    if (s.LastAnswer) {
      c.TurnID = s.LastAnswer->turn_id;
      c.Text = s.LastAnswer->spoken;
      c.NeedsInput = s.LastAnswer->needs_input;
    }
    others.push_back(candidate{c, false, s.LastSeen, liveIDs.count(id) > 0});
  }
  std::sort(others.begin(), others.end(), [](const candidate& a, const candidate& b) {
    if (a.Live != b.Live) return a.Live;
    return a.LastSeen.After(b.LastSeen);
  });
  // The cap comes after the sort, so it cuts dead and long-unseen sessions first. It does not
  // count the covered ones: 3 covered and 25 others give 23 candidates.
  if (others.size() > 20) others.resize(20);
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

// The full road for a briefing. The summary is recorded before any check, so the turn has one even
// when its briefing is never spoken.
void Daemon::speak(const registry::Session& s, const protocol::Answer& answer, const std::string& label,
                   const std::string& text) {
  recordSummary(&answer, text);
  if (seenAtEnd(s, answer)) return;
  if (muteTakes(s, answer, label, text)) return;
  if (liveCallTakes(s, answer, label, text)) return;
  speakUnmuted(s, answer, label, text);
}

// A shorter road than speak: it records no summary and skips the seen-at-end and live-call checks,
// but a mute still applies.
void Daemon::speakNow(const registry::Session& s, const protocol::Answer& answer, const std::string& label,
                      const std::string& text) {
  if (muteTakes(s, answer, label, text)) return;
  speakUnmuted(s, answer, label, text);
}

// Decides between backlog and live speech once no mute or call has taken the briefing.
// Conversation mode outranks attendance, and an unset mode counts as off.
void Daemon::speakUnmuted(const registry::Session& s, const protocol::Answer& answer, const std::string& label,
                          const std::string& text) {
  const std::string& name = label.empty() ? answer.project : label;
  if (auto mode = conversationModeValue(); mode && *mode) {
    logf("briefing from %s: kept, conversation mode (nothing plays by itself)", name);
    retainBacklogFor(s, answer, text, "conversation mode");
    return;
  }
  auto [keep, reason] = retainDecision();
  // A playing rollup turns a live briefing into a kept one, so the two do not compete. If the
  // briefing was to be kept anyway, retainDecision's reason stays in the log.
  bool rollupPlaying = openRollup() != nullptr;
  if (!keep && rollupPlaying) {
    keep = true;
    reason = "a rollup is playing, so it joins it";
  }
  if (keep) {
    logf("briefing from %s: retaining, %s", name, reason);
    retainBacklogFor(s, answer, text, rollupPlaying ? "joined a rollup that was playing" : "nobody attending");
    return;
  }
  logf("briefing from %s: live, %s", name, reason);
  rememberSpoken("briefing", {coveredSession{answer.session_id, answer.turn_id, s.Identity.name, answer.project,
                                             answer.cwd, text, answer.needs_input}});

  protocol::Speaking record;
  record.session_id = answer.session_id;
  record.turn_id = answer.turn_id;
  record.identity = s.Identity;
  record.project = answer.project;
  // The pending record carries the turn's own sign-off, while the queue item and the live record
  // carry the briefing text.
  record.text = answer.spoken;
  record.needs_input = answer.needs_input;
  record.ts = answer.ts;
  std::string id;
  {
    std::lock_guard lock(mu);
    // The counter and the map change under one lock, so two briefings at once cannot share an id;
    // the first is "u1".
    id = base::Sprintf("u%d", ++utterances);
    pending[id] = std::move(record);
  }
  // Pending, score and live records all exist before the item is queued, so whatever the queue
  // sets off can already find the id.
  scoreBriefingMade(id, answer.session_id);
  trackLive(id, s, answer, text);

  voice::Item item;
  item.ID = id;
  item.Text = daemon::announced(label, text);
  item.Voice = s.Identity.voice;
  item.Label = label;
  item.Priority = answer.needs_input;
  if (auto st = queue->Enqueue(std::move(item)); !st) {
    {
      std::lock_guard lock(mu);
      pending.erase(id);
    }
    // A queue that refuses (it stops at shut-down) must not lose the
    // briefing: it waits in the backlog instead.
    logf("queueing speech: %v", st.error());
    retainLive(id, "its speech could not be queued", {}, "");
  }
}

// Queues text given by the caller. The item gets no id and no pending record, and a refused one is
// reported with a 503 rather than kept in the backlog.
void Daemon::handleSay(net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = json::DecodeFirst<protocol::SayRequest>(r.body);
  if (!req) {
    net::HttpError(w, "bad request", 400);
    return;
  }
  if (base::TrimSpace(req->text).empty()) {
    net::HttpError(w, "text is required", 400);
    return;
  }
  std::string voice = req->voice;
  // The voice is settled here because the reply names the one used, including the default.
  if (voice.empty()) voice = voices->first();
  voice::Item item;
  item.Text = voice::Prepare(req->text);
  item.Voice = voice;
  item.Label = "say";
  if (auto st = queue->Enqueue(std::move(item)); !st) {
    net::HttpError(w, st.error().Message(), 503);
    return;
  }
  json::Value body = json::Value::object();
  body["queued"] = true;
  body["voice"] = voice;
  writeJSON(w, json::Marshal(body));
}

// Records that a session stands at a permission prompt. The 200 is written before the body is
// parsed, so the sender gets the same empty answer whether the notice is used or ignored.
void Daemon::handleNotification(net::ResponseWriter& w, net::ServerRequest& r) {
  w.WriteHeader(200);
  auto req = json::DecodeFirst<protocol::NotificationRequest>(r.body);
  if (!req || req->session_id.empty() || req->kind != "permission_prompt") return;
  std::string shortID = req->session_id.substr(0, 8);
  if (std::string host = requestHost(r); !hostMayAct(*this, host, req->session_id)) {
    logf("notification for %s from %s, a session that runs elsewhere; ignoring", shortID, host);
    return;
  }
  // Ends here for an unknown session, since a registry update would create a record for it.
  if (!reg->Get(req->session_id)) {
    logf("permission prompt for unknown session %s, ignoring", shortID);
    return;
  }
  // A held message from another session arrives as the same kind of notice, so it is told apart by
  // its text and set as a peer wait instead of a permission wait.
  if (isPeerMessageNotice(req->message)) {
    logf("notification: session %s is holding a message from another session: %s", shortID, req->message);
    setPeerWaiting(req->session_id, req->claude_pid);
    return;
  }
  logf("notification: session %s is at a permission prompt: %s", shortID, req->message);
  // A wait already there (a question's) is kept.
  if (auto s = reg->Get(req->session_id); s && s->Waiting.kind.empty())
    setWaiting(req->session_id, "", base::Time(), req->claude_pid, "Notification", "", json::Value());
}

}  // namespace pellora::daemon
