// Permission prompts: the pending request an agent makes before a tool runs,
// its short and long preview for the apps, the user's verdict and the
// daemon's answer about it. Plain values: a record is safe to copy between
// threads; one object is not for concurrent writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/fwd.h"
#include "protocol/envelope.h"

namespace pellora::protocol {

// Limits of the two previews of a prompt.
inline constexpr int kPromptPreviewLines = 40;
inline constexpr std::size_t kPromptSummaryBytes = 2000;
inline constexpr std::size_t kPromptDetailBytes = 3000;

// A pending permission request, as the session's waiting state holds it.
struct PermissionPrompt {
  std::string request_id;  // the agent's id of the request
  std::string tool;
  std::string description;  // what the call does, in the agent's words
  std::string summary;      // short preview: at most 40 lines, 2000 bytes
  std::string detail;       // long preview: at most 40 lines, 3000 bytes
  std::string answered;     // the answer given, once answered
  std::vector<std::string> behaviors;  // answers it takes beyond allow/deny
  std::string allow_session_covers;
  // Never part of the JSON: the tool's input as the hook received it, and as
  // text as the agent's channel relayed it.
  json::Value HookInput;
  std::string InputPreview;

  // Fills summary, detail and, when empty, description from `tool` and the
  // two inputs above.
  void BuildPromptPreview();
};

// App to daemon, "permission_verdict": the user's answer to a prompt.
struct PermissionVerdict {
  std::string type{kTypePermissionVerdict};
  std::string session_id;
  std::string request_id;
  std::string behavior;  // "allow", "deny" or, where taken, "allow_session"
};

// Daemon to app, "permission_status": the outcome of a verdict.
struct PermissionStatus {
  std::string type{kTypePermissionStatus};
  std::string session_id;
  std::string request_id;
  bool ok = false;
  std::string error;  // a sentence for the user when not ok
};

// Whether `id` is a Claude Code permission request id: five lower-case
// ASCII letters, none of them "l".
bool ValidRequestID(std::string_view id);

// `text` cut to at most `max_lines` lines and `max_bytes` bytes without
// splitting a character; "\n…" is appended when anything was cut.
std::string ClipPreview(std::string_view text, int max_lines, std::size_t max_bytes);

void to_json(json::Value& j, const PermissionPrompt& v);
void from_json(json::Reader& r, PermissionPrompt& v);
void to_json(json::Value& j, const PermissionVerdict& v);
void from_json(json::Reader& r, PermissionVerdict& v);
void to_json(json::Value& j, const PermissionStatus& v);
void from_json(json::Reader& r, PermissionStatus& v);

}  // namespace pellora::protocol
