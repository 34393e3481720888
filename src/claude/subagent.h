// Claude Code subagents: the transcripts each subagent writes beside its
// session's transcript (<session>/subagents/agent-<id>.jsonl, with a
// <id>.meta.json description), read incrementally into a few facts, the
// finished-task notices of the parent's transcript, and the watch that lists
// a session's running subagents. The free functions are thread-safe; a
// scanner is used by one task at a time; a SubagentWatch serialises its
// calls under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "harness/harness.h"

namespace pellora::claude {

// The folder of a session transcript's subagents: the path without its
// ".jsonl", joined with "subagents".
std::string SubagentsDir(std::string_view transcript);

// A subagent's description file; members it lacks stay empty.
struct SubagentMeta {
  std::string description;
  std::string agentType;
  std::string requestShape;
};
// Never fails: a missing or malformed file gives what could be decoded.
SubagentMeta ReadSubagentMeta(const std::string& subagent_transcript);

// The time stamp of a subagent transcript's first line; zero when unknown.
base::Time SubagentStarted(const std::string& subagent_transcript);

// What a subagent's transcript says about it.
struct SubagentTail {
  base::Time LastAt;          // the last assistant or user record
  bool Ended = false;         // that record ended the assistant's turn
  bool AwaitingTool = false;  // that record asked for a tool
  int Background = 0;         // background commands not known to be finished
  std::string Activity;       // one line of what it is doing

  // Whether the subagent counts as running at `now`; `modified` is its
  // transcript's modification time.
  bool Running(base::Time modified, base::Time now) const;
};

// The ids of the tasks that the task notifications in one raw transcript
// line report finished, in order, duplicates kept.
std::vector<std::string> FinishedTaskIDs(std::string_view line);

// Reads one subagent transcript, only what was appended since the last read.
class SubagentScanner {
 public:
  // Reads the complete lines appended since the last call; a file shorter
  // than what was read starts the scanner over. Fails (and changes
  // nothing) when the file cannot be opened or measured.
  base::Result<SubagentTail> Read(const std::string& path);
  SubagentTail Tail() const;
  SubagentTail TailExcept(const std::set<std::string>& finished) const;

  // Applies one line (without its line feed).
  void apply(std::string_view line);
  // Applies the complete lines of `text`, skipping the first when
  // `skip_first`; the bytes of the complete lines.
  std::int64_t consume(std::string_view text, bool skip_first);

 private:
  std::int64_t offset_ = 0;
  SubagentTail tail_;
  std::set<std::string> pending_;
};

// The tail of a subagent transcript from a fresh scanner over its last
// 256 KiB of conversation records (lines of other records cost nothing).
base::Result<SubagentTail> ReadSubagentTail(const std::string& path);

// Reads a session transcript's finished-task notices, only what was appended.
class NoticeScanner {
 public:
  // Every task id reported finished so far; unchanged when the file cannot be read.
  const std::set<std::string>& Read(const std::string& path);

 private:
  std::int64_t offset_ = 0;
  std::set<std::string> done_;
};

// The subagent transcript of `agent_id` under a session transcript; empty
// for an empty path or id, or an id with a slash or a backslash.
std::string subagentTranscript(const std::string& parent_transcript, const std::string& agent_id);

class SubagentWatch : public harness::SubagentWatch {
 public:
  // The running subagents of the session, earliest start first. What is
  // kept of a session not asked about for 30 minutes (it ended) and of a
  // subagent transcript no longer listed is let go.
  std::vector<protocol::Subagent> Running(const std::string& parent_transcript, base::Time now) override;
  // The session and subagent transcripts kept between calls.
  std::size_t Kept();

 private:
  struct subagentFile {
    std::string parent;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified{};
    SubagentScanner scanner;
    SubagentTail tail;
    base::Time started;
    SubagentMeta meta;
  };
  struct parentState {
    NoticeScanner notices;
    base::Time asked;  // the `now` of the last call about it
  };
  std::mutex mu_;  // held through a whole Running call
  std::map<std::string, subagentFile> files_;
  std::map<std::string, parentState> parents_;
};

}  // namespace pellora::claude
