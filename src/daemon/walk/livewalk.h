// A live walkthrough of a voice call as the call's code tools read it, and
// the daemon's live-walk state: the walkthrough active in each
// conversation, and whether something else took the phone's stage during
// it. Nothing starts a live walkthrough yet, so no conversation has one.
// Each walkthrough's `mu` and the state's `mu` are leaf locks, never held
// together.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"
#include "walk/records.h"
#include "walk/subject.h"

namespace pellora::daemon {

class Daemon;

// A place in a tour.
struct liveWalkPlace {
  int stop = 0;
};

// One live walkthrough; `mu` guards every field.
struct liveWalk {
  std::mutex mu;
  std::optional<walk::Subject> subject;       // none until resolved
  std::shared_ptr<const walk::Material> mat;  // none until gathered
  std::map<int, walk::Beat> stops;            // stop number -> its beat
  std::optional<liveWalkPlace> bookmark;
  int cur = -1;                            // the current stop
  base::Time moved;                        // when it last moved
  bool planned = false;                    // planning has finished
  std::shared_ptr<const walk::Tour> tour;  // the planned tour; none while planning

  struct tourSoFar {
    std::shared_ptr<const walk::Material> mat;
    std::shared_ptr<const walk::Tour> tour;
  };
  // With `mu` held: the material and the tour so far, the planned one or
  // one made of the stops written so far.
  tourSoFar liveTourLocked() const;
};

struct liveWalkState {
  // Guards both maps.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<liveWalk>, std::less<>> active;  // conversation id -> walkthrough
  std::map<std::string, bool, std::less<>> stageTaken;  // conversation id -> something else holds the stage
};

// The daemon's live-walk state, made by the first caller.
liveWalkState& liveWalks(Daemon& d);

}  // namespace pellora::daemon
