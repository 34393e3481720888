// lsapi: the client of the language server that every running agy hosts on
// the loopback interface. It speaks the Connect protocol with JSON bodies:
// each call is a POST to "/exa.language_server_pb.LanguageServerService/"
// and the method, carrying the server's CSRF token in the header
// `x-codeium-csrf-token`. Client is a plain value with no connection state:
// any number of threads may use it, or copies of it, at once. The records
// are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/fwd.h"

namespace pellora::base {
class Context;
}
namespace pellora::net {
class Client;
}

namespace pellora::lsapi {

// A JSON text exactly as it was obtained (member order and blanks kept);
// empty when absent.
using RawJSON = std::string;

inline constexpr std::string_view kService = "exa.language_server_pb.LanguageServerService";
// "/" + kService + "/" + method.
std::string methodPath(std::string_view method);
// The text of member `key` of the JSON object `object` as written (the last
// of that name, as Go's decoder takes it); empty when absent.
std::string_view memberText(std::string_view object, std::string_view key);

// A call the server refused.
struct Error {
  int HTTPStatus = 0;  // 0 when it came in a stream's end message
  std::string Code;
  std::string Message;
  // "antigravity API: %d %s: %s"
  std::string Text() const;
};

// The package's error values; callers test for them with Is, which looks
// through wrapping.
base::Error ErrNoToken();          // "antigravity: this session's API token is not known yet"
base::Error ErrTokenRefused();     // "antigravity: the language server refused the token"
base::Error ErrNotPending();       // "antigravity: that step is no longer waiting for an answer"
base::Error ErrNoCascadeConfig();  // "antigravity: no cascade config is known for this conversation yet"
bool Is(const base::Error& err, const base::Error& value);
// The lsapi::Error that `err` is or wraps.
std::optional<Error> AsError(const base::Error& err);
// `e` as a base::Error whose text is e.Text() and which AsError reads back.
base::Error errorOf(const Error& e);
// The error of a refused reply (status and body): a refused token wraps
// ErrTokenRefused, anything else is the lsapi::Error.
base::Error responseError(int status, std::string_view body);
// Whether a refusal means the token was refused (401; code
// "unauthenticated"; a message holding "CSRF token").
bool refused(int status, const Error& e);
// An error that reads "<value's text>: <detail>" and wraps the value.
base::Error wrapValue(const base::Error& value, const std::string& detail);

// ---- wire records --------------------------------------------------------

struct TextItem {
  std::string text;
};

struct Media {
  std::string mimeType;
  std::string inlineData;  // standard base64; omitted when empty
  std::string uri;         // omitted when empty
};

struct SlashCommandInfo {
  std::string name;
  std::string modelFacingText;  // omitted when empty
  std::string type;
  std::string icon;            // omitted when empty
  std::string definitionPath;  // omitted when empty
};

struct SlashCommand {
  SlashCommandInfo info;
  std::string title;
  std::string description;
};

struct Workspace {
  std::string workspaceFolderAbsoluteUri;
};

struct TrajectoryMetadata {
  std::string rootConversationId;
  std::vector<std::string> workspaceUris;
};

struct TrajectorySummary {
  std::string summary;
  std::int64_t stepCount = 0;
  base::Time lastModifiedTime;
  std::string trajectoryId;
  std::string status;
  base::Time createdTime;
  base::Time lastUserInputTime;
  std::int64_t lastUserInputStepIndex = 0;
  std::vector<Workspace> workspaces;
  TrajectoryMetadata trajectoryMetadata;
  std::string trajectoryType;
  std::string latestExecutorTerminationReason;
};

struct AskQuestionOption {
  std::string id;
  std::string text;
};

struct AskQuestionEntry {
  std::string question;
  std::vector<AskQuestionOption> options;       // omitted when empty
  bool isMultiSelect = false;                   // omitted when false
  std::vector<std::string> selectedOptionIds;   // omitted when empty
  std::string writeInResponse;                  // omitted when empty
  bool skipped = false;                         // omitted when false
};

struct PermissionGrants {
  std::vector<std::string> allow;  // omitted when empty
};

struct PermissionAnswer {
  bool allow = false;
  std::string scope;                            // omitted when empty
  std::optional<PermissionGrants> persistGrants;  // omitted when none
};

struct AskQuestionAnswer {
  std::vector<AskQuestionEntry> responses;
  bool cancelled = false;  // omitted when false
};

struct ElicitationAnswer {
  std::string action;
  std::string contentJson;  // omitted when empty
};

struct ConfirmAnswer {
  bool confirm = false;
};

struct FilePermissionAnswer {
  bool allow = false;
  std::string absolutePathUri;  // omitted when empty
};

// An answer to a waiting step; the drivers set the member that fits what
// the step asks.
struct InteractionAnswer {
  std::string trajectoryId;
  std::int64_t stepIndex = 0;
  std::optional<PermissionAnswer> permission;
  std::optional<AskQuestionAnswer> askQuestion;
  std::optional<ElicitationAnswer> elicitation;
  std::optional<ConfirmAnswer> mcp;
  std::optional<FilePermissionAnswer> filePermission;
};

// What SendMessage sends.
struct Message {
  std::string Text;
  std::vector<lsapi::Media> Media;
  std::vector<std::string> Tags;
  std::string Delivery;
  RawJSON CascadeConfig;  // required
  RawJSON AgentSpec;
};

struct PermissionSpec;
class Stream;
struct StateUpdate;

// ---- the client ----------------------------------------------------------

struct Client {
  std::string Addr;   // host and port, normally "127.0.0.1:" and the port
  std::string Token;  // the CSRF token; empty until learned
  // Every request goes through it; none: a client without a time limit of
  // its own (the limits come from the contexts).
  std::shared_ptr<const net::Client> HTTP;
  const net::Client& http() const;

