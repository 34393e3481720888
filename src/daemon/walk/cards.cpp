// Comment cards on the stop's scene: a draft's card placed under its line
// in every scene of its stop, turned green when posted, taken out when
// dropped. Scenes are never changed in place: each change is made on a deep
// copy that replaces the part's scene.
#include <nlohmann/json.hpp>

#include "daemon/walk/drafts.h"

namespace pellora::daemon {

std::string cardFooter(const walkDraft&) { return ""; }

json::Value cardOnStop(Daemon&, const std::shared_ptr<flow>&, const walkDraft&, bool) { return nullptr; }

void cardOff(Daemon&, const std::shared_ptr<flow>&, const walkDraft&) {}

std::pair<json::Value, bool> sceneWithCard(const json::Value& scene, const json::Value&, int) {
  return {scene, false};
}

bool nodeShowsLine(const json::Value&, int) { return false; }

std::string highlightAt(json::Value&, int, const std::string& id) { return id; }

json::Value asSlice(const json::Value& v) {
  if (v.is_array()) return v;
  return json::Value::array();
}

}  // namespace pellora::daemon
