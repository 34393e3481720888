// The daemon's project catch-up: the one catch-up brain of a daemon run,
// built on first use; the projects a catch-up can be about and the ways of
// finding one in what was said; the requests (from a routed plan or POST
// /catchup) answered beat by beat in the persona's voice; the last list of
// suggestions, kept 15 minutes for follow-ups; and the guess ahead of
// routing that starts the brain early.
//
// Locks: `catchupState::mu` guards `last` only and is never held across a
// brain call; the brain keeps its own locks. A request runs on its caller's
// task under Daemon::routing; its beats are spoken from that task.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "catchup/answer.h"
#include "catchup/brain.h"
#include "catchup/glance.h"

namespace pellora::brief {
struct Intent;
}

namespace pellora::daemon {

class Daemon;

// The last catch-up list: the answer whose suggestions it is, and the
// project it was about (empty for one across all projects).
struct lastCatchUp {
  std::shared_ptr<const catchup::Answer> answer;
  std::string project;
  std::string dir;
  base::Time at;
};

// The kept list counts as gone this long after it was complete.
inline constexpr base::Duration kCatchUpListKept = std::chrono::minutes(15);

struct catchupState {
  std::once_flag once;
  std::unique_ptr<catchup::Brain> brain;
  std::mutex mu;
  std::shared_ptr<const lastCatchUp> last;  // guarded by mu
};

// The timing of one request, for its log lines; shared with the sent
// callbacks of its beats, which may run after the request returned.
struct catchUpTiming {
  std::mutex mu;
  base::Time asked;
  base::Duration firstBeat{};  // zero until the first beat came
  std::string project;         // its name, or "every project"

  // Sets firstBeat to the time since `asked` (by `now`) once.
  void markFirstBeat(base::Time now);
};

// The brain, built on first use; none when the daemon has no routing model.
catchup::Brain* catchupBrain(Daemon& d);
// The live sessions of the registry working in the checkout at `root`, as
// session notes for the gatherer.
std::vector<catchup::SessionNote> catchUpRegistry(Daemon& d, const std::string& root);
// The known project names for the routing model; the catch-up projects'
// names when there are none.
std::vector<std::string> routeProjectNames(Daemon& d);
// The catch-up project whose key occurs in the utterance (keys of at least
// 4 characters; the longest wins), or none.
std::optional<catchup::ProjectRef> namedProjectIn(Daemon& d, const std::string& text);
// Whether the utterance names the project as its subject ("on the my app
// project").
bool namesAsSubject(const std::string& text, const std::string& project);

// One catch-up request: the spoken text and the answer (none when it was
// refused). Runs under Daemon::routing.
std::pair<std::string, std::optional<catchup::Answer>> answerCatchUp(Daemon& d, const base::Context& ctx,
                                                                    const brief::Intent& intent, base::Time heard);
// Speaks one beat with its scene under the plugin name "catchup"; its
// scene's going out is logged against `timing`.
void speakBeat(Daemon& d, const catchup::Beat& beat, const std::shared_ptr<catchUpTiming>& timing);
// The kept list, when it has suggestions and is at most 15 minutes old at
// `now` (under 15 minutes when `strictly`); else none.
std::shared_ptr<const lastCatchUp> keptCatchUp(Daemon& d, base::Time now, bool strictly);

}  // namespace pellora::daemon
