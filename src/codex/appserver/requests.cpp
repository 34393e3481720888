// The server-request records: how each is read from Codex's params and how
// each answer is written.
#include "codex/appserver/requests.h"

#include "json/record.h"

namespace pellora::appserver {

// Ties the member names of Codex's JSON to record fields, in one direction per record: requests
// are read by from_json and answers are written by to_json. Records nested in others, such as the
// options of a question, have an overload of their own. Permission profiles inside approvals stay
// raw JSON here, and PermissionProfile is their typed form.
void from_json(json::Reader& r, NetworkApprovalContext& v) {
  r.Read("host", v.Host);
  r.Read("protocol", v.Protocol);
}

void from_json(json::Reader& r, CommandApproval& v) {
  r.Read("threadId", v.ThreadID);
  r.Read("turnId", v.TurnID);
  r.Read("itemId", v.ItemID);
  r.Read("approvalId", v.ApprovalID);
  r.Read("reason", v.Reason);
  r.Read("command", v.Command);
  r.Read("cwd", v.Cwd);
  r.Read("kind", v.Kind);
  // Optional, so a command approval without a network context differs from one whose host is an
  // empty string.
  r.Read("networkApprovalContext", v.NetworkApprovalContext_);
  r.Read("additionalPermissions", v.AdditionalPermissions);
  r.Read("availableDecisions", v.AvailableDecisions);
}

void from_json(json::Reader& r, FileChangeApproval& v) {
  r.Read("threadId", v.ThreadID);
  r.Read("turnId", v.TurnID);
  r.Read("itemId", v.ItemID);
  r.Read("reason", v.Reason);
  r.Read("grantRoot", v.GrantRoot);
}

void from_json(json::Reader& r, PermissionsApproval& v) {
  r.Read("threadId", v.ThreadID);
  r.Read("turnId", v.TurnID);
  r.Read("itemId", v.ItemID);
  r.Read("cwd", v.Cwd);
  r.Read("reason", v.Reason);
  r.Read("permissions", v.Permissions);
}

void from_json(json::Reader& r, SandboxEntry& v) {
  r.Read("access", v.Access);
  // Kept as raw JSON, unlike the plain strings in the read and write lists.
  r.Read("path", v.Path);
}

void from_json(json::Reader& r, FileSystemPermissions& v) {
  r.Read("read", v.Read);
  r.Read("write", v.Write);
  r.Read("entries", v.Entries);
}

// Enabled is an optional bool, so a profile that says nothing about the network stays distinct
// from one that says false.
void from_json(json::Reader& r, NetworkPermissions& v) { r.Read("enabled", v.Enabled); }

void from_json(json::Reader& r, PermissionProfile& v) {
  r.Read("network", v.Network);
  r.Read("fileSystem", v.FileSystem);
}

void from_json(json::Reader& r, Elicitation& v) {
  r.Read("threadId", v.ThreadID);
  r.Read("turnId", v.TurnID);
  r.Read("serverName", v.ServerName);
  r.Read("mode", v.Mode);
  r.Read("message", v.Message);
  r.Read("requestedSchema", v.RequestedSchema);
  r.Read("url", v.Url);
  r.Read("title", v.Title);
  r.Read("description", v.Description);
  r.Read("_meta", v.Meta);
}

void from_json(json::Reader& r, UserInputOption& v) {
  r.Read("label", v.Label);
  r.Read("description", v.Description);
}

void from_json(json::Reader& r, UserInputQuestion& v) {
  r.Read("id", v.ID);
  r.Read("header", v.Header);
  r.Read("question", v.Question);
  r.Read("isOther", v.IsOther);
  r.Read("isSecret", v.IsSecret);
  r.Read("options", v.Options);
}

void from_json(json::Reader& r, UserInput& v) {
  r.Read("threadId", v.ThreadID);
  r.Read("turnId", v.TurnID);
  r.Read("itemId", v.ItemID);
  r.Read("questions", v.Questions);
}

void to_json(json::Value& j, const DecisionResponse& v) {
  json::Writer w(j);
  w.Always("decision", v.Decision);
}

void to_json(json::Value& j, const PermissionsResponse& v) {
  json::Writer w(j);
  w.Always("permissions", v.Permissions);
  w.Always("scope", v.Scope);
}

// Content and Meta are JSON values, so an answer without them still carries both members, as null.
void to_json(json::Value& j, const ElicitationResponse& v) {
  json::Writer w(j);
  w.Always("action", v.Action);
  w.Always("content", v.Content);
  w.Always("_meta", v.Meta);
}

void to_json(json::Value& j, const UserInputAnswer& v) {
  json::Writer w(j);
  w.Always("answers", v.Answers);
}

// The name "answers" appears at two levels: the outer one maps question ids, the inner one lists
// the strings. One reply "yes" to question q1 gives {"answers":{"q1":{"answers":["yes"]}}}.
void to_json(json::Value& j, const UserInputResponse& v) {
  json::Writer w(j);
  w.Always("answers", v.Answers);
}

}  // namespace pellora::appserver
