// Codex rollout files: where Codex keeps each thread's transcript and how
// the thread id is read from the file's name. Pure functions of the name,
// never the file: thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace pellora::codex {

// Where rollouts lie under a transcript root: day folders YYYY/MM/DD, then
// "rollout-" + start stamp + thread id + ".jsonl".
inline constexpr std::string_view kRolloutGlob = "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9]/rollout-*.jsonl";

// The thread id in a rollout's name: the 36 characters before ".jsonl"
// when they are a UUID's text (hexadecimal digits in either case, "-" at
// the 9th, 14th, 19th and 24th), as written; empty otherwise.
std::string ThreadIDFromRollout(std::string_view path);

// Whether the file's name begins with "rollout-", ends with ".jsonl" and
// carries a thread id. A bare file name works as well as a path.
bool IsRollout(std::string_view path);

}  // namespace pellora::codex
