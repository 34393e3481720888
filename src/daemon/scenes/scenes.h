// Scenes held back for their spoken lines: a line scene waits under its
// line's audio id until the line's audio is ready, and is then sent to the
// apps. Thread-safe: `mu` guards the table, a leaf lock (taken under
// Daemon::mu by sayPart, never the other way round).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/scene.h"

namespace pellora::daemon {

// A scene to be sent when its line's audio is ready: the `scene` record and
// the scene document as the persona's feed keeps it.
struct lineScene {
  protocol::Scene event;
  json::Value raw;
};

class sceneHost {
 public:
  void wait(const std::string& id, std::shared_ptr<lineScene> scene);
  // The scene waiting under the id, taken out; none when nothing waits.
  std::shared_ptr<lineScene> take(const std::string& id);

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<lineScene>> waiting;  // audio id -> scene
};

}  // namespace pellora::daemon
