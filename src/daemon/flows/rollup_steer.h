// The rollup's steering in words: which steering command a short utterance
// is, the spoken description of briefings all of one kind, and the briefing
// "more" means at a place. Pure functions of their arguments and the pattern
// tables: thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/flows/flow.h"
#include "protocol/backlog.h"

namespace pellora::daemon {

// The steering a plain command may mean, in the order to try it: "enough"
// or "more" alone; else "only" and then "skip", each with the phrase its
// pattern cut out (the caller takes the first whose phrase names briefings).
std::vector<std::pair<std::string, std::string>> steerReadings(const std::string& plain);

// The phrase of a steering command made fit to look up: lower case, with
// leading articles and trailing filler nouns cut three times over.
std::string targetPhrase(std::string_view phrase);

// "the snag", "the three snags": briefings all of one kind as told; "" when
// their kinds differ or there are none.
std::string restWords(const std::vector<protocol::BacklogItem>& briefings);

// The briefing "more" means at part `place`: the last part at or before it
// (the last part when it is past them) that names a briefing; "" for none.
std::string moreTarget(std::int64_t place, const std::vector<flowPart>& parts);

}  // namespace pellora::daemon
