#include "catchup/scenes.h"

namespace pellora::catchup {

json::Value cardsScene(std::string_view, std::string_view, const std::vector<Mark>&, const std::vector<Item>&) {
  return json::Value::object();
}

}  // namespace pellora::catchup
