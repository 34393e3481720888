/*
 * Converts the session records to and from JSON, one writer and one reader function for each
 * record. A writer emits members in the order of its calls, and that order is part of the wire
 * text; a reader looks members up by name. Always writes a member whatever its value, while
 * OmitEmpty drops empty strings and lists, zero numbers and times, false and nullopt. Nested
 * records go through their own pair of functions. Both halves of a pair must use the same member
 * names, or a value is lost on the way back.
 */
#include "protocol/session.h"

#include "json/record.h"

namespace pellora::protocol {

// Name, voice and colour are written even when empty; the pictogram's two members appear only when
// set.
void to_json(json::Value& j, const Identity& v) {
  json::Writer w(j);
  w.Always("name", v.name);
  w.Always("voice", v.voice);
  w.Always("colour", v.colour);
  w.OmitEmpty("shape", v.shape);
  w.OmitEmpty("shape_id", v.shape_id);
}

// A member missing from the input leaves the field as it was, so a fresh record keeps its default.
void from_json(json::Reader& r, Identity& v) {
  r.Read("name", v.name);
  r.Read("voice", v.voice);
  r.Read("colour", v.colour);
  r.Read("shape", v.shape);
  r.Read("shape_id", v.shape_id);
}

void to_json(json::Value& j, const Shape& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("shape_id", v.shape_id);
  w.Always("noun", v.noun);
  // The bytes are written as a base64 string: 0x89 "PNG" becomes "iVBORw==", and an empty image
  // becomes "".
  w.Always("image", v.image);
}

// Text that is not valid base64 makes the read of the image fail.
void from_json(json::Reader& r, Shape& v) {
  r.Read("type", v.type);
  r.Read("shape_id", v.shape_id);
  r.Read("noun", v.noun);
  r.Read("image", v.image);
}

void to_json(json::Value& j, const Activity& v) {
  json::Writer w(j);
  w.OmitEmpty("tool", v.tool);
  w.OmitEmpty("tool_detail", v.tool_detail);
  w.OmitEmpty("files_changed", v.files_changed);
  w.OmitEmpty("last_test", v.last_test);
  // Written even when zero, as 0001-01-01T00:00:00Z, whereas a zero turn end below is dropped.
  w.Always("last_event_at", v.last_event_at);
  w.OmitEmpty("turn_ended_at", v.turn_ended_at);
  // Emptiness here means nullopt, not false: a passed test is written as false and an unknown
  // result is left out.
  w.OmitEmpty("last_test_failed", v.last_test_failed);
  w.Always("blocked", v.blocked);
  // A count of 0 is left out and reads back as 0, so the wire does not tell zero from unknown.
  w.OmitEmpty("turn_duration_ms", v.turn_duration_ms);
  w.OmitEmpty("context_tokens", v.context_tokens);
  w.OmitEmpty("context_window", v.context_window);
}

void from_json(json::Reader& r, Activity& v) {
  r.Read("tool", v.tool);
  r.Read("tool_detail", v.tool_detail);
  r.Read("files_changed", v.files_changed);
  r.Read("last_test", v.last_test);
  r.Read("last_event_at", v.last_event_at);
  r.Read("turn_ended_at", v.turn_ended_at);
  // Both a missing member and null give nullopt, which keeps unknown apart from false.
  r.Read("last_test_failed", v.last_test_failed);
  r.Read("blocked", v.blocked);
  r.Read("turn_duration_ms", v.turn_duration_ms);
  r.Read("context_tokens", v.context_tokens);
  r.Read("context_window", v.context_window);
}

// Only the evidence may be missing; the other members are written even when empty.
void to_json(json::Value& j, const Answer& v) {
  json::Writer w(j);
  w.Always("session_id", v.session_id);
  w.Always("project", v.project);
  w.Always("cwd", v.cwd);
  w.Always("turn_id", v.turn_id);
  w.Always("ts", v.ts);
  w.Always("spoken", v.spoken);
  w.Always("needs_input", v.needs_input);
  w.OmitEmpty("evidence", v.evidence);
}

void from_json(json::Reader& r, Answer& v) {
  r.Read("session_id", v.session_id);
  r.Read("project", v.project);
  r.Read("cwd", v.cwd);
  r.Read("turn_id", v.turn_id);
  r.Read("ts", v.ts);
  r.Read("spoken", v.spoken);
  r.Read("needs_input", v.needs_input);
  r.Read("evidence", v.evidence);
}

void to_json(json::Value& j, const Waiting& v) {
  json::Writer w(j);
  w.Always("kind", v.kind);
  w.OmitEmpty("tool", v.tool);
  w.Always("since", v.since);
  w.OmitEmpty("agent_id", v.agent_id);
  // The three prompts are written independently of the kind. Nothing here checks that they match,
  // so whoever fills the record must keep them in step.
  w.OmitEmpty("prompt", v.prompt);
  w.OmitEmpty("question", v.question);
  w.OmitEmpty("peer_message", v.peer_message);
}

void from_json(json::Reader& r, Waiting& v) {
  r.Read("kind", v.kind);
  r.Read("tool", v.tool);
  r.Read("since", v.since);
  r.Read("agent_id", v.agent_id);
  r.Read("prompt", v.prompt);
  r.Read("question", v.question);
  r.Read("peer_message", v.peer_message);
}

// Only the id is certain to be present; a start time of zero is left out like an empty string.
void to_json(json::Value& j, const Subagent& v) {
  json::Writer w(j);
  w.Always("id", v.id);
  w.OmitEmpty("description", v.description);
  w.OmitEmpty("started", v.started);
  w.OmitEmpty("activity", v.activity);
}

void from_json(json::Reader& r, Subagent& v) {
  r.Read("id", v.id);
  r.Read("description", v.description);
  r.Read("started", v.started);
  r.Read("activity", v.activity);
}

void to_json(json::Value& j, const Mute& v) {
  json::Writer w(j);
  // A zero time means a mute without end, and it is shown by leaving the member out.
  w.OmitEmpty("until", v.until);
  w.OmitEmpty("everything", v.everything);
  w.Always("since", v.since);
}

// A missing "until" stays zero and so reads as a mute without end.
void from_json(json::Reader& r, Mute& v) {
  r.Read("until", v.until);
  r.Read("everything", v.everything);
  r.Read("since", v.since);
}

void to_json(json::Value& j, const HostStatus& v) {
  json::Writer w(j);
  w.Always("name", v.name);
  // Written even when false, so a host that dropped off is reported as such.
  w.Always("connected", v.connected);
  w.OmitEmpty("since", v.since);
}

void from_json(json::Reader& r, HostStatus& v) {
  r.Read("name", v.name);
  r.Read("connected", v.connected);
  r.Read("since", v.since);
}

void to_json(json::Value& j, const Hosts& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  // The list is optional: nullopt is written as null and an empty list as [].
  w.Always("hosts", v.hosts);
}

void from_json(json::Reader& r, Hosts& v) {
  r.Read("type", v.type);
  r.Read("hosts", v.hosts);
}

// Flags written with OmitEmpty appear only when true, so their absence means false; can_reply is
// the exception and is written either way.
void to_json(json::Value& j, const SessionView& v) {
  json::Writer w(j);
  w.Always("session_id", v.session_id);
  w.Always("project", v.project);
  w.Always("cwd", v.cwd);
  w.Always("identity", v.identity);
  w.Always("activity", v.activity);
  w.OmitEmpty("last_answer", v.last_answer);
  w.Always("can_reply", v.can_reply);
  w.OmitEmpty("harness", v.harness);
  w.OmitEmpty("reply_stalled", v.reply_stalled);
  w.OmitEmpty("reply_by_queue", v.reply_by_queue);
  w.OmitEmpty("reply_limit", v.reply_limit);
  w.OmitEmpty("reply_text_only", v.reply_text_only);
  w.OmitEmpty("waiting", v.waiting);
  // Copied from its own field, not worked out from the waiting record above.
  w.OmitEmpty("waiting_on_permission", v.waiting_on_permission);
  w.Always("first_seen", v.first_seen);
  w.Always("last_seen", v.last_seen);
  w.OmitEmpty("subagents", v.subagents);
  w.OmitEmpty("state", v.state);
  w.OmitEmpty("host", v.host);
  w.OmitEmpty("unreachable", v.unreachable);
  // No member means not muted. A mute without end still appears, as an object without "until".
  w.OmitEmpty("muted", v.muted);
}

// Unknown members are ignored and missing ones keep their defaults, but a wrong type, even in a
// nested record, fails the whole read.
void from_json(json::Reader& r, SessionView& v) {
  r.Read("session_id", v.session_id);
  r.Read("project", v.project);
  r.Read("cwd", v.cwd);
  r.Read("identity", v.identity);
  r.Read("activity", v.activity);
  r.Read("last_answer", v.last_answer);
  r.Read("can_reply", v.can_reply);
  r.Read("harness", v.harness);
  r.Read("reply_stalled", v.reply_stalled);
  r.Read("reply_by_queue", v.reply_by_queue);
  r.Read("reply_limit", v.reply_limit);
  r.Read("reply_text_only", v.reply_text_only);
  r.Read("waiting", v.waiting);
  r.Read("waiting_on_permission", v.waiting_on_permission);
  r.Read("first_seen", v.first_seen);
  r.Read("last_seen", v.last_seen);
  r.Read("subagents", v.subagents);
  r.Read("state", v.state);
  r.Read("host", v.host);
  r.Read("unreachable", v.unreachable);
  r.Read("muted", v.muted);
}

void to_json(json::Value& j, const Session& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  // The view sits one level down, under "session", so its members do not mix with the frame's
  // type.
  w.Always("session", v.session);
}

void from_json(json::Reader& r, Session& v) {
  r.Read("type", v.type);
  r.Read("session", v.session);
}

void to_json(json::Value& j, const SessionGone& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
}

void from_json(json::Reader& r, SessionGone& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
}

// The state is written even when empty; detail and time only when set.
void to_json(json::Value& j, const SpeechStatus& v) {
  json::Writer w(j);
  w.Always("state", v.state);
  w.OmitEmpty("detail", v.detail);
  w.OmitEmpty("since", v.since);
}

void from_json(json::Reader& r, SpeechStatus& v) {
  r.Read("state", v.state);
  r.Read("detail", v.detail);
  r.Read("since", v.since);
}

void to_json(json::Value& j, const StatusResponse& v) {
  json::Writer w(j);
  // As with the hosts, null and [] are different answers.
  w.Always("sessions", v.sessions);
  w.Always("engine", v.engine);
  w.OmitEmpty("speaking", v.speaking);
  // A queue of 0 is written, while a backlog of 0 is left out.
  w.Always("queue_size", v.queue_size);
  w.OmitEmpty("backlog_count", v.backlog_count);
  w.Always("started_at", v.started_at);
  w.OmitEmpty("speech", v.speech);
}

void from_json(json::Reader& r, StatusResponse& v) {
  r.Read("sessions", v.sessions);
  r.Read("engine", v.engine);
  r.Read("speaking", v.speaking);
  r.Read("queue_size", v.queue_size);
  r.Read("backlog_count", v.backlog_count);
  r.Read("started_at", v.started_at);
  r.Read("speech", v.speech);
}

// All three members are written even when empty, so entries have the same shape.
void to_json(json::Value& j, const SiriSession& v) {
  json::Writer w(j);
  w.Always("session_id", v.session_id);
  w.Always("name", v.name);
  w.Always("project", v.project);
}

void from_json(json::Reader& r, SiriSession& v) {
  r.Read("session_id", v.session_id);
  r.Read("name", v.name);
  r.Read("project", v.project);
}

}  // namespace pellora::protocol
