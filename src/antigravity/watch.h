// The subagents an Antigravity session runs now, for the apps: found
// through the subagent records, each one's own transcript read from the end
// of its last complete line, and only when its size or modification time
// changed, so an unchanged file costs one file status per call. A watch is
// used by the daemon's subagent task; Running holds the watch's lock for
// its whole length, so concurrent calls run one after the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "convo/entry.h"
#include "harness/harness.h"
#include "protocol/session.h"

namespace pellora::antigravity {

struct SubagentRecord;

// What a subagent transcript says so far.
struct SubagentTail {
  base::Time Started;
  bool Working = false;
  std::string Activity;
  std::string Task;
  std::string Answer;
  int Background = 0;
};

// Reads one subagent transcript incrementally. Used by one thread at a time.
class SubagentReader {
 public:
  // Folds in the complete lines added since the last call.
  base::Result<SubagentTail> Read(const std::string& path);
  SubagentTail Tail() const;
  void apply(std::string_view line);

 private:
  std::int64_t offset = 0;
  SubagentTail tail;
  std::set<std::string> pending;  // background tasks not finished
  bool ended = false;
  std::string said;  // first line of the last non-empty response
};

// The activity line of a tool call: its name and the first line of the
// first of its description, file_path, pattern, command, prompt, url or
// query that is text.
std::string describeToolUse(const convo::ToolUse& use);
// The record's name, else the task's first line, else its type name.
std::string SubagentDescription(const std::string& task, const SubagentRecord& record);

inline constexpr base::Duration kSubagentIdleAfter = std::chrono::minutes(30);
inline constexpr base::Duration kFreshRecord = std::chrono::seconds(60);

class SubagentWatch : public harness::SubagentWatch {
 public:
  // The subagents running now below the conversation of `parent_transcript`,
  // earliest started first.
  std::vector<protocol::Subagent> Running(const std::string& parent_transcript, base::Time now) override;

  // File status calls made so far (for the benchmark and tests).
  std::uint64_t statCalls() const { return stats.load(); }

 private:
  struct subagentFile {
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified;
    SubagentReader reader;
  };

  std::mutex mu;
  std::optional<std::map<std::string, subagentFile>> files;
  std::atomic<std::uint64_t> stats{0};
};

}  // namespace pellora::antigravity
