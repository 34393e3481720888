#include "catchup/scenes.h"

namespace pellora::catchup {

json::Value codeScene(const Snapshot&, const Excerpt&, std::string_view, const std::vector<Mark>&) {
  return json::Value::object();
}

}  // namespace pellora::catchup
