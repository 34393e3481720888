// Session history read-back: the end of a transcript file as feed records,
// converted as live entries are, read in windows that grow until they hold
// the prompts wanted, with the final answer of each turn flagged. No shared
// state: calls may run at once, also while the file grows.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "convo/entry.h"
#include "protocol/feed.h"

namespace pellora::convo {

// The feed records of the transcript's tail, in transcript order: the last
// 1 MiB, or a window four times larger (up to 64 MiB) until it holds at
// least `prompts` prompts or 3000 records or the whole file. `turns` names
// "assistant_text" records known to close a finished turn. Fails when the
// file cannot be opened, examined or read.
base::Result<std::vector<protocol::FeedEntry>> ReadSessionHistory(const Parser& parse, const std::string& path,
                                                                  int prompts, const std::set<std::string>& turns);

// Whether a record is a user prompt: a "user_text" that is not queued, not
// an interruption and not an image note.
bool IsPrompt(const protocol::FeedEntry& f);
int CountPrompts(const std::vector<protocol::FeedEntry>& records);

// Sets `final` on the "assistant_text" records that end a turn (see the
// .cpp file for the two passes).
void markFinals(std::vector<protocol::FeedEntry>& records, const std::set<std::string>& turns);

}  // namespace pellora::convo
