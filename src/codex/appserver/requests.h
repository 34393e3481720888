// The params of the server requests the daemon answers, and the answers
// Codex takes for them, as records: command, file-change and permissions
// approvals, MCP elicitations and `request_user_input` questions. Members
// that Codex may send as null may also be missing; both read as empty.
// Plain values: safe to copy between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/fwd.h"

namespace pellora::appserver {

struct NetworkApprovalContext {
  std::string Host;
  std::string Protocol;
};

// "item/commandExecution/requestApproval".
struct CommandApproval {
  std::string ThreadID;
  std::string TurnID;
  std::string ItemID;
  std::string ApprovalID;
  std::string Reason;
  std::string Command;
  std::string Cwd;
  std::string Kind;  // "writeStdin" for input to a running command
  std::optional<NetworkApprovalContext> NetworkApprovalContext_;
  json::Value AdditionalPermissions;            // a permission profile, raw
  std::vector<json::Value> AvailableDecisions;  // strings, or objects with an amendment
};

// "item/fileChange/requestApproval".
struct FileChangeApproval {
  std::string ThreadID;
  std::string TurnID;
  std::string ItemID;
  std::string Reason;
  std::string GrantRoot;
};

// "item/permissions/requestApproval".
struct PermissionsApproval {
  std::string ThreadID;
  std::string TurnID;
  std::string ItemID;
  std::string Cwd;
  std::string Reason;
  json::Value Permissions;  // a permission profile, raw
};

// A permission profile: network access and file-system paths.
struct SandboxEntry {
  std::string Access;  // "read", "write", "deny"
  json::Value Path;    // a sandbox path object, raw
};
struct FileSystemPermissions {
  std::vector<std::string> Read;
  std::vector<std::string> Write;
  std::vector<SandboxEntry> Entries;
};
struct NetworkPermissions {
  std::optional<bool> Enabled;
};
struct PermissionProfile {
  std::optional<NetworkPermissions> Network;
  std::optional<FileSystemPermissions> FileSystem;
};

// "mcpServer/elicitation/request".
struct Elicitation {
  std::string ThreadID;
  std::string TurnID;
  std::string ServerName;
  std::string Mode;  // "url", "form", ...
  std::string Message;
  json::Value RequestedSchema;
  std::string Url;
  std::string Title;
  std::string Description;
  json::Value Meta;  // "_meta"
};

// "item/tool/requestUserInput".
struct UserInputOption {
  std::string Label;
  std::string Description;
};
struct UserInputQuestion {
  std::string ID;
  std::string Header;
  std::string Question;
  bool IsOther = false;
  bool IsSecret = false;
  std::vector<UserInputOption> Options;
};
struct UserInput {
  std::string ThreadID;
  std::string TurnID;
  std::string ItemID;
  std::vector<UserInputQuestion> Questions;
};

// Answers; every member is always written, in this order.
struct DecisionResponse {
  std::string Decision;
};
struct PermissionsResponse {
  json::Value Permissions;
  std::string Scope;  // "turn" or "session"
};
struct ElicitationResponse {
  std::string Action;  // "accept", "decline"
  json::Value Content;  // null when absent
  json::Value Meta;     // "_meta", null when absent
};
struct UserInputAnswer {
  std::vector<std::string> Answers;
};
struct UserInputResponse {
  std::map<std::string, UserInputAnswer> Answers;  // by question id
};

void from_json(json::Reader& r, NetworkApprovalContext& v);
void from_json(json::Reader& r, CommandApproval& v);
void from_json(json::Reader& r, FileChangeApproval& v);
void from_json(json::Reader& r, PermissionsApproval& v);
void from_json(json::Reader& r, SandboxEntry& v);
void from_json(json::Reader& r, FileSystemPermissions& v);
void from_json(json::Reader& r, NetworkPermissions& v);
void from_json(json::Reader& r, PermissionProfile& v);
void from_json(json::Reader& r, Elicitation& v);
void from_json(json::Reader& r, UserInputOption& v);
void from_json(json::Reader& r, UserInputQuestion& v);
void from_json(json::Reader& r, UserInput& v);
void to_json(json::Value& j, const DecisionResponse& v);
void to_json(json::Value& j, const PermissionsResponse& v);
void to_json(json::Value& j, const ElicitationResponse& v);
void to_json(json::Value& j, const UserInputAnswer& v);
void to_json(json::Value& j, const UserInputResponse& v);

}  // namespace pellora::appserver
