// The flow pump and the speech hooks of flow lines: parts are queued one
// ahead of the listener, each made only when due and registered before its
// audio can be ready; audio of disowned lines is not sent; without
// flow-taking apps a line counts heard when its audio is ready, and with
// them a watchdog stands in for reports that never come.
#include <algorithm>

#include "base/format.h"
#include "base/taskgroup.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"

namespace pellora::daemon {

// The callback holds its own copy of the line, so it may run after the caller's flowLine is gone.
flowTag flowLine::tag(std::int64_t utter, std::int64_t firstWord) const {
  flowTag t;
  t.ref = protocol::FlowRef{f->id, wireInt(part), wireInt(gen)};
  t.registerLine = [line = *this, utter, firstWord](const std::string& uid) {
    line.d->flows->registerUtter(line, uid, utter, firstWord);
  };
  return t;
}

// Copies the line's lead and from into the utterance, so that partWord can still map its words
// after the pump has cleared f->resume.
void flowRegistry::registerUtter(const flowLine& line, const std::string& uid, std::int64_t utterIndex,
                                 std::int64_t firstWord) {
  auto u = std::make_shared<flowUtter>();
  u->f = line.f;
  u->uid = uid;
  u->part = line.part;
  u->utter = utterIndex;
  u->gen = line.gen;
  u->firstWord = firstWord;
  u->lead = line.lead;
  u->from = line.from;
  std::lock_guard lock(mu);
  utter[uid] = std::move(u);
}

// Queues due parts until it is one ahead of the listener: with frontier 0 it may queue part 1,
// then next is 2 and it returns until part 1 is heard. sendMu is held for the whole run, so
// concurrent pumps queue parts in order; mu is released around Make and the speaking.
void flowRegistry::pumpFlow(const flowRef& f) {
  std::lock_guard send(f->sendMu);
  for (;;) {
    std::unique_lock lock(mu);
    const auto count = static_cast<std::int64_t>(f->parts.size());
    if (cur != f || f->state != kFlowPlaying || f->next >= count || f->next > f->frontier + 1) return;
    const std::int64_t index = f->next;
    if (f->parts[index].HoldBefore && f->passHold != index + 1) return;
    // The gate is asked with mu held and not about part 0. When it holds, the pump returns without
    // claiming the part, and a later pumpFlow asks again.
    if (index > 0 && f->host) {
      if (auto* gate = As<flowGate>(*f->host); gate && gate->holdBefore(index, f->parts, f->gen)) return;
    }
    flowPart part = f->parts[index];
    const std::int64_t gen = f->gen;
    // Advanced before mu is released for Make, so the check afterwards can tell a jump from this
    // pump's own claim.
    ++f->next;

    if (part.Make) {
      lock.unlock();
      auto [text, scene] = part.Make();
      lock.lock();
      // A stop, jump, replan or move meanwhile throws the made text away.
      if (cur != f || f->gen != gen || f->next != index + 1 || static_cast<std::int64_t>(f->parts.size()) <= index ||
          f->parts[index].Kind != part.Kind || f->parts[index].Item != part.Item) {
        continue;
      }
      // Stored in the flow too, because marks and resumes count words in the part's Say.
      f->parts[index].Say = part.Say = std::move(text);
      f->parts[index].Scene = part.Scene = std::move(scene);
    }

    std::string say = part.Say;
    sceneDoc scene = part.Scene;
    std::int64_t lead = 0, from = 0;
    // A resume is used once, for the part it was made for. With a lead of 4 and a from of 12, word
    // 6 of this line is word 14 of the part.
    if (f->resume && f->resumeAt == index) {
      say = f->resume->Say;
      scene = f->resume->Scene;
      lead = f->resume->Lead;
      from = f->resume->From;
      f->resume.reset();
    }
    const auto parts = static_cast<std::int64_t>(f->parts.size());
    lock.unlock();

    d.logf("flow: %s queues part %d (%s, stop %d) in generation %d", f->id, index, part.Kind, part.Stop, gen);
    flowLine line{&d, f, index, gen, lead, from, index == parts - 1};
    std::vector<std::string> ids;
    if (part.Speak) {
      ids = part.Speak(say, scene, line);
    } else {
      ids = d.speakSceneLineIn(say, scene, f->host ? f->host->plugin() : "", nullptr, &line);
    }
    if (!ids.empty()) continue;

    // Nothing to say: the part counts as passed.
    bool ends = false;
    {
      std::lock_guard again(mu);
      // With nothing queued, no report will move the frontier, so it is moved here and the loop
      // can go on to the next part.
      f->frontier = std::max(f->frontier, index);
      ends = index == parts - 1 && f->planned && f->gen == gen && cur == f && f->state == kFlowPlaying;
    }
    if (ends) {
      (void)d.background->Go([this, f] { endFlow(f, kFlowDone, "its last part had nothing to say"); });
      return;
    }
  }
}

// A line is disowned when its flow was replaced or stopped, its generation has passed, or it was
// itself cancelled. A pause alone does not disown it, since stopFlowAt keeps the generation then.
bool flowRegistry::staleLocked(const flowUtter& u) {
  return u.f != cur || u.f->gen != u.gen || u.f->state == kFlowStopped || u.cancelled;
}

bool flowRegistry::flowStale(const std::string& uid) {
  std::lock_guard lock(mu);
  auto it = utter.find(uid);
  return it != utter.end() && staleLocked(*it->second);
}

// Returns true when the audio must not be sent; an id that belongs to no flow gives false and goes
// out as usual.
bool flowRegistry::flowAudio(const std::string& uid, const std::vector<protocol::WordTiming>& words,
                             base::Duration length) {
  std::shared_ptr<flowUtter> u;
  bool watch = false, pump = false;
  {
    std::unique_lock lock(mu);
    auto it = utter.find(uid);
    if (it == utter.end()) return false;
    u = it->second;
    const flow& f = *u->f;
    if (staleLocked(*u)) {
      const std::int64_t now = f.gen;
      const std::string state = f.state;
      const bool cancelled = u->cancelled;
      lock.unlock();
      d.logf("flow: %s: %s is from generation %d, now %d (%s, cancelled %v), not sent", f.id, uid, u->gen, now, state,
             cancelled);
      return true;
    }
    u->words = words;
    u->sent = base::Time::Now();
    watch = d.hub->flowClients() > 0;
    if (!watch && u->part >= 0) {
      u->f->heardBy = "sent";
      flowHeardLocked(*u->f, u, 0);
      pump = true;
    }
  }
  if (watch) armWatchdog(u, length + grace);
  if (pump) (void)d.background->Go([this, f = u->f] { pumpFlow(f); });
  broadcastFlowIfChanged(u->f);
  return false;
}

void flowRegistry::armWatchdog(const std::shared_ptr<flowUtter>& u, base::Duration delay) {
  armTimer(delay, [this, u] { flowUnreported(u); });
}

void flowRegistry::pumpFlowAfter(const flowRef& f, base::Duration delay) {
  armTimer(delay, [this, f] { pumpFlow(f); });
}

// timerMu stays held until the timer is stored, so a callback that fires at once waits and still
// finds its entry. That entry is the callback's permit to run: if stopTimers clears it first, fn
// is not called.
void flowRegistry::armTimer(base::Duration delay, std::function<void()> fn) {
  std::lock_guard lock(timerMu);
  if (timersStopped) return;
  const std::uint64_t n = ++armed;
  timers[n] = base::AfterFunc(delay, [this, fn = std::move(fn), n] {
    {
      std::lock_guard l(timerMu);
      // Stopped at shut-down after it fired: it no longer runs.
      if (timers.erase(n) == 0 || timersStopped) return;
      ++running;
    }
    // Run without timerMu, since a watchdog may arm another timer from here.
    fn();
    // Notified under the lock: once stopTimers sees none running, the
    // registry may go, and this task touches it no more.
    std::lock_guard l(timerMu);
    --running;
    timersEnded.notify_all();
  });
}

// Returns once no callback is running or `bound` has passed, whichever comes first; from then on
// armTimer does nothing.
void flowRegistry::stopTimers(base::Duration bound) {
  std::unique_lock lock(timerMu);
  timersStopped = true;
  for (auto& [n, t] : timers) (void)t.Stop();
  timers.clear();
  (void)timersEnded.wait_for(lock, bound, [this] { return running == 0; });
}

// Puts an unreported utterance through both playing and finished in one step, after which the flow
// ends, holds before the next part or pumps on.
void flowRegistry::flowUnreported(const std::shared_ptr<flowUtter>& u) {
  const flowRef f = u->f;
  bool ends = false, holds = false;
  {
    std::unique_lock lock(mu);
    if (u->reported || u->cancelled || cur != f || f->gen != u->gen || f->state != kFlowPlaying) return;
    // Reports for the flow's other lines postpone it.
    if (base::SteadyNow() - f->reportedAt < grace) {
      lock.unlock();
      armWatchdog(u, grace);
      return;
    }
    f->heardBy = "sent";
    flowHeardLocked(*f, u, 0);
    u->finished = true;
    ends = f->planned && u->part >= 0 && u->part == static_cast<std::int64_t>(f->parts.size()) - 1 &&
           lastOfPartLocked(*u);
    if (!ends) holds = holdAfterLocked(*f, *u);
  }
  d.logf("flow: %s: %s was never reported played; counting it heard", f->id, u->uid);
  if (ends) {
    endFlow(f, kFlowDone, "said to the end (unreported)");
  } else if (holds) {
    broadcastFlow(f);
  } else {
    pumpFlow(f);
  }
}

// Where no app reports playback, marks the line finished, then ends the flow after its last part
// or holds it before a part that needs the user.
void flowRegistry::flowFinished(const std::string& uid) {
  flowRef f;
  bool ends = false, holds = false;
  {
    std::lock_guard lock(mu);
    auto it = utter.find(uid);
    if (it == utter.end() || it->second->reported) return;
    // Apps that take flows report playback themselves.
    if (d.hub->flowClients() > 0) return;
    const std::shared_ptr<flowUtter>& u = it->second;
    f = u->f;
    u->finished = true;
    if (f->atUtter.lock() == u) f->speaking = false;
    const bool current = cur == f;
    ends = f->planned && u->part >= 0 && u->part == static_cast<std::int64_t>(f->parts.size()) - 1 &&
           lastOfPartLocked(*u) && current && f->gen == u->gen && f->state == kFlowPlaying;
    // holdAfterLocked compares state and generation itself but not cur, so that is checked here.
    if (!ends && current) holds = holdAfterLocked(*f, *u);
  }
  if (ends) {
    endFlow(f, kFlowDone, "said to the end");
  } else if (holds) {
    broadcastFlow(f);
  }
}

}  // namespace pellora::daemon
