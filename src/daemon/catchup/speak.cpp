// A catch-up beat spoken in the persona's voice with its scene, and the
// timing of its request.
#include "daemon/catchup/catchup.h"
#include "daemon/daemon.h"
#include "voice/report.h"

namespace pellora::daemon {

void catchUpTiming::markFirstBeat(base::Time now) {
  std::lock_guard lock(mu);
  if (firstBeat == base::Duration::zero()) firstBeat = now.Sub(asked);
}

void speakBeat(Daemon& d, const catchup::Beat& beat, const std::shared_ptr<catchUpTiming>& timing) {
  // Runs on the speech side's task once the scene went out with the audio
  // of the beat's first part.
  auto sent = [&d, timing, kind = beat.Kind] {
    std::string project;
    base::Time asked;
    {
      std::lock_guard lock(timing->mu);
      project = timing->project;
      asked = timing->asked;
    }
    d.logf("catchup: %s %s beat on its way to clients %s after the request", project, kind,
           voice::roundToMillisecond(d.routingNow().Sub(asked)));
  };
  d.speakSceneLineIn(beat.Say, beat.Scene, "catchup", std::move(sent), nullptr);
}

}  // namespace pellora::daemon
