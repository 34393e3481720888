#include "catchup/scenes.h"

namespace pellora::catchup {

json::Value recentScene(const Snapshot&, std::string_view, const std::vector<Mark>&, const std::vector<Item>&) {
  return json::Value::object();
}

}  // namespace pellora::catchup
