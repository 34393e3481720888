// Codex subagents: which rollout files are subagents' and whose, and the
// watch that lists a session's running subagents with what each is doing.
// SubagentOf and SubagentDescription are thread-safe; one SubagentWatch
// serialises its calls under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "codex/rollout.h"
#include "convo/entry.h"
#include "harness/harness.h"

namespace pellora::codex {

// The parent thread of a subagent's rollout (empty when it cannot be
// told); nullopt when the file is not a subagent's.
std::optional<std::string> SubagentOf(const std::string& path);

// What a subagent is shown as: its task name, else its prompt's first
// line, else its nickname, else its role.
std::string SubagentDescription(const Meta& meta, std::string_view prompt);

// What the watch knows of one subagent.
struct SubagentTail {
  bool Working = false;  // a turn has started and not ended
  std::string Activity;  // the last thing it said or the last tool it called
  std::string Prompt;    // what it was asked
  std::string Answer;    // its latest text
};

// Reads one subagent rollout incrementally, only what was appended.
class subagentReader {
 public:
  // The tail after reading the complete lines appended since the last read.
  base::Result<SubagentTail> read(const std::string& path, const Meta& meta);
  void apply(std::string_view line, std::int64_t ordinal, const Meta& meta);

 private:
  std::int64_t offset_ = 0;
  std::int64_t records_ = 0;
  convo::Parser parse_;
  convo::Parser calls_;
  SubagentTail tail_;
};

class SubagentWatch : public harness::SubagentWatch {
 public:
  // The running subagents of the thread whose rollout is
  // `parent_transcript`, earliest start first. A subagent silent for 30
  // minutes is no longer listed.
  std::vector<protocol::Subagent> Running(const std::string& parent_transcript, base::Time now) override;

 private:
  struct subagentFile {
    Meta meta;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified{};
    SubagentTail tail;
    subagentReader reader;
  };
  std::mutex mu_;  // held through a whole Running call
  std::map<std::string, subagentFile> files_;
};

// The ordinal in a rollout line's "ordinal" member, when it has one.
std::optional<std::int64_t> lineOrdinal(std::string_view line);
// Whether the line is a response item holding a tool call.
bool isCallRecord(std::string_view line);
// One line on a tool call: its name and its first telling input.
std::string describeToolUse(const convo::ToolUse& use);
// The first non-blank line of `text`, trimmed, at most 100 code points.
std::string firstLine(std::string_view text);
// The day folders to search for a parent's subagents: its own, then those
// of the following days up to today, at most 7.
std::vector<std::string> subagentDirs(const std::string& day_dir, base::Time now);
// The rollouts that may be the parent's subagents.
std::vector<std::string> subagentCandidates(const std::string& parent_path, base::Time now);

}  // namespace pellora::codex
