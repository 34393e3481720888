// The one sentence for what this version of pellora does not offer.
#include "daemon/core/unavailable.h"

namespace pellora::daemon {

std::string notAvailable(std::string_view what) {
  return std::string(what) + " is not available in this version of pellora";
}

}  // namespace pellora::daemon
