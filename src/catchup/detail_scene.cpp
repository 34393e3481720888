// The phone scene of a drill-down.
#include "catchup/detail.h"

namespace pellora::catchup {

json::Value detailScene(const Close&, int, std::string_view, const std::vector<Mark>&) {
  return json::Value::object();
}

}  // namespace pellora::catchup
