// One beat object of the model's reply made a grounded beat of the answer.
#include "catchup/compose.h"

namespace pellora::catchup {

std::pair<Beat, bool> beat(Answer&, const Snapshot&, const std::map<std::string, Evidence>&,
                           const std::map<std::string, LooseEnd>&, const std::vector<Excerpt>&, const modelBeat&) {
  return {Beat{}, false};
}

}  // namespace pellora::catchup
