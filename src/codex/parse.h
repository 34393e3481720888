// The rollout parser: one JSON line of a Codex rollout into at most one
// transcript record. The frame (parse.cpp) decodes the line's envelope and
// hands the payload to the reader of its record type: response items
// (parse_items.cpp), event messages and the turn items they carry
// (parse_events.cpp), file changes (parse_changes.cpp) and multi-agent
// records (parse_subagent.cpp). A parser keeps a little memory per file
// (ignored call ids, spawned agents, pending prompts) under its own lock,
// so it may be called from several threads; the package's parser cache,
// default parser and log state have locks of their own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "convo/entry.h"
#include "json/fwd.h"

namespace pellora::codex {

// A rollout's history form, from its session_meta: in "paginated" files the
// conversation is read from turn items, in "legacy" ones from response items.
inline constexpr std::string_view kPaginated = "paginated";
inline constexpr std::string_view kLegacy = "legacy";

// The parser of the rollout at `path`, kept per file (1,024 files, the
// cache emptied whole when full) once its session_meta can be read; until
// then the shared default parser.
convo::Parser ParserFor(const std::string& path);

// One line through the shared default parser, for lines read without a file.
std::optional<convo::Entry> parseWithDefault(std::string_view line);

// The log function through which record kinds this package does not read
// are reported, once per kind for the process.
void SetLogf(base::LogFunc logf);
// No log function again, as at start (for tests).
void unsetLogf();

// "codex-" and 24 hexadecimal digits of the SHA-256 of the trimmed line.
std::string lineID(std::string_view line);

// The placeholder of a record this package does not read, logged once per kind.
convo::Entry unknown(std::string_view line, std::string_view kind, base::Time t);

// A subagent's activity record.
struct subAgentActivity {
  std::string event_id;
  std::string kind;
  std::string agent_thread_id;
  std::string agent_path;
};

using EntryOrNone = std::optional<convo::Entry>;

class parser {
 public:
  explicit parser(std::string_view mode) : mode_(mode) {}
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  const std::string& mode() const { return mode_; }

  EntryOrNone parse(std::string_view line);

  // Record readers: the whole line (for line ids), the payload, the line's time.
  EntryOrNone event(std::string_view line, const json::Value& payload, base::Time t);
  EntryOrNone turnItem(std::string_view line, const json::Value& item, base::Time t);
  EntryOrNone responseItem(std::string_view line, const json::Value& payload, base::Time t);
  EntryOrNone agentMail(std::string_view line, const json::Value& payload, base::Time t);

  // Multi-agent records.
  EntryOrNone subAgent(const std::string& id, base::Time t, const subAgentActivity& activity);
  EntryOrNone agentStates(const std::string& id, const json::Value* statuses, base::Time t);
  // Whether a function call is a multi-agent call, which is then noted or ignored.
  bool collabCall(const std::string& call_id, const std::string& name, const std::string& ns,
                  const json::Value& arguments);
  EntryOrNone collabOutput(const std::string& call_id, const std::string& kind, const std::string& text,
                           base::Time t);
  std::string noteAgent(const std::string& thread, const std::string& path);
  std::string agentCall(const std::string& thread, const std::string& path);
  void notePrompt(const std::string& id, const std::string& prompt);
  std::string takePrompt(const std::string& id);
  void noteCollab(const std::string& id, const std::string& kind);
  std::optional<std::string> collabKind(const std::string& id);

  void ignore(const std::string& id);
  bool isIgnored(const std::string& id);

 private:
  const std::string mode_;
  std::mutex mu_;  // guards the maps below
  std::unordered_set<std::string> ignored_;
  std::unordered_map<std::string, std::string> agents_;  // thread id to label
  std::unordered_map<std::string, std::string> paths_;   // agent path to thread id
  std::unordered_map<std::string, std::string> collab_;  // call id to "spawn_agent" or "wait_agent"
  std::optional<std::unordered_map<std::string, std::string>> prompts_;  // spawn call id to prompt
};

// The entry of a patch's file changes (path to change record), or none when
// no change could be read.
EntryOrNone fileChange(const std::string& id, const json::Value* changes, bool failed, const std::string& status,
                       const std::string& stderr_text, base::Time t);

struct hunk {
  std::string old_text;
  std::string new_text;
};
// The old and new text of each hunk of a unified diff.
std::vector<hunk> diffHunks(std::string_view diff);

// A subagent's task name made readable: words split at "_", "-" and white
// space, joined by blanks, the first letter upper-cased.
std::string humanTaskName(std::string_view name);

// A final-answer mail between agents: its sender and answer.
struct finalAnswer {
  std::string sender;
  std::string answer;
};
std::optional<finalAnswer> FinalAnswer(std::string_view text);

// The text of an aborted turn's reason.
std::string abortText(std::string_view reason);

// Entry builders the readers share. entryOf sets the role of an
// "assistant" or "user" entry to its type.
convo::Entry entryOf(std::string type, std::string subtype, std::string id, base::Time t);
convo::Entry assistantEntry(std::string id, base::Time t);
convo::Entry noticeEntry(std::string id, std::string notice, std::string text, base::Time t);
convo::Entry toolStep(std::string id, std::string name, std::shared_ptr<const json::Value> input,
                      std::string content, bool is_error, base::Time t);
std::shared_ptr<const json::Value> inputOf(json::Value v);

}  // namespace pellora::codex
