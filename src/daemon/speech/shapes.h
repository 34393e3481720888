// The pictogram keeper: one drawn emblem per project. Settling a session's
// identity dresses it with the project's stored drawing, or starts drawing
// one in the background (one task per project at a time, one try per
// session); a finished drawing goes to every app and into every record of
// the project. Thread-safe: `mu` guards the three tables and is held only
// for map operations; `choosing` is held through a whole noun choice, and
// is taken before `mu`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/log.h"
#include "base/taskgroup.h"

namespace pellora::brief {
class NounPicker;
}
namespace pellora::config {
class Resolved;
}
namespace pellora::shape {
class Drawer;
class Store;
}  // namespace pellora::shape

namespace pellora::daemon {

class shapeKeeper {
 public:
  std::unique_ptr<shape::Store> store;
  std::unique_ptr<shape::Drawer> drawer;
  std::shared_ptr<brief::NounPicker> picker;  // none: nouns come from project names
  base::LogFunc logf;

  std::mutex mu;
  std::set<std::string> inflight;                         // projects being drawn
  std::map<std::string, std::set<std::string>> tried;     // project -> sessions that started a drawing
  std::map<std::string, std::string> chosen;              // project -> noun of its running drawing
  std::mutex choosing;                                    // one noun choice at a time

  // The drawing tasks; destroyed (and so joined) before the keeper's maps.
  // Declared last.
  base::TaskGroup tasks;

  ~shapeKeeper();
};

// The keeper, or none when pictograms are off (said once in the log).
// `picker` may be none.
std::unique_ptr<shapeKeeper> newShapeKeeper(const config::Resolved& cfg, const base::LogFunc& logf,
                                            std::shared_ptr<brief::NounPicker> picker);

}  // namespace pellora::daemon
