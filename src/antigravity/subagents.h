// agy's subagent records: for each subagent a conversation starts, agy
// writes brain/<parent>/.system_generated/subagents/<child>.json. The tree
// of conversations they form (children, descendants, parent, root) is read
// from disk on every call; the lookup of one child's record is cached
// (found records for good, misses for 60 s, 20,000 entries a table) under
// one lock held only for table reads and writes. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace pellora::antigravity {

struct SubagentRecord {
  std::string ConversationID;
  struct descriptor {
    std::string TypeName;
    std::string Role;
  } Descriptor;
  std::string State;
  std::int64_t SpawnStepIndex = 0;
  std::string Parent;  // the conversation directory the record lies in

  // The role, else the type name with "_" as blanks ("self" counts as none).
  std::string Name() const;
  // The id of the parent's call that started the subagent.
  std::string CallID() const;
};

inline constexpr std::string_view kKilled = "SUBAGENT_STATE_KILLED";
inline constexpr int kSubagentDepth = 8;
inline constexpr std::size_t kSubagentCacheLimit = 20000;

// brain/<parent>/.system_generated/subagents.
std::string subagentsDir(std::string_view brain, std::string_view parent);

std::optional<SubagentRecord> readSubagentRecord(const std::string& path);
// The records in the parent's subagents directory, in file-name order.
std::vector<SubagentRecord> SubagentsOf(const std::string& brain, const std::string& parent);
// Breadth first below `root`, at most 8 levels, each conversation once.
std::vector<SubagentRecord> Descendants(const std::string& brain, const std::string& root);
// The record that makes `conversation` a subagent; `now` times the misses.
std::optional<SubagentRecord> SubagentRecordOf(const std::string& brain, const std::string& conversation,
                                               base::Time now);
std::optional<SubagentRecord> SubagentRecordOf(const std::string& brain, const std::string& conversation);
void rememberSubagent(const std::string& brain, const SubagentRecord& record);
// The direct parent of a subagent's transcript.
std::optional<std::string> SubagentOf(const std::string& transcript);
struct root {
  std::string id;
  bool moved = false;
};
// The root conversation above `conversation` (at most 8 levels up).
root RootOf(const std::string& brain, const std::string& conversation);

// A message between conversations: its sender and text.
struct message {
  std::string sender;
  std::string text;
};
std::optional<message> messageFrom(std::string_view text);
// The ids after "Created the following subagents:" in a step's content.
std::vector<std::string> createdSubagents(std::string_view content);

}  // namespace pellora::antigravity
