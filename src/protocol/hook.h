// Agent-link requests: the bodies that `pellora hook` processes and each
// session's `pellora mcp` server post to the daemon's local API, and the
// answers they read back. Plain values: a record is safe to copy between
// threads; one object is not for concurrent writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "json/fwd.h"
#include "protocol/envelope.h"
#include "protocol/question.h"

namespace pellora::protocol {

// Body of POST /hook/stop: an agent's turn ended. The daemon also makes one
// for Codex and Antigravity turns that end without a hook.
struct StopRequest {
  int claude_pid = 0;
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  bool stop_hook_active = false;  // a Stop hook already blocked this stop once
  std::string harness;            // "codex" or "antigravity"; empty for Claude Code
  std::string turn_id;
  std::string last_assistant_message;
  std::string termination_reason;
  std::string turn_error;
};

// Answer of POST /hook/stop.
struct StopResponse {
  std::string followup;  // when set, the hook blocks the stop with it as the reason
};

// Body of POST /hook/tool: a tool is about to run, has run, or asks for
// permission.
struct ToolHookRequest {
  int claude_pid = 0;
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string event;  // the agent's hook event name, "PreToolUse" ...
  std::string tool_name;
  std::string tool_use_id;
  bool background = false;  // the input's run_in_background
  std::string agent_id;     // the subagent using the tool
  json::Value tool_input;   // as the agent gave it; null when none
  base::Time at;
};

// Answer of POST /hook/tool.
struct ToolHookResponse {
  bool stop = false;  // the tool must not run
  std::string reason;
  std::string context;  // added context for the agent
};

// Body of POST /hook/session-start: a session started or resumed.
struct SessionStartRequest {
  int claude_pid = 0;
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string source;  // as the agent reports it, such as "resume"
  std::string mux_session;
  std::string mux_pane;
  std::string harness;     // "codex" or "antigravity"; empty for Claude Code
  std::string app_server;  // for Codex: "shared" or "private"
};

// Body of POST /hook/session-end.
struct SessionEndRequest {
  int claude_pid = 0;
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string reason;
};

// Body of POST /hook/notification.
struct NotificationRequest {
  int claude_pid = 0;
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string kind;  // the notification's type, such as "permission_prompt"
  std::string message;
};

// Body of POST /mcp/permission: a permission request that Claude Code sent
// over the session's channel, relayed by its MCP server.
struct PermissionRequest {
  std::string session_id;  // required
  int claude_pid = 0;
  int pid = 0;             // the MCP server's own process id
  std::string request_id;  // Claude Code's id of the request; required
  std::string tool_name;
  std::string description;
  std::string input_preview;  // the tool's input as text
  bool resend = false;        // relayed before and sent again
};

// Body of POST /hook/question: the question hook's long poll for answers.
struct QuestionWaitRequest {
  std::string session_id;
  int claude_pid = 0;
  json::Value tool_input;  // the question tool's input; null when none
  bool resume = false;     // continues an earlier wait for the same questions
};

// Answer of POST /hook/question.
struct QuestionWaitResponse {
  QuestionAnswers answers;  // as BuildAnswers makes it
  bool retry = false;       // no answer yet: call again with resume
};

// Body of POST /mcp/attach and POST /mcp/detach, "attach" in both.
struct Attach {
  std::string type{kTypeAttach};
  std::string session_id;  // required
  std::string cwd;         // empty when detaching
  int pid = 0;             // the MCP server's own process id
  int claude_pid = 0;
  // Never part of the JSON: the satellite host the attach came through, set
  // by the daemon.
  std::string Host;
};

// A verdict on a permission request, handed to Claude Code.
struct DeliverPermission {
  std::string request_id;
  std::string behavior;  // "allow" or "deny"
};

// The reply id of a delivered verdict: this prefix and the request id.
inline constexpr std::string_view kPermissionReplyPrefix = "permission-";

// Answer of GET /mcp/wait, "deliver": something to hand to the agent.
struct Deliver {
  std::string type{kTypeDeliver};
  std::string reply_id;
  std::string text;                 // empty for a verdict
  std::vector<std::string> images;  // paths of pictures saved with the reply
  std::optional<DeliverPermission> permission;
};

// Body of POST /mcp/ack: the server pushed that delivery into its session.
struct MCPAck {
  std::string reply_id;
  std::string session_id;
};

void to_json(json::Value& j, const StopRequest& v);
void from_json(json::Reader& r, StopRequest& v);
void to_json(json::Value& j, const StopResponse& v);
void from_json(json::Reader& r, StopResponse& v);
void to_json(json::Value& j, const ToolHookRequest& v);
void from_json(json::Reader& r, ToolHookRequest& v);
void to_json(json::Value& j, const ToolHookResponse& v);
void from_json(json::Reader& r, ToolHookResponse& v);
void to_json(json::Value& j, const SessionStartRequest& v);
void from_json(json::Reader& r, SessionStartRequest& v);
void to_json(json::Value& j, const SessionEndRequest& v);
void from_json(json::Reader& r, SessionEndRequest& v);
void to_json(json::Value& j, const NotificationRequest& v);
void from_json(json::Reader& r, NotificationRequest& v);
void to_json(json::Value& j, const PermissionRequest& v);
void from_json(json::Reader& r, PermissionRequest& v);
void to_json(json::Value& j, const QuestionWaitRequest& v);
void from_json(json::Reader& r, QuestionWaitRequest& v);
void to_json(json::Value& j, const QuestionWaitResponse& v);
void from_json(json::Reader& r, QuestionWaitResponse& v);
void to_json(json::Value& j, const Attach& v);
void from_json(json::Reader& r, Attach& v);
void to_json(json::Value& j, const DeliverPermission& v);
void from_json(json::Reader& r, DeliverPermission& v);
void to_json(json::Value& j, const Deliver& v);
void from_json(json::Reader& r, Deliver& v);
void to_json(json::Value& j, const MCPAck& v);
void from_json(json::Reader& r, MCPAck& v);

}  // namespace pellora::protocol