  // One unary call with `body` (a JSON text) as the request. With `reply`,
  // the answer's body is stored there for the caller to decode. Without a
  // deadline on `ctx` the call is bounded by 15 s.
  base::Status Call(const base::Context& ctx, std::string_view method, const std::string& body,
                    std::string* reply = nullptr) const;
  // One unary call with the request body `{}`; the answer's body undecoded.
  base::Result<std::string> CallRaw(const base::Context& ctx, std::string_view method) const;
  // Whether the server has the method (a GET of its path); needs no token.
  base::Result<bool> HasMethod(const base::Context& ctx, std::string_view method) const;

  // ---- operations
  base::Result<std::map<std::string, TrajectorySummary>> GetAllCascadeTrajectories(const base::Context& ctx) const;
  base::Status SendMessage(const base::Context& ctx, const std::string& conversation, const Message& m) const;
  base::Status SendUserCascadeMessage(const base::Context& ctx, const std::string& conversation,
                                      const std::string& text, const RawJSON& cascadeConfig) const;
  base::Status SendSlashCommand(const base::Context& ctx, const std::string& conversation, const std::string& args,
                                const SlashCommandInfo& info, const RawJSON& cascadeConfig) const;
  base::Result<std::vector<SlashCommand>> GetSlashCommands(const base::Context& ctx, const std::string& conversation,
                                                           const RawJSON& cascadeConfig) const;
  base::Status SetTitle(const base::Context& ctx, const std::string& conversation, const std::string& title) const;
  base::Status AnswerInteraction(const base::Context& ctx, const std::string& conversation,
                                 const InteractionAnswer& answer) const;
  base::Status HandleCascadeUserInteraction(const base::Context& ctx, const std::string& conversation,
                                            const std::string& trajectory, std::int64_t step, bool allow) const;
  base::Status HandleCascadeUserInteractionRaw(const base::Context& ctx, const std::string& conversation,
                                               const RawJSON& interaction) const;
  base::Status CancelCascadeInvocation(const base::Context& ctx, const std::string& conversation,
                                       bool killBackgroundTasks) const;

  // ---- the state stream (stream.cpp)
  // Opens the conversation's state stream, bounded by `ctx` alone; nothing
  // is sent without a token.
  base::Result<std::unique_ptr<Stream>> StreamAgentStateUpdates(const base::Context& ctx,
                                                                const std::string& conversation,
                                                                const std::string& subscriber) const;
  // The first state update of a new stream, which is then closed.
  base::Result<StateUpdate> Snapshot(const base::Context& ctx, const std::string& conversation,
                                     const std::string& subscriber) const;
};

// The rule that keeps a permission allowed; nullopt for no rule.
std::optional<std::string> PersistRule(const PermissionSpec* spec);

// ---- JSON of the records (client.cpp) -----------------------------------

void to_json(json::Value& j, const TextItem& v);
void from_json(json::Reader& r, TextItem& v);
void to_json(json::Value& j, const Media& v);
void from_json(json::Reader& r, Media& v);
void to_json(json::Value& j, const SlashCommandInfo& v);
void from_json(json::Reader& r, SlashCommandInfo& v);
void from_json(json::Reader& r, SlashCommand& v);
void from_json(json::Reader& r, Workspace& v);
void from_json(json::Reader& r, TrajectoryMetadata& v);
void from_json(json::Reader& r, TrajectorySummary& v);
void to_json(json::Value& j, const AskQuestionOption& v);
void from_json(json::Reader& r, AskQuestionOption& v);
void to_json(json::Value& j, const AskQuestionEntry& v);
void from_json(json::Reader& r, AskQuestionEntry& v);
void to_json(json::Value& j, const PermissionGrants& v);
void to_json(json::Value& j, const PermissionAnswer& v);
void to_json(json::Value& j, const AskQuestionAnswer& v);
void to_json(json::Value& j, const ElicitationAnswer& v);
void to_json(json::Value& j, const ConfirmAnswer& v);
void to_json(json::Value& j, const FilePermissionAnswer& v);
void to_json(json::Value& j, const InteractionAnswer& v);

// A JSON object written member by member, where a member may be a raw
// JSON text set in byte for byte.
class objectText {
 public:
  objectText& Raw(std::string_view key, std::string_view raw);  // an empty raw text is written as null
  objectText& RawOmitEmpty(std::string_view key, std::string_view raw);
  objectText& Value(std::string_view key, const json::Value& v);
  objectText& String(std::string_view key, std::string_view s);
  std::string Done() const { return text_ + "}"; }

 private:
  void key(std::string_view k);
  std::string text_ = "{";
};

}  // namespace pellora::lsapi
