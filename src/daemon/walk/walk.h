// The walkthrough area: the daemon's walkthrough slot (`walkState`, the
// daemon's `walks`), the walk host that owns one walkthrough flow, the
// timing record of one request, and the small operations of a run
// (run.cpp), of the host (host.cpp) and of the two local routes
// (routes.cpp). Lock order: the flow lock, then a walk host's `mu`, then its
// drafts' lock; `walkState::mu` and a timing record's `mu` are leaf locks.
// No lock is held while the model, `git` or `gh` runs, while speech is
// queued or while the builder's event callback runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "catchup/runner.h"
#include "daemon/flows/flow.h"
#include "daemon/walk/drafts.h"
#include "json/fwd.h"
#include "protocol/flow.h"
#include "walk/brain.h"
#include "walk/records.h"
#include "walk/repos.h"
#include "walk/resolve.h"
#include "walk/subject.h"

namespace pellora::daemon {

class Daemon;
struct walkHost;

// Runs `gh` with the standard input and the arguments, in place of the
// real program (tests).
using ghRunner =
    std::function<catchup::Output(const base::Context& ctx, const std::string& input, const std::vector<std::string>& args)>;

// The daemon's walkthrough slot. The builder, the index and the resolver
// are each made once by the first caller while any others wait, and never
// replaced. `mu` guards `host` alone.
struct walkState {
  std::once_flag once;
  std::shared_ptr<walk::Brain> brain;  // none until built; stays none with model calls off
  std::mutex mu;
  std::shared_ptr<walkHost> host;  // the most recent walkthrough's host; replaced, never cleared
  ghRunner gh;                     // empty: the real `gh` (ghRun)
  std::once_flag reposOnce;
  std::unique_ptr<walk::RepoIndex> repos;
  std::once_flag finderOnce;
  std::unique_ptr<walk::Resolver> finder;
};

// The owner of one walkthrough flow. `d`, `planner` and `flow` are set
// before the host is shared; `mu` guards `mat` and `tour`, which the run
// sets while the flow engine's tasks read them. The host's operations hold
// `mu` only to read those two references, never while they call the
// planner or take a snapshot (except `subject` and `tourSnapshot`, which
// are short).
struct walkHost : flowHost, flowEnding, flowSymbols, flowDescribe, flowDrafts {
  Daemon* d = nullptr;
  std::shared_ptr<const walk::Planner> planner;  // none: no detour, bridge or draft is written
  std::weak_ptr<daemon::flow> flow;              // the flow it owns; the flow holds its host
  std::mutex mu;
  std::shared_ptr<const walk::Material> mat;  // none until the builder reports it
  std::shared_ptr<walk::Tour> tour;           // none until planning has succeeded
  std::shared_ptr<walkActs> acts;             // the drafts raised during this walkthrough; made with the host

  walkHost(Daemon* d, std::shared_ptr<const walk::Planner> planner);
  ~walkHost() override;

  // --- the flow engine's host (host.cpp)
  std::pair<flowAnswer, base::Status> answer(const base::Context& ctx, const flowQuestion& question,
                                             const std::vector<flowPart>& parts) override;
  std::string bridge(const base::Context& ctx, const flowPart& part, std::int64_t from,
                     const std::vector<flowExchange>& detour) override;
  std::string plugin() override;
  std::string describe() override;
  std::vector<std::string> symbols(std::int64_t stop) override;
  // The review offered at the end of a pull-request tour (walkTourEnded).
  void flowEnded(const std::string& state) override;
  // The drafts' rows and the draft actions on offer, with the drafts.
  std::pair<std::vector<protocol::FlowDraft>, std::vector<std::string>> draftsInfo() override;

  // The tour's subject; an empty subject while no tour is planned.
  walk::Subject subject();
  // A snapshot of the tour; an empty tour while none is planned.
  walk::Tour tourSnapshot();
};

// What happens once a walkthrough's flow has ended "done" or "stopped": the
// review of kept comments offered at the end of a pull-request tour. Runs
// in the flow engine's background task.
void walkTourEnded(walkHost& h, const std::string& state);

// The timing record of one request: each point is a duration since
// `asked`, zero until it comes, written once. Every member is read and
// written under `mu`.
struct walkTiming {
  // The five points.
  enum Point { FirstSpeak, FirstScene, Gist, FirstStop, Planned };

  std::mutex mu;
  base::Time asked;
  base::Duration firstSpeak{0};
  base::Duration firstScene{0};
  base::Duration gist{0};
  base::Duration firstStop{0};
  base::Duration planned{0};

  explicit walkTiming(base::Time asked) : asked(asked) {}
  // Sets the point to the time since `asked` (`now`, the wall clock when
  // unset) unless it is already set.
  void mark(Point p, std::optional<base::Time> now = std::nullopt);
  // {"first_speech_ms", "first_scene_ms", "gist_ms", "first_stop_ms",
  // "planned_ms"}, each in whole milliseconds, zero included.
  json::Value json();
};

// What a walkthrough request returns (Daemon::runWalk): the lines said, the tour when
// planning succeeded, and the timing record (never null).
struct walkRun {
  std::string spoken;
  std::shared_ptr<walk::Tour> tour;
  std::shared_ptr<walkTiming> timing;
};

// --- run.cpp (and Daemon::runWalk)

// The daemon's walkthrough builder, made on first call; none when model
// calls are turned off.
std::shared_ptr<walk::Brain> walkBrain(Daemon& d);
// The agent sessions the builder's resolver may walk through: this host's
// sessions with a working directory, not nested, most recently seen first.
std::vector<walk::SessionRef> walkSessions(Daemon& d);
// The short acknowledgement of a request for `subject`.
std::string walkAck(const walk::Subject& subject);
// A line count in rounded words: "1 line", "42 lines", "1,200 lines".
std::string roughLines(int n);
// Calls `visit` on every node (an object with a "type" member) of a scene
// document, a node before those inside it, every member but "cues" walked,
// in document order.
void eachSceneNode(const json::Value& v, const std::function<void(const json::Value&)>& visit);
void eachSceneNode(json::Value& v, const std::function<void(json::Value&)>& visit);
// The groups of the tour nodes' stops in a map beat's scene, each at part -1.
std::vector<protocol::FlowGroup> mapGroups(const json::Value& scene);
// One group per chapter of `tour`, at the index of its first part in `f`.
std::vector<protocol::FlowGroup> tourGroups(const walk::Tour& tour, const flowRef& f, Daemon& d);
// A chapter title's first telling word: "The request path" gives "request".
std::string shortLabelOf(const std::string& title);
// Rewrites the stop numbers in the scenes of the parts of `f` not yet said.
void numberFlowStops(Daemon& d, const flowRef& f, const std::vector<walk::Stop>& stops);

}  // namespace pellora::daemon
