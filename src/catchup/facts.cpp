// The facts text of a project.
#include "catchup/compose.h"

namespace pellora::catchup {

std::string Facts(const Snapshot&, const std::vector<LooseEnd>&, const std::vector<Excerpt>&) { return {}; }
std::string rangesText(const std::vector<std::pair<int, int>>&) { return {}; }

}  // namespace pellora::catchup
