// The walkthrough tools that a voice call offers its model, as tool
// definitions (JSON objects of `type`, `name`, `description` and
// `parameters`), and their dispatch. The definitions are pure; the
// dispatch is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/fwd.h"

namespace pellora::daemon {

class Daemon;

// The sixteen definitions, newly built on each call, in the order the call
// lists them: `find_prs`, `show_code`, then the `walk_*` tools.
std::vector<json::Value> openaiWalkTools();

// The answer of a call of one of the walkthrough tools, which decode their
// own arguments; none for any other name (which, in a conversation on a
// walk, leaves the phone's screen to that tool).
std::optional<json::Value> runOpenAIWalkTool(Daemon& d, const std::string& conversationID, const std::string& callID,
                                             const std::string& name, const std::string& arguments);

}  // namespace pellora::daemon
