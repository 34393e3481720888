// Pure helpers of the flow controls and of the flow's voice routing: where a
// jump lands, the command a short utterance names, and which of a plan's
// flow intents is carried out. Thread-safe: they read only their arguments
// and the pattern tables, which are written once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brief/roles.h"
#include "daemon/flows/flow.h"

namespace pellora::daemon {

// The part a "next", "back", "skip" or "jump" control moves to from part
// `cur`; any index outside the plan (-1) goes nowhere.
std::int64_t jumpTarget(const std::vector<flowPart>& parts, std::int64_t cur, const protocol::FlowControl& c);

// The flow command ("resume", "next", ...) a short utterance names, by its
// plain command form; none when it names none.
std::optional<std::string> flowCommand(std::string_view text);

// Whether a flow intent's text steers the flow rather than asks its owner.
bool isFlowSteer(std::string_view text);

// The one flow intent of a plan that is carried out (the first question,
// else the first flow intent), and the other intents in their order.
std::pair<std::optional<brief::Intent>, std::vector<brief::Intent>> takeFlows(std::vector<brief::Intent> intents);

}  // namespace pellora::daemon
