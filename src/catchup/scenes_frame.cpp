#include "catchup/scenes.h"

namespace pellora::catchup {

json::Value newScene(std::string_view, std::string_view, json::Value, json::Value) { return json::Value::object(); }
json::Value cuesFor(const std::vector<Mark>&, const SceneTarget&) { return json::Value::array(); }
json::Value tagsJSON(const std::vector<Tag>&) { return json::Value::array(); }
std::string cleanTitle(std::string_view) { return ""; }
std::string shortDate(base::Time) { return ""; }
std::string footer(const Snapshot&) { return ""; }

}  // namespace pellora::catchup
