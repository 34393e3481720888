// The role whose prompt this build does not have yet. It answers at once
// with an error that names the role; it is not a model failure, so callers
// report it as a plain failure and do not retry it.
#include "base/format.h"
#include "brief/claude.h"

namespace pellora::brief {

base::Result<Plan> ClaudeCLI::Route(const base::Context&, const RouteInput&) {
  return std::unexpected(base::Error(base::Sprintf("the %s model role is not available", "routing")));
}

}  // namespace pellora::brief
