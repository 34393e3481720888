// lsapi: the state stream of a conversation (`StreamAgentStateUpdates`), a
// Connect server stream of envelopes (a flag byte, a 4-byte big-endian
// length, a JSON payload), and the records of a state update, a step and
// a requested interaction. A Stream is read by one thread; Close may be
// called from another to end a blocked read. The records are plain values,
// never changed once returned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "antigravity/lsapi/client.h"

namespace pellora::net {
class BodyStream;
}

namespace pellora::lsapi {

struct ToolCall {
  std::string id;
  std::string name;
  std::string argumentsJson;
};

struct StepMetadata {
  base::Time createdAt;
  base::Time completedAt;
  std::string source;
  std::optional<ToolCall> toolCall;
};

struct PermissionResource {
  std::string action;  // "command", "mcp", ...
  std::string target;
};

struct PermissionSpec {
  PermissionResource resource;
  std::string persistSuggestionType;
  std::string suggestedPersistPattern;
  std::string reason;
  std::string actionDescription;
  std::string shellName;
};

struct AskQuestionSpec {
  std::vector<AskQuestionEntry> questions;
};

struct ElicitationSpec {
  std::string serverName;
  std::string mode;
  std::string message;
  std::string requestedSchemaJson;
  std::string url;
};

struct FilePermissionSpec {
  std::string absolutePathUri;
  bool isDirectory = false;
  std::string blockReason;
};

// What a waiting step asks of the user: the member that is present.
struct Interaction {
  std::optional<PermissionSpec> Permission;
  std::optional<AskQuestionSpec> AskQuestion;
  std::optional<ElicitationSpec> Elicitation;
  bool MCP = false;  // an MCP tool call waits for confirmation
  std::optional<FilePermissionSpec> FilePermission;
  RawJSON Raw;
};

struct UserInput {
  std::vector<TextItem> items;
  std::string userResponse;
  std::vector<std::string> tags;
  std::vector<lsapi::Media> media;
  RawJSON userAgentSpec;
  RawJSON userConfig;
};

struct PlannerResponse {
  std::string response;
  std::vector<ToolCall> toolCalls;
  std::string stopReason;
};

struct CombinedOutput {
  std::string full;
};

struct RunCommand {
  std::string commandLine;
  std::string cwd;
  std::optional<std::int64_t> exitCode;
  std::optional<CombinedOutput> combinedOutput;
};

struct Step {
  std::string Type;
  std::string Status;
  StepMetadata Metadata;
  std::optional<Interaction> RequestedInteraction;
  std::optional<lsapi::UserInput> UserInput;
  std::optional<lsapi::PlannerResponse> PlannerResponse;
  std::optional<lsapi::RunCommand> RunCommand;
  RawJSON Raw;

  bool HasTag(std::string_view tag) const;
};

struct ExecutorMetadata {
  std::string terminationReason;
  std::int64_t lastStepIdx = 0;
  RawJSON cascadeConfig;
};

struct StepsUpdate {
  std::vector<std::int64_t> indices;
  std::vector<std::shared_ptr<const Step>> steps;
  std::int64_t totalLength = 0;
};

struct MainTrajectoryUpdate {
  std::optional<StepsUpdate> stepsUpdate;
  std::string lastStepType;
};

struct StateUpdate {
  std::string conversationId;
  std::string trajectoryId;
  std::string status;
  std::string executableStatus;
  std::string executorLoopStatus;
  std::optional<ExecutorMetadata> executorMetadata;
  std::optional<MainTrajectoryUpdate> mainTrajectoryUpdate;
  bool fullyIdle = false;
  RawJSON Raw;  // the text of the `update` member as received

  // Tag -> step index of every user-input step tag that begins with
  // `prefix`; a tag met again later wins.
  std::map<std::string, std::int64_t> TaggedSteps(std::string_view prefix) const;
};

// A state update decoded from the text of an `update` member.
base::Result<StateUpdate> decodeUpdate(std::string_view text);
base::Result<Step> decodeStep(std::string_view text);

// The end of the input between messages (a clean end of the stream), and
// the end inside a message (a dropped connection).
base::Error ErrEOF();            // "EOF"
base::Error ErrUnexpectedEOF();  // "unexpected EOF"

// Reads up to n bytes; 0 at the end of the input.
using ByteSource = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;

struct envelope {
  std::uint8_t flags = 0;
  std::string payload;
};

// A buffered reader of envelopes over a byte source (64 KiB buffer).
class envelopeReader {
 public:
  explicit envelopeReader(ByteSource source) : source_(std::move(source)) {}
  base::Result<envelope> next();

 private:
  // Fills `out` with exactly n bytes; the count read when the input ended first.
  base::Result<std::size_t> readFull(char* out, std::size_t n);
  ByteSource source_;
  std::string buf_;
  std::size_t at_ = 0;
};

class Stream {
 public:
  Stream(std::shared_ptr<net::BodyStream> body, base::Context ctx);
  // Over any byte source (tests, and the stream's own body).
  explicit Stream(ByteSource source);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  base::Result<StateUpdate> Next();
  // The next update's JSON text undecoded; a null update comes as "null".
  base::Result<std::string> NextRaw();
  void Close();

 private:
  // The text of the next `update` member; `keepNull` returns a null one.
  base::Result<std::string> nextText(bool keepNull);
  std::shared_ptr<net::BodyStream> body_;
  envelopeReader reader_;
};

// The envelope of the stream request: flags 0 and `payload`'s length.
std::string frame(std::string_view payload);
// The error an end-of-stream payload stands for (ErrEOF for a clean end).
base::Error endStreamError(std::string_view payload);

}  // namespace pellora::lsapi
