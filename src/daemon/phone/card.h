// The Live Activity card's view of a session. Pure: thread-safe.
#pragma once

#include <string>

#include "base/time.h"
#include "registry/registry.h"

namespace pellora::daemon {

// "blocked", "working" or "idle": what the session's card and view show.
std::string sessionCardState(const registry::Session& s, base::Time now);

}  // namespace pellora::daemon
