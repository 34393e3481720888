// The daemon's Antigravity side: the turn bookkeeping of agy conversations
// (agyTurns), the records read off agy's screen, and the area's helpers.
// Included only by the files of antigravitydriver/ and their tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "protocol/feed.h"

namespace pellora::lsapi {
struct Step;
}

namespace pellora::daemon {

// The turn bookkeeping of Antigravity conversations. `mu` guards the five
// tables and is never held while calling out; the tables are made together
// by the first operation that needs them.
struct agyTurns {
  std::mutex mu;
  std::optional<std::map<std::string, base::Time>> running;  // conversation -> start of the live RUNNING (zero: a replay)
  std::map<std::string, bool> canceling;                     // a CANCELING came since the last RUNNING
  std::map<std::string, bool> settled;                       // turn key ":" status word
  std::map<std::string, std::vector<protocol::FeedEntry>> marks;  // session -> its last 50 marks, oldest first
  std::map<std::string, bool> syncing;                             // transcript -> a second read is pending

  void make() {  // under mu
    if (!running) running.emplace();
  }
};

inline constexpr std::size_t kAgyMarksKept = 50;
inline constexpr std::size_t kAgySettledKept = 4096;

// The record of a prompt read off an agy pane.
struct agyScreenPrompt {
  std::string Kind;  // "command", "mcp", "file", "question" or "other"
  std::string Title;
  std::string Ask;                   // the sentence above the options; a subagent's approval hint
  std::vector<std::string> Details;  // what the prompt is about
  std::vector<std::string> Options;
  bool Multi = false;
  std::string Question;
};

// A tool call of a transcript, as the prompt descriptions name it.
struct agyToolCall {
  std::string name;
  std::string args;
};

// The turn key of a transcript: its conversation id, ":" and the step of
// its last user prompt ("-" when none is known).
std::string agyTurnKey(const std::string& transcript);
// "ABC_DEF" -> "abc def".
std::string reasonWords(std::string_view reason);
// What a waiting step waits for, in words, for the log.
std::string waitingOn(const lsapi::Step* step);
// A subagent's approval request off agy's screen.
std::optional<agyScreenPrompt> parseAgySubagentPrompt(std::string_view screen);
// The last tool calls of a transcript; none until the prompt descriptions
// read them.
std::vector<agyToolCall> agyLastToolCalls(const std::string& transcript);

}  // namespace pellora::daemon
