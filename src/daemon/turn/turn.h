// Pure rules of the turn road: whether two answer texts are one answer,
// and how a briefing names its session. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "daemon/routing/routing.h"  // announced

namespace pellora::daemon {

// Whether two answer texts are the same answer (runs of white space aside,
// or one holding the other).
bool sameAnswer(std::string_view a, std::string_view b);


}  // namespace pellora::daemon
