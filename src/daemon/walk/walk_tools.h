// The walkthrough tools that a voice call offers its model, as tool
// definitions (JSON objects, each with a text member "name"). Pure:
// thread-safe.
#pragma once

#include <vector>

#include "json/fwd.h"

namespace pellora::daemon {

// The sixteen definitions, newly built on each call, in the order the call
// lists them.
std::vector<json::Value> openaiWalkTools();

}  // namespace pellora::daemon
