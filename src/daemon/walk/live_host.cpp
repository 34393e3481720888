// What a live walk asks of its walkthrough host: making one for the walk,
// handing it the material and tour as planning gets them, its planner for
// detours, and whether a draft's read-back awaits an answer. Its drafts
// keep the call's time.
#include "daemon/call/tools.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/livewalk.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

std::shared_ptr<walkHost> newWalkHost(Daemon& d, const std::shared_ptr<walk::Brain>& brain) {
  auto host = std::make_shared<walkHost>(&d, brain != nullptr ? brain->Planner : nullptr);
  // A walk's drafts age on the call's clock, as the rest of the call does.
  host->acts->now = [&d] { return callNow(d); };
  return host;
}

void walkHostTake(walkHost& host, std::shared_ptr<const walk::Material> mat, std::shared_ptr<walk::Tour> tour) {
  std::lock_guard lock(host.mu);
  if (mat != nullptr) host.mat = std::move(mat);
  if (tour != nullptr) host.tour = std::move(tour);
}

std::shared_ptr<const walk::Planner> walkHostPlanner(walkHost& host) { return host.planner; }

// A draft read back less than 180 s ago still awaits his yes or no.
bool walkHostAwaitsAnswer(walkHost& host) { return actsOf(host).answerable() != nullptr; }

}  // namespace pellora::daemon
