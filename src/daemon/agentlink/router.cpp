// The reply router: one attachment per session id, its queue of pending
// deliveries, the deliveries handed out and not yet acknowledged, and the
// stall flags of the links.
#include <algorithm>

#include "base/format.h"
#include "daemon/agentlink/agentlink.h"

namespace pellora::daemon {

namespace {

// Replies and permission answers enter a session's pending queue and leave it one at a time
// through waitFor, which keeps those with a reply id in flight until ack names them. A new attach
// under the same id ends the old attachment and takes over both groups, so a reply handed out but
// not acknowledged is handed out again. Entry points take mu themselves, while find, end, reap and
// clearStalled expect the caller to hold it. An attachment counts as gone once live finds its last
// poll too old; it then gets no deliveries, and reap drops it with whatever it still held.
base::Duration wholeSeconds(base::Duration d) { return std::chrono::round<std::chrono::seconds>(d); }

}  // namespace

// Gives null for another host's attachment just as for an unknown session, so a forwarded poll,
// ack or detach cannot act on a session held elsewhere. The caller holds mu.
replyRouter::attachment replyRouter::find(const std::string& session_id, const std::string& host) {
  auto it = sessions.find(session_id);
  if (it == sessions.end() || it->second->host != host) return nullptr;
  return it->second;
}

// A poll may still be waiting on this attachment through its own shared pointer. The flag makes
// its wait condition true, and the notify wakes it now instead of at the end of its hold.
void replyRouter::end(attachedSession& a) {
  a.done = true;
  a.wake.notify_all();
}

bool replyRouter::attach(const protocol::Attach& rec) {
  std::lock_guard lock(mu);
  std::vector<protocol::Deliver> carried;
  if (auto it = sessions.find(rec.session_id); it != sessions.end()) {
    attachedSession& old = *it->second;
    // A named host may not take a session from a different holder, while an empty host skips this
    // check and takes over from anyone. The refusal comes before anything of the old attachment is
    // touched.
    if (!rec.Host.empty() && old.host != rec.Host) return false;
    // In-flight deliveries were handed out first, so they go ahead of the pending ones to keep the
    // order: with a, b, c in flight and d, e pending, the new queue is a, b, c, d, e.
    carried.assign(old.inFlight.begin(), old.inFlight.end());
    carried.insert(carried.end(), old.pending.begin(), old.pending.end());
    old.inFlight.clear();
    old.pending.clear();
    end(old);
  }
  auto a = std::make_shared<attachedSession>();
  base::Time at = now();
  a->sessionID = rec.session_id;
  a->cwd = rec.cwd;
  a->host = rec.Host;
  a->pid = rec.pid;
  a->claudePID = rec.claude_pid;
  a->attachedAt = at;
  a->lastPoll = at;
  // The queue grows to hold everything carried over: 12 in flight and 8 pending give a capacity of
  // 20. Deliver then refuses new replies until the queue falls below that.
  a->capacity = std::max(kMinPending, carried.size());
  for (auto& d : carried) {
    logf("requeued reply %s for %s", d.reply_id, shortID(rec.session_id));
    a->pending.push_back(std::move(d));
  }
  sessions[rec.session_id] = a;
  clearStalled(rec.session_id, a->claudePID);
  logf("session %s attached an MCP server (pid %d, claude %d, %s)", shortID(rec.session_id), a->pid, a->claudePID,
       a->cwd);
  return true;
}

pollResult replyRouter::waitFor(const base::Context& ctx, const std::string& session_id, const std::string& host) {
  attachment a;
  {
    std::lock_guard lock(mu);
    a = find(session_id, host);
    if (a) {
      // Stamped before the reap below, so a session that polls late but has not been reaped yet is
      // revived rather than dropped by its own poll.
      a->lastPoll = now();
      clearStalled(session_id, a->claudePID);
    }
    reap(now());
    // An empty result has attached false, which tells the server to attach again.
    if (!a) return {};
  }
  // The request's end wakes the wait, so no delivery goes to a poll whose
  // client has gone. Declared before the lock: its removal may wait for a
  // running callback, which takes the lock.
  base::ScopedOnDone onDone(ctx, [this, a] {
    // Taking the lock before notifying closes a gap: otherwise the request could end between the
    // wait's check of its condition and its sleep, and the wake-up would be missed until the hold
    // ran out.
    std::lock_guard woken(mu);
    a->wake.notify_all();
  });
  std::unique_lock lock(mu);
  a->wake.wait_for(lock, hold, [&] { return a->done || !a->pending.empty() || ctx.Done(); });
  // A replaced or ended attachment still answers attached, without a delivery, and the next poll
  // looks the session up afresh. For a request that has ended, the delivery stays at the front of
  // the queue.
  if (a->done || a->pending.empty() || ctx.Done()) return {.attached = true};
  // Taken and put in flight under one hold of the lock: an attach that
  // comes between cannot lose it.
  protocol::Deliver d = std::move(a->pending.front());
  a->pending.pop_front();
  // Without a reply id no ack could name the delivery, so it is handed out once and not tracked.
  if (!d.reply_id.empty()) {
    // A client that never acknowledges cannot grow this list without end. The dropped reply was
    // already handed out; it only loses its chance of being requeued by a later attach.
    if (a->inFlight.size() >= kMaxInFlight) {
      logf("session %s has %d unacknowledged replies; dropping the oldest (%s)", shortID(session_id),
           a->inFlight.size(), a->inFlight.front().reply_id);
      a->inFlight.pop_front();
    }
    a->inFlight.push_back(d);
  }
  return {.attached = true, .delivery = std::move(d)};
}

void replyRouter::ack(const std::string& session_id, const std::string& reply_id, const std::string& host) {
  std::lock_guard lock(mu);
  attachment a = find(session_id, host);
  if (!a) return;
  auto it = std::find_if(a->inFlight.begin(), a->inFlight.end(),
                         [&](const protocol::Deliver& d) { return d.reply_id == reply_id; });
  // An unknown or already acknowledged id changes nothing, so a repeated ack does no harm.
  if (it != a->inFlight.end()) a->inFlight.erase(it);
}

void replyRouter::detach(const std::string& session_id, const std::string& host) {
  std::lock_guard lock(mu);
  attachment a = find(session_id, host);
  if (!a) return;
  // Wakes a waiting poll before the attachment leaves the map. Unlike a re-attach, this carries
  // nothing over.
  end(*a);
  sessions.erase(session_id);
  logf("session %s detached", shortID(session_id));
}

// Success means queued, not received. The stall flag is checked first and needs no attachment, so
// a stalled session gets the advice to reconnect even while it is still in the map.
base::Status replyRouter::deliver(const std::string& session_id, const std::string& reply_id, const std::string& text,
                                  const std::vector<std::string>& images) {
  std::lock_guard lock(mu);
  if (stalled.contains(session_id)) {
    return base::Fail("that session's Pellora link stalled. Type /mcp in it to reconnect, or restart it");
  }
  auto it = sessions.find(session_id);
  if (it == sessions.end()) {
    return base::Fail(
        "no Pellora MCP server is attached to that session. It needs to be started with the channel flag; see the "
        "README");
  }
  attachedSession& a = *it->second;
  if (!live(a, now())) return base::Fail("that session's MCP server stopped responding; the session has probably ended");
  // Only pending deliveries count here; those in flight have their own bound in waitFor.
  if (a.pending.size() >= a.capacity) return base::Fail("that session's MCP server is not keeping up");
  protocol::Deliver d;
  d.reply_id = reply_id;
  d.text = text;
  d.images = images;
  a.pending.push_back(std::move(d));
  a.wake.notify_all();
  return {};
}

// Shares the queue with text replies, so both reach the server in the order they were queued. The
// stall flag is not consulted here.
base::Status replyRouter::deliverPermission(const std::string& server_id, const std::string& request_id,
                                            const std::string& behavior) {
  std::lock_guard lock(mu);
  auto it = sessions.find(server_id);
  if (it == sessions.end()) return base::Fail("no MCP server is attached for it");
  attachedSession& a = *it->second;
  if (!live(a, now())) return base::Fail("its MCP server stopped polling");
  if (a.pending.size() >= a.capacity) return base::Fail("its MCP server is not keeping up");
  protocol::Deliver d;
  // The prefixed id is the one the server must acknowledge, and the in-flight tracking is the same
  // as for a text reply.
  d.reply_id = std::string(protocol::kPermissionReplyPrefix) + request_id;
  d.permission = protocol::DeliverPermission{.request_id = request_id, .behavior = behavior};
  a.pending.push_back(std::move(d));
  a.wake.notify_all();
  return {};
}

// Returns how many attachments it removed. The caller holds mu.
int replyRouter::reap(base::Time at) {
  int removed = 0;
  for (auto it = sessions.begin(); it != sessions.end();) {
    attachedSession& a = *it->second;
    if (live(a, at)) {
      ++it;
      continue;
    }
    std::size_t lost = a.pending.size() + a.inFlight.size();
    base::Duration silence = wholeSeconds(at.Sub(a.lastPoll));
    if (lost > 0) {
      logf("session %s stopped polling %s ago; treating it as gone, LOSING %d %s the client %s already told had been "
           "delivered",
           shortID(a.sessionID), silence, lost, lost == 1 ? "reply" : "replies", lost == 1 ? "was" : "were");
    } else {
      logf("session %s stopped polling %s ago; treating it as gone", shortID(a.sessionID), silence);
    }
    // Comes before the erase, which may free the attachment that a refers to.
    end(a);
    it = sessions.erase(it);
    ++removed;
  }
  return removed;
}

int replyRouter::reapStale() {
  std::lock_guard lock(mu);
  return reap(now());
}

std::string replyRouter::mostRecentlyAttached() {
  std::lock_guard lock(mu);
  base::Time at = now();
  const attachedSession* best = nullptr;
  for (const auto& [id, a] : sessions) {
    // Goes by attach time, not by the last poll; on equal times the first one met stays.
    if (live(*a, at) && (!best || a->attachedAt.After(best->attachedAt))) best = a.get();
  }
  return best ? best->sessionID : "";
}

std::vector<std::string> replyRouter::attachedSessions() {
  std::lock_guard lock(mu);
  base::Time at = now();
  std::vector<std::string> out;
  for (const auto& [id, a] : sessions) {
    if (live(*a, at)) out.push_back(id);
  }
  return out;
}

std::string replyRouter::attachedForProcess(std::int64_t pid) {
  // Zero stands for an unknown process, and without this check it would match the attachments that
  // gave none.
  if (pid == 0) return "";
  std::lock_guard lock(mu);
  base::Time at = now();
  for (const auto& [id, a] : sessions) {
    if (a->claudePID == pid && live(*a, at)) return id;
  }
  return "";
}

void replyRouter::recordChannelOutcome(const std::string& session_id, bool arrived) {
  std::lock_guard lock(mu);
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return;
  attachedSession& a = *it->second;
  // One arrival settles the matter for this attachment: later misses are no longer counted. A
  // re-attach starts with a fresh record.
  if (arrived) {
    a.channelsWork = true;
    a.channelMisses = 0;
    a.lastMiss = base::Time();
  } else if (!a.channelsWork) {
    ++a.channelMisses;
    a.lastMiss = now();
  }
}

bool replyRouter::channelsKnownDead(const std::string& session_id) {
  std::lock_guard lock(mu);
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return false;
  const attachedSession& a = *it->second;
  // The verdict lapses ten minutes after the last miss so that the channel can be tried again. The
  // count is kept, so a single further miss brings the verdict back.
  return !a.channelsWork && a.channelMisses >= 2 && now().Sub(a.lastMiss) < std::chrono::seconds(600);
}

// Does not ask whether an attachment is live, so a silent one still counts until it is reaped.
// With no match the zero time comes back.
base::Time replyRouter::lastPollFor(const std::string& session_id, std::int64_t pid) {
  std::lock_guard lock(mu);
  base::Time latest;
  for (const auto& [id, a] : sessions) {
    if ((id == session_id || (pid != 0 && a->claudePID == pid)) && a->lastPoll.After(latest)) latest = a->lastPoll;
  }
  return latest;
}

bool replyRouter::setStalled(const std::string& session_id, std::int64_t pid, bool flag) {
  std::lock_guard lock(mu);
  bool was = stalled.contains(session_id);
  if (flag) {
    // Setting a flag again still updates the process id, though the method then returns false
    // because nothing changed.
    stalled[session_id] = pid;
  } else {
    stalled.erase(session_id);
  }
  return was != flag;
}

bool replyRouter::isStalled(const std::string& session_id) {
  std::lock_guard lock(mu);
  return stalled.contains(session_id);
}

// One process can have flags under several session ids, so a sign of life from it lifts them all.
// The caller holds mu.
void replyRouter::clearStalled(const std::string& session_id, std::int64_t pid) {
  for (auto it = stalled.begin(); it != stalled.end();) {
    if (it->first == session_id || (pid != 0 && it->second == pid)) {
      logf("pellora link for %s is polling again", shortID(it->first));
      it = stalled.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace pellora::daemon
