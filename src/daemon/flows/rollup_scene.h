// The scene the phone shows while the rollup plays: the waiting briefings
// grouped by project, one row per briefing, whose rows the lines' cues light
// and unlight; and its one-sentence summary. Pure functions: thread-safe.
#pragma once

#include <span>
#include <string>

#include "json/fwd.h"
#include "protocol/backlog.h"

namespace pellora::daemon {

// The rollup scene of `items` (in the caller's order) carrying `cues` (an
// array, copied in as given; left out when empty); null when there are no
// briefings. A backlog past the scene format's limits shows its first 40
// groups and each group's first 100 rows, with the first 200 cues of those.
json::Value rollupScene(std::span<const protocol::BacklogItem> items, const json::Value& cues);

// "7 waiting: 2 decisions, 1 snag and 4 progress notes.": counts in digits.
std::string rollupSummary(std::span<const protocol::BacklogItem> items);

}  // namespace pellora::daemon
