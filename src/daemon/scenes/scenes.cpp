// Scenes held back until their spoken line goes out: released to the apps
// when the line's audio is ready, dropped when the line is.
#include "daemon/scenes/scenes.h"

#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "json/record.h"

namespace pellora::daemon {

void sceneHost::wait(const std::string& id, std::shared_ptr<lineScene> scene) {
  std::lock_guard lock(mu);
  waiting[id] = std::move(scene);
}

std::shared_ptr<lineScene> sceneHost::take(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = waiting.find(id);
  if (it == waiting.end()) return nullptr;
  auto scene = std::move(it->second);
  waiting.erase(it);
  return scene;
}

void Daemon::releaseScene(const std::string& id) {
  if (auto scene = sceneWaits->take(id)) hub->broadcast(json::ToValue(scene->event));
}

void Daemon::dropScene(const std::string& id) { (void)sceneWaits->take(id); }

}  // namespace pellora::daemon
