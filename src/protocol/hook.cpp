/*
 * Converts the records of the hook routes and of the agent link to and from JSON. Each record has
 * a to_json and a from_json that name the same keys, and the two must change together: a key
 * missing from one side is lost on a round trip. The order of the writes is the order of the keys
 * in the text. Always keeps a key even for an empty value, while OmitEmpty drops it, so the choice
 * between them decides what a receiver can rely on.
 */
#include "protocol/hook.h"

#include "json/record.h"

namespace pellora::protocol {

// Here transcript_path, cwd and stop_hook_active are written even when empty or false. The other
// hook requests below drop an empty transcript_path or cwd, so a receiver cannot expect the same
// keys from all of them.
void to_json(json::Value& j, const StopRequest& v) {
  json::Writer w(j);
  w.OmitEmpty("claude_pid", v.claude_pid);
  w.Always("session_id", v.session_id);
  w.Always("transcript_path", v.transcript_path);
  w.Always("cwd", v.cwd);
  w.Always("stop_hook_active", v.stop_hook_active);
  w.OmitEmpty("harness", v.harness);
  w.OmitEmpty("turn_id", v.turn_id);
  w.OmitEmpty("last_assistant_message", v.last_assistant_message);
  // Both termination_reason and turn_error leave no key when empty, so their absence is all that
  // marks a stop without them.
  w.OmitEmpty("termination_reason", v.termination_reason);
  w.OmitEmpty("turn_error", v.turn_error);
}

void from_json(json::Reader& r, StopRequest& v) {
  r.Read("claude_pid", v.claude_pid);
  r.Read("session_id", v.session_id);
  r.Read("transcript_path", v.transcript_path);
  r.Read("cwd", v.cwd);
  r.Read("stop_hook_active", v.stop_hook_active);
  r.Read("harness", v.harness);
  r.Read("turn_id", v.turn_id);
  r.Read("last_assistant_message", v.last_assistant_message);
  r.Read("termination_reason", v.termination_reason);
  r.Read("turn_error", v.turn_error);
}

// With no followup the key is absent, so a receiver must take a missing key as no followup.
void to_json(json::Value& j, const StopResponse& v) {
  json::Writer w(j);
  w.OmitEmpty("followup", v.followup);
}

void from_json(json::Reader& r, StopResponse& v) { r.Read("followup", v.followup); }

// Only session_id, event and at are certain to be in the text. The rest depends on the event and
// is dropped when empty, so a reader cannot tell an empty tool_name from one never set.
void to_json(json::Value& j, const ToolHookRequest& v) {
  json::Writer w(j);
  w.OmitEmpty("claude_pid", v.claude_pid);
  w.Always("session_id", v.session_id);
  w.OmitEmpty("transcript_path", v.transcript_path);
  w.OmitEmpty("cwd", v.cwd);
  w.Always("event", v.event);
  w.OmitEmpty("tool_name", v.tool_name);
  w.OmitEmpty("tool_use_id", v.tool_use_id);
  w.OmitEmpty("background", v.background);
  w.OmitEmpty("agent_id", v.agent_id);
  w.OmitEmpty("tool_input", v.tool_input);
  // Written even when unset, unlike the optional times of other records, so a receiver finds the
  // key in every request.
  w.Always("at", v.at);
}

void from_json(json::Reader& r, ToolHookRequest& v) {
  r.Read("claude_pid", v.claude_pid);
  r.Read("session_id", v.session_id);
  r.Read("transcript_path", v.transcript_path);
  r.Read("cwd", v.cwd);
  r.Read("event", v.event);
  r.Read("tool_name", v.tool_name);
  r.Read("tool_use_id", v.tool_use_id);
  r.Read("background", v.background);
  r.Read("agent_id", v.agent_id);
  r.Read("tool_input", v.tool_input);
  r.Read("at", v.at);
}

// All three members can be dropped, so a response that asks for nothing carries no keys. A missing
// stop must therefore read as not stopping.
void to_json(json::Value& j, const ToolHookResponse& v) {
  json::Writer w(j);
  w.OmitEmpty("stop", v.stop);
  w.OmitEmpty("reason", v.reason);
  w.OmitEmpty("context", v.context);
}

void from_json(json::Reader& r, ToolHookResponse& v) {
  r.Read("stop", v.stop);
  r.Read("reason", v.reason);
  r.Read("context", v.context);
}

// Only session_id is certain here. Every other member is dropped when empty, the working directory
// and harness included, so a receiver needs an answer for each one missing.
void to_json(json::Value& j, const SessionStartRequest& v) {
  json::Writer w(j);
  w.OmitEmpty("claude_pid", v.claude_pid);
  w.Always("session_id", v.session_id);
  w.OmitEmpty("transcript_path", v.transcript_path);
  w.OmitEmpty("cwd", v.cwd);
  w.OmitEmpty("source", v.source);
  w.OmitEmpty("mux_session", v.mux_session);
  w.OmitEmpty("mux_pane", v.mux_pane);
  w.OmitEmpty("harness", v.harness);
  w.OmitEmpty("app_server", v.app_server);
}

void from_json(json::Reader& r, SessionStartRequest& v) {
  r.Read("claude_pid", v.claude_pid);
  r.Read("session_id", v.session_id);
  r.Read("transcript_path", v.transcript_path);
  r.Read("cwd", v.cwd);
  r.Read("source", v.source);
  r.Read("mux_session", v.mux_session);
  r.Read("mux_pane", v.mux_pane);
  r.Read("harness", v.harness);
  r.Read("app_server", v.app_server);
}

// Shares its first four keys, in the same order, with the session start and notification requests,
// and adds only the reason.
void to_json(json::Value& j, const SessionEndRequest& v) {
  json::Writer w(j);
  w.OmitEmpty("claude_pid", v.claude_pid);
  w.Always("session_id", v.session_id);
  w.OmitEmpty("transcript_path", v.transcript_path);
  w.OmitEmpty("cwd", v.cwd);
  w.OmitEmpty("reason", v.reason);
}

void from_json(json::Reader& r, SessionEndRequest& v) {
  r.Read("claude_pid", v.claude_pid);
  r.Read("session_id", v.session_id);
  r.Read("transcript_path", v.transcript_path);
  r.Read("cwd", v.cwd);
  r.Read("reason", v.reason);
}

// The kind is written even when empty, since it tells notifications apart; the message is optional
// detail.
void to_json(json::Value& j, const NotificationRequest& v) {
  json::Writer w(j);
  w.OmitEmpty("claude_pid", v.claude_pid);
  w.Always("session_id", v.session_id);
  w.OmitEmpty("transcript_path", v.transcript_path);
  w.OmitEmpty("cwd", v.cwd);
  w.Always("kind", v.kind);
  w.OmitEmpty("message", v.message);
}

void from_json(json::Reader& r, NotificationRequest& v) {
  r.Read("claude_pid", v.claude_pid);
  r.Read("session_id", v.session_id);
  r.Read("transcript_path", v.transcript_path);
  r.Read("cwd", v.cwd);
  r.Read("kind", v.kind);
  r.Read("message", v.message);
}

// Puts session_id before claude_pid, the reverse of the requests above, which matters to anything
// that compares the text. The session, request and tool name are always present; description and
// preview may be missing.
void to_json(json::Value& j, const PermissionRequest& v) {
  json::Writer w(j);
  w.Always("session_id", v.session_id);
  w.OmitEmpty("claude_pid", v.claude_pid);
  // A separate key from claude_pid: the two may both appear, and either is dropped on its own when
  // empty.
  w.OmitEmpty("pid", v.pid);
  w.Always("request_id", v.request_id);
  w.Always("tool_name", v.tool_name);
  w.OmitEmpty("description", v.description);
  w.OmitEmpty("input_preview", v.input_preview);
  w.OmitEmpty("resend", v.resend);
}

void from_json(json::Reader& r, PermissionRequest& v) {
  r.Read("session_id", v.session_id);
  r.Read("claude_pid", v.claude_pid);
  r.Read("pid", v.pid);
  r.Read("request_id", v.request_id);
  r.Read("tool_name", v.tool_name);
  r.Read("description", v.description);
  r.Read("input_preview", v.input_preview);
  r.Read("resend", v.resend);
}

// A false resume leaves no key, so a first wait and a request that says nothing about resuming
// look the same in the text.
void to_json(json::Value& j, const QuestionWaitRequest& v) {
  json::Writer w(j);
  w.Always("session_id", v.session_id);
  w.OmitEmpty("claude_pid", v.claude_pid);
  w.OmitEmpty("tool_input", v.tool_input);
  w.OmitEmpty("resume", v.resume);
}

void from_json(json::Reader& r, QuestionWaitRequest& v) {
  r.Read("session_id", v.session_id);
  r.Read("claude_pid", v.claude_pid);
  r.Read("tool_input", v.tool_input);
  r.Read("resume", v.resume);
}

// Both members are dropped when empty, so a response with neither is possible and must be told
// apart from one with answers and from one that asks for a retry.
void to_json(json::Value& j, const QuestionWaitResponse& v) {
  json::Writer w(j);
  w.OmitEmpty("answers", v.answers);
  w.OmitEmpty("retry", v.retry);
}

void from_json(json::Reader& r, QuestionWaitResponse& v) {
  r.Read("answers", v.answers);
  r.Read("retry", v.retry);
}

// Carries its type as the first key. Unlike in PermissionRequest, pid is written even when empty;
// claude_pid is still optional.
void to_json(json::Value& j, const Attach& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("cwd", v.cwd);
  w.Always("pid", v.pid);
  w.OmitEmpty("claude_pid", v.claude_pid);
}

void from_json(json::Reader& r, Attach& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("cwd", v.cwd);
  r.Read("pid", v.pid);
  r.Read("claude_pid", v.claude_pid);
}

// Has no type key of its own, and both members are always written, so an empty behavior shows up
// as an empty value and not as a missing key.
void to_json(json::Value& j, const DeliverPermission& v) {
  json::Writer w(j);
  w.Always("request_id", v.request_id);
  w.Always("behavior", v.behavior);
}

void from_json(json::Reader& r, DeliverPermission& v) {
  r.Read("request_id", v.request_id);
  r.Read("behavior", v.behavior);
}

// The text key stays even when empty, so a frame that brings only images or a permission still has
// it. Those two are dropped when there is nothing to send.
void to_json(json::Value& j, const Deliver& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("reply_id", v.reply_id);
  w.Always("text", v.text);
  w.OmitEmpty("images", v.images);
  w.OmitEmpty("permission", v.permission);
}

void from_json(json::Reader& r, Deliver& v) {
  r.Read("type", v.type);
  r.Read("reply_id", v.reply_id);
  r.Read("text", v.text);
  r.Read("images", v.images);
  r.Read("permission", v.permission);
}

// Names a reply by reply_id, as Deliver does, together with the session. It has no type key,
// unlike Attach and Deliver.
void to_json(json::Value& j, const MCPAck& v) {
  json::Writer w(j);
  w.Always("reply_id", v.reply_id);
  w.Always("session_id", v.session_id);
}

void from_json(json::Reader& r, MCPAck& v) {
  r.Read("reply_id", v.reply_id);
  r.Read("session_id", v.session_id);
}

}  // namespace pellora::protocol
