// The phone's reports of what it heard of a live walk's lines: the last
// place heard, the bookmark of a stop cut into, the lifted unsaid-stop
// guard, and the nudge that carries a silent user on after a stop heard to
// its end.
#include "base/format.h"
#include "base/taskgroup.h"
#include "daemon/daemon.h"
#include "daemon/walk/livewalk.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kNudgeAfter = std::chrono::seconds(4);

void liveWalkNudge(Daemon& d, const std::string& conv, const std::shared_ptr<liveWalk>& w, int stop,
                   base::Time heardAt) {
  if (d.runningContext().WaitFor(kNudgeAfter)) return;  // shut down meanwhile
  bool nudge = false;
  {
    std::lock_guard lock(w->mu);
    const int last = w->stops.empty() ? 0 : w->stops.rbegin()->first;
    nudge = w->cur == stop && !w->stopped && !w->slow && !w->bookmark && w->moved.Before(heardAt) &&
            (!w->planned || stop < last);
  }
  if (w->host != nullptr) {
    if (walkHostAwaitsAnswer(*w->host)) nudge = false;  // a draft's read-back waits for his answer
  }
  if (!nudge || liveWalkFor(d, conv) != w) return;
  d.logf("voice-openai: %s walkthrough %s: stop %d heard out and nothing moved on; reminding her", walkOrDash(conv),
         w->id, stop);
  liveWalkNoteTTL(d, *w,
                  base::Sprintf("[Note from Pellora's daemon, not Tavi speaking.] You finished stop %d of the "
                                "walkthrough and Tavi has not said anything. Carry on with the tour: call walk_next "
                                "now, with no words before it.",
                                stop),
                  "next", 4);
}

}  // namespace

void liveWalkHeard(Daemon& d, const std::string& conv, const std::string& sceneID, int word, int of,
                   bool interrupted, bool began) {
  std::shared_ptr<liveWalk> w = liveWalkFor(d, conv);
  if (w == nullptr) return;
  std::lock_guard lock(w->mu);
  auto it = w->scenes.find(sceneID);
  if (it == w->scenes.end()) return;
  const liveWalkScene scene = it->second;
  if (sceneID == w->unsaid || interrupted) w->unsaid.clear();
  if (began) {
    d.logf("voice-openai: %s walkthrough %s: her words match stop %d's line (scene %s)", walkOrDash(conv), w->id,
           scene.stop, sceneID);
    return;
  }
  const liveWalkPlace place{scene.stop, interrupted ? word : -1, of, base::Time::Now()};
  if (scene.detour) return;
  w->lastHeard = place;
  if (interrupted) {
    w->bookmark = place;
    w->cur = scene.stop;
  } else {
    if (w->cur == scene.stop && !w->stopped && !w->slow) {
      (void)d.background->Go([&d, conv, w, stop = scene.stop, at = place.at] { liveWalkNudge(d, conv, w, stop, at); });
    }
    if (w->bookmark && w->bookmark->stop == scene.stop) w->bookmark.reset();
  }
  d.logf("voice-openai: %s walkthrough %s: stop %d heard to word %d of %d (interrupted %v)", walkOrDash(conv), w->id,
         scene.stop, place.word, of, interrupted);
}

}  // namespace pellora::daemon
