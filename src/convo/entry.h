// The harness-neutral transcript record and the line parser type that every
// harness's parsing returns. Plain values: an Entry is safe to copy between
// threads; a Parser may keep state for its one file and is used by one
// thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace pellora::convo {

// One record of an agent's transcript, whatever the agent. Least form: its
// fields come with the transcript layer; the foundation only passes it on.
struct Entry {};

// Turns one transcript line (bytes, without its line break) into a record,
// or nullopt when the line holds nothing the daemon uses. Never fails.
using Parser = std::function<std::optional<Entry>(std::string_view line)>;

}  // namespace pellora::convo
