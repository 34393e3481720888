// One step line of an agy transcript into one transcript record. A step is
// a JSON object (step_index, source, type, status, created_at, content,
// error, tool_calls, token counts); parseStep reads it against the
// conversation id of its transcript and the transcript's conversation
// state (state.h), which pairs tool calls with their results across steps.
// Without an id and a state the parse is stateless. The package logger and
// the step types already reported share one lock; everything else here is
// a pure function of its arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "convo/entry.h"
#include "json/fwd.h"

namespace re2 {
class RE2;
}

namespace pellora::antigravity {

class convState;

// The agy release these step types were checked against.
inline constexpr std::string_view kAgyVersion = "1.3.6";

// One tool call of an assistant step.
struct toolCall {
  std::string name;
  json::Value args;  // as written; null when absent
};

// The members of a step line that are read.
struct step {
  std::int64_t step_index = 0;
  std::string source;
  std::string type;
  std::string status;
  std::string created_at;
  std::string content;
  std::string error;
  std::vector<toolCall> tool_calls;
  std::int64_t input_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t output_tokens = 0;
};

// A step line decoded; nullopt when it is not a JSON object whose read
// members have their JSON types.
std::optional<step> decodeStep(std::string_view line);

// The record of one step line; nullopt for a line that yields none.
std::optional<convo::Entry> parseStep(std::string_view line, const std::string& conversation, convState* state);

// "<conversation>:<index>", or "step-<index>" without a conversation.
std::string stepUUID(std::string_view conversation, std::int64_t index);

// The first non-blank line of `text`, trimmed; past 160 bytes it is cut at
// the last character boundary at or before byte 159 and "…" is added.
std::string firstLine(std::string_view text);

// The function through which step types this package does not read are
// reported, once per type for the process.
void SetLogf(base::LogFunc logf);
void unsetLogf();  // for tests

// Pieces of parseStep.
std::string resultText(std::string_view content);
std::optional<std::int64_t> exitCode(std::string_view content);
std::string commandOutput(std::string_view text, std::int64_t code);
// The notice text of a finished background task; nullopt when the content
// reports none.
std::optional<std::string> backgroundFinished(std::string_view content);
void logUnknown(const std::string& type);

// The patterns of agy's texts, compiled once.
struct patterns {
  const re2::RE2& exitLine;       // "The command exited with code N."
  const re2::RE2& resultHeader;   // "Created At: ", "Completed At: "
  const re2::RE2& background;     // a finished background task and its result
  const re2::RE2& message;        // "[Message] timestamp=… sender=… content=…"
  const re2::RE2& createdId;      // "conversationId": "<36 characters>"
  const re2::RE2& taskStarted;    // "background task with task id: X"
  const re2::RE2& taskFinished;   // Task id "X" finished
};
const patterns& agyPatterns();

}  // namespace pellora::antigravity
