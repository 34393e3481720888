// Codex rollout files: where Codex keeps each thread's transcript, how the
// thread id is read from the file's name, and the session_meta record on
// the file's first line with the package's cache of it. The name functions
// never look at the file; all functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "json/fwd.h"

namespace pellora::codex {

// The Codex release whose rollout records this package was checked against.
inline constexpr std::string_view kCodexVersion = "0.155.1";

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

// What the package keeps of a thread's session_meta. The zero Meta (empty
// ID, HistoryStart 0) stands for a file whose meta could not be read.
struct Meta {
  std::string ID;
  std::string Cwd;
  std::string Branch;
  std::string Originator;
  std::string CLIVersion;
  std::string HistoryMode;
  base::Time Timestamp;
  std::string RootID;  // the thread of the session it belongs to
  bool Subagent = false;
  std::string ParentID;
  std::string AgentPath;
  std::string AgentNickname;
  std::string AgentRole;
  std::string ForkedFrom;
  // The ordinal of the subagent's own first line; -1 when not recorded.
  std::int64_t HistoryStart = 0;
};

// The session_meta of the rollout at `path`, from its first line (at most
// 4 MiB); the zero Meta when the file cannot be read or does not begin
// with one.
Meta ReadMeta(const std::string& path);

// The Meta of a decoded session_meta payload; false when the payload does
// not have the record's shape.
bool metaOf(const json::Value& payload, Meta& out);

// ReadMeta through a process-wide cache of metas with a thread id (20,000
// paths, emptied whole when full); a file without one is read again on the
// next call.
Meta cachedMeta(const std::string& path);

}  // namespace pellora::codex
