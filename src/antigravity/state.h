// The conversation state of one agy transcript: what parsing one step needs
// to know of earlier ones (tool calls waiting for their results, results
// read before their calls, the subagents a step created, prompts and final
// answers), shared by every parser of the path and by the daemon's
// questions about its turn. Each state has its own lock; the table of
// states (at most 1024, the least recently used one evicted when a new one
// is needed) has another, never held together with a state's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "convo/entry.h"

namespace pellora::antigravity {

struct step;

inline constexpr std::size_t kStateLimit = 1024;
inline constexpr std::size_t kStateEntryLimit = 50000;
inline constexpr std::int64_t kTurnLookBack = 10000;

class convState {
 public:
  explicit convState(std::string path) : path_(std::move(path)) {}
  convState(const convState&) = delete;
  convState& operator=(const convState&) = delete;

  // The subagents created by the step at `index` (the first record of a
  // child wins).
  void spawned(std::int64_t index, const std::vector<std::string>& children);
  // The step that reported the child's creation, from this state or else
  // from the child's subagent record on disk (read without the lock).
  std::optional<std::int64_t> spawnOf(const std::string& conversation, const std::string& child);
  // Whether a result is shown as its own entry: its call is known. A result
  // before its call is kept for the call (false); a kept one read again is
  // dropped (false).
  bool pair(std::int64_t index, const convo::ToolResult& result);
  // Notes a call whose result is expected at `index`; the result already
  // kept for it, if any.
  std::optional<convo::ToolResult> call(std::int64_t index);
  void prompt(std::int64_t index, base::Time at);
  // Notes a final answer and returns its turn's length (0 when unknown).
  base::Duration end(std::int64_t index, base::Time at);
  std::optional<std::int64_t> lastPrompt();
  bool turnEnded();

 private:
  // Empties the five tables once they hold more than kStateEntryLimit
  // entries together. Under mu.
  void bound();

  std::mutex mu;
  const std::string path_;
  std::optional<std::unordered_map<std::string, std::int64_t>> children;
  std::unordered_set<std::int64_t> calls;
  std::unordered_map<std::int64_t, convo::ToolResult> early;
  std::map<std::int64_t, base::Time> prompts;
  std::set<std::int64_t> ends;
};

// The state of a conversation transcript, made when missing; nullptr for a
// path that is not a conversation transcript.
std::shared_ptr<convState> stateFor(const std::string& path);
// The number of states held (for tests).
std::size_t statesHeld();

// The parser of one transcript: its conversation id and state are taken
// once; a path that is not a conversation transcript parses statelessly.
convo::Parser ParserFor(const std::string& path);

// The highest step index of a prompt; nullopt when none is known.
std::optional<std::int64_t> LastPrompt(const std::string& path);
// Whether the turn after the last prompt has a final answer (true when no
// prompt is known; false for a path that is no conversation transcript).
bool TurnEnded(const std::string& path);

// A system message that is a subagent's report to this conversation: the
// result of the call that spawned it.
std::optional<convo::ToolResult> subagentReport(const std::string& conversation, const step& s, convState* state);

}  // namespace pellora::antigravity
