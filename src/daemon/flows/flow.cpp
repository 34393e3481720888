// The flow lifecycle: opening a flow (which stops the one before), the
// current flow, adding parts, groups, the plan made complete, ending, and
// taking disowned lines back out of the speech queue.
#include "daemon/flows/flow.h"

#include <algorithm>

#include "base/format.h"
#include "base/taskgroup.h"
#include "daemon/daemon.h"
#include "voice/queue.h"

namespace pellora::daemon {

// Carries a flow from opening through added parts and a completed plan to its end. Each step
// changes the flow in a short block under the flow lock and only then pumps, broadcasts or ends
// it, because those calls take the same lock themselves. Stopping works through the generation:
// raising it disowns the lines already registered, and dropQueuedFlow then finds them by the
// mismatch. A new flow becomes current before the previous one is stopped.
flowRef flowRegistry::startFlow(const std::string& kind, const std::string& title, std::shared_ptr<flowHost> host) {
  auto f = std::make_shared<flow>();
  f->kind = kind;
  f->title = title;
  f->host = std::move(host);
  f->started = base::Time::Now();
  flowRef prev;
  {
    std::lock_guard lock(mu);
    ++seq;
    // The count is shared by all kinds: "walk-3" is followed by "rollup-4".
    f->id = base::Sprintf("%s-%d", kind, seq);
    prev = cur;
    cur = f;
    // The previous flow's lines stay known, so that its queued lines can be
    // taken back and its late audio recognised as stale.
    std::erase_if(utter, [&](const auto& entry) { return entry.second->f != prev; });
  }
  // Does nothing when the previous flow had already ended, so its end is not announced twice.
  if (prev) endFlow(prev, kFlowStopped, "a new one started");
  d.logf("flow: %s opened (%s)", f->id, f->title);
  broadcastFlow(f);
  return f;
}

flowRef flowRegistry::currentFlow() {
  std::lock_guard lock(mu);
  if (!cur || cur->ended()) return nullptr;
  return cur;
}

void flowRegistry::addFlowPart(const flowRef& f, flowPart p) {
  {
    std::lock_guard lock(mu);
    f->parts.push_back(std::move(p));
    // Only a planning flow starts playing here; a paused or held one keeps its state when parts
    // arrive.
    if (f->state == kFlowPlanning) f->state = kFlowPlaying;
  }
  pumpFlow(f);
}

void flowRegistry::setFlowGroups(const flowRef& f, std::vector<protocol::FlowGroup> groups) {
  {
    std::lock_guard lock(mu);
    f->groups = std::move(groups);
  }
  broadcastFlow(f);
}

void flowRegistry::flowPlanned(const flowRef& f) {
  bool said = false;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu);
    f->planned = true;
    // Covers a hold before the very first part, while `next` is still 0. `passHold` is one more
    // than the part passed, so 1 means that this hold was already carried on from.
    if (f->state == kFlowPlaying && f->next == 0 && !f->parts.empty() && f->parts[0].HoldBefore && f->passHold != 1) {
      protocol::FlowMark start = markLocked(*f, 0, 0);
      f->state = kFlowHeld;
      f->bookmark = start;
      f->at = start;
    }
    count = f->parts.size();
    if (f->state == kFlowPlaying && count > 0) {
      const auto last = static_cast<std::int64_t>(count) - 1;
      said = std::any_of(utter.begin(), utter.end(), [&](const auto& entry) {
        const flowUtter& u = *entry.second;
        return u.f == f && u.gen == f->gen && u.finished && u.part == last && lastOfPartLocked(u);
      });
    }
  }
  if (count == 0) {
    endFlow(f, kFlowDone, "nothing to say");
  } else if (said) {
    endFlow(f, kFlowDone, "said to the end");
  } else {
    broadcastFlow(f);
  }
}

void flowRegistry::endFlow(const flowRef& f, const std::string& state, const std::string& why) {
  {
    std::lock_guard lock(mu);
    // The first ending wins: a later call neither changes the state nor tells the host again.
    if (f->ended()) return;
    f->state = state;
    // Only a stop disowns lines; a flow that is done keeps its generation, so its lines still
    // match.
    if (state == kFlowStopped) ++f->gen;
    f->speaking = false;
    f->bookmark.reset();
  }
  // Must follow the raised generation, which is what the removal test looks at.
  if (state == kFlowStopped) dropQueuedFlow(f);
  d.logf("flow: %s %s: %s", f->id, state, why);
  broadcastFlow(f);
  if (f->host && As<flowEnding>(*f->host)) {
    (void)d.background->Go([host = f->host, state] { As<flowEnding>(*host)->flowEnded(state); });
  }
}

void flowRegistry::dropQueuedFlow(const flowRef& f) {
  // The queue's lock is held while the test runs, and the flow lock is
  // taken inside it: the queue's lock comes first.
  std::vector<voice::Item> removed = d.queue->Remove([&](const voice::Item& item) {
    std::lock_guard lock(mu);
    // Ids the registry does not know, or that belong to another flow, stay queued. After a stop
    // that raised the generation from 2 to 3, a line registered in 2 is removed.
    auto it = utter.find(item.ID);
    if (it == utter.end() || it->second->f != f) return false;
    return it->second->gen != f->gen || it->second->cancelled;
  });
  for (const voice::Item& item : removed) {
    d.dropScene(item.ID);
    // Taken only after Remove has returned, since the flow lock used by its test must not be held
    // together with Daemon::mu.
    std::lock_guard lock(d.mu);
    d.pending.erase(item.ID);
    d.rollupsOnly.erase(item.ID);
  }
  if (!removed.empty()) d.logf("flow: %s: %d queued lines taken back", f->id, removed.size());
}

bool flowRegistry::lastOfPartLocked(const flowUtter& u) {
  return std::none_of(utter.begin(), utter.end(), [&](const auto& entry) {
    const flowUtter& o = *entry.second;
    return o.f == u.f && o.gen == u.gen && o.part == u.part && o.utter > u.utter;
  });
}

// --- the daemon's hooks

bool Daemon::flowStale(const std::string& id) { return flows->flowStale(id); }

bool Daemon::flowAudio(const std::string& id, const std::vector<protocol::WordTiming>& words, base::Duration length) {
  return flows->flowAudio(id, words, length);
}

void Daemon::flowFinished(const std::string& id) { flows->flowFinished(id); }

void Daemon::handlePlayback(const clientRef& client, const protocol::Playback& p) { flows->handlePlayback(client, p); }

void Daemon::handleFlowState(net::ResponseWriter& w, net::ServerRequest& r) { flows->handleFlowState(w, r); }

}  // namespace pellora::daemon
