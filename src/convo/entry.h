// The harness-neutral transcript record and the line parser type that every
// harness's parsing returns. Plain values: an Entry is safe to copy between
// threads (its tool inputs are shared and never changed); a Parser may keep
// state for its one file and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "json/fwd.h"

namespace pellora::convo {

// One tool call of a message.
struct ToolUse {
  std::string ID;
  std::string Name;
  // The call's arguments as recorded (a JSON object); null when absent.
  std::shared_ptr<const json::Value> Input;

  // The string stored under `key` in Input; empty when there is no input,
  // no such member, or the member is not a JSON string.
  std::string StringInput(std::string_view key) const;
};

// One tool result of a message.
struct ToolResult {
  std::string ToolUseID;
  std::string Content;  // as plain text
  bool IsError = false;
  bool Subagent = false;  // a subagent's report to its parent
};

// Context use reported with an assistant message.
struct Usage {
  std::int64_t Context = 0;  // tokens used
  std::int64_t Window = 0;   // the model's window; zero when not reported
};

// One record of an agent's transcript, whatever the agent. A field the
// harness has no source for stays at its zero value, which means absent.
struct Entry {
  std::string Type;     // "user", "assistant", "system", "queue-operation", ...
  std::string Subtype;  // of "system" records: "turn_duration", "local_command", ...
  std::string UUID;
  bool IsSidechain = false;
  std::string SessionID;
  std::string Cwd;
  std::string GitBranch;
  base::Time Timestamp;
  std::string Role;                // "user" or "assistant" on messages
  std::vector<std::string> Texts;  // untrimmed; empty pieces left out
  std::vector<ToolUse> ToolUses;
  std::vector<ToolResult> ToolResults;
  std::string QueuedText;      // of a queue operation
  std::string QueueOperation;  // "enqueue", ...
  std::string ClientID;
  std::string ContinuedIn;  // the session this one continues in
  bool Queued = false;      // a prompt queued while the agent worked
  bool Local = false;       // a local command's input or output
  bool Meta = false;        // written by the agent's program itself
  std::string Phase;        // "commentary" or "final_answer"
  base::Duration TurnDuration{0};
  bool Interrupted = false;
  std::string TurnError;
  bool EndsTurn = false;
  std::optional<convo::Usage> Usage;
  std::string Notice;  // kind of a "notice" record
};

// Turns one transcript line (bytes, without its line break) into a record,
// or nullopt when the line holds nothing the daemon uses. Never fails.
using Parser = std::function<std::optional<Entry>(std::string_view line)>;

}  // namespace pellora::convo
