// The one sentence for what this version of pellora does not offer.
#pragma once

#include <string>
#include <string_view>

namespace pellora::daemon {

// "<what> is not available in this version of pellora".
std::string notAvailable(std::string_view what);

}  // namespace pellora::daemon
