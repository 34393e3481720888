/*
 * Converts the presence, attention, desk, call and scorecard records to JSON and back. Each
 * to_json hands its members to a json::Writer: Always writes a member whatever its value,
 * OmitEmpty drops it when it is empty, zero or false. Each from_json reads the same names, and a
 * missing member is left at its default, which is why dropping such values loses nothing. Records
 * that hold lists of other records rely on the functions of the element type. Both functions of a
 * pair must use the same names, or a value is lost on the way.
 */
#include "protocol/presence.h"

#include "json/record.h"

namespace pellora::protocol {

// Members come out in the order of these calls. The records that carry a type write it first, and
// the tests check that.
void to_json(json::Value& j, const Presence& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("attending", v.attending);
  w.OmitEmpty("device", v.device);
  w.OmitEmpty("reason", v.reason);
  // For an optional, empty means nullopt: an engaged "" is still written, which keeps "shows no
  // session" apart from "does not say".
  w.OmitEmpty("viewing", v.viewing);
}

// Members are looked up by name, so JSON in another order or with unknown members reads the same.
void from_json(json::Reader& r, Presence& v) {
  r.Read("type", v.type);
  r.Read("attending", v.attending);
  r.Read("device", v.device);
  r.Read("reason", v.reason);
  r.Read("viewing", v.viewing);
}

void to_json(json::Value& j, const AttentionItem& v) {
  json::Writer w(j);
  w.Always("session_id", v.session_id);
  w.Always("session", v.session);
  w.Always("what", v.what);
  w.OmitEmpty("headline", v.headline);
}

// A member of the wrong type in one item makes the whole surrounding Attention unreadable.
void from_json(json::Reader& r, AttentionItem& v) {
  r.Read("session_id", v.session_id);
  r.Read("session", v.session);
  r.Read("what", v.what);
  r.Read("headline", v.headline);
}

void to_json(json::Value& j, const Attention& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("attention_id", v.attention_id);
  w.Always("line", v.line);
  // Written even without items, so the receiver finds [] and not a missing member.
  w.Always("items", v.items);
  w.Always("silence_seconds", v.silence_seconds);
}

void from_json(json::Reader& r, Attention& v) {
  r.Read("type", v.type);
  r.Read("attention_id", v.attention_id);
  r.Read("line", v.line);
  r.Read("items", v.items);
  r.Read("silence_seconds", v.silence_seconds);
}

void to_json(json::Value& j, const AttentionResult& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("attention_id", v.attention_id);
  w.Always("outcome", v.outcome);
  // The reason is optional for every outcome, so a reader has to accept a result without it.
  w.OmitEmpty("reason", v.reason);
}

void from_json(json::Reader& r, AttentionResult& v) {
  r.Read("type", v.type);
  r.Read("attention_id", v.attention_id);
  r.Read("outcome", v.outcome);
  r.Read("reason", v.reason);
}

void to_json(json::Value& j, const DeskTTY& v) {
  json::Writer w(j);
  w.Always("tty", v.tty);
  // Zero is a real reading, input just now, and so must not be dropped.
  w.Always("input_seconds", v.input_seconds);
}

void from_json(json::Reader& r, DeskTTY& v) {
  r.Read("tty", v.tty);
  r.Read("input_seconds", v.input_seconds);
}

void to_json(json::Value& j, const DeskRemote& v) {
  json::Writer w(j);
  w.Always("pid", v.pid);
  w.Always("kind", v.kind);
  w.OmitEmpty("tty", v.tty);
  w.OmitEmpty("terminal", v.terminal);
  w.OmitEmpty("remote_ip", v.remote_ip);
  // Port 0 and a missing port are the same on the wire, because from_json gives 0 back for the
  // missing one.
  w.OmitEmpty("remote_port", v.remote_port);
  w.OmitEmpty("local_port", v.local_port);
}

void from_json(json::Reader& r, DeskRemote& v) {
  r.Read("pid", v.pid);
  r.Read("kind", v.kind);
  r.Read("tty", v.tty);
  // A false flag is never written, so its absence has to read as false.
  r.Read("terminal", v.terminal);
  r.Read("remote_ip", v.remote_ip);
  r.Read("remote_port", v.remote_port);
  r.Read("local_port", v.local_port);
}

void to_json(json::Value& j, const ZellijClient& v) {
  json::Writer w(j);
  w.Always("id", v.id);
  w.Always("pane", v.pane);
}

void from_json(json::Reader& r, ZellijClient& v) {
  r.Read("id", v.id);
  r.Read("pane", v.pane);
}

// Only the pid is certain to appear. A process with pid 5 and mosh_port 60002 becomes
// {"pid":5,"mosh_port":60002}.
void to_json(json::Value& j, const ZellijProc& v) {
  json::Writer w(j);
  w.Always("pid", v.pid);
  w.OmitEmpty("tty", v.tty);
  w.OmitEmpty("terminal", v.terminal);
  w.OmitEmpty("via", v.via);
  w.OmitEmpty("peer_ip", v.peer_ip);
  w.OmitEmpty("peer_port", v.peer_port);
  w.OmitEmpty("mosh_port", v.mosh_port);
  w.OmitEmpty("note", v.note);
}

void from_json(json::Reader& r, ZellijProc& v) {
  r.Read("pid", v.pid);
  r.Read("tty", v.tty);
  r.Read("terminal", v.terminal);
  r.Read("via", v.via);
  r.Read("peer_ip", v.peer_ip);
  r.Read("peer_port", v.peer_port);
  r.Read("mosh_port", v.mosh_port);
  r.Read("note", v.note);
}

void to_json(json::Value& j, const DeskZellij& v) {
  json::Writer w(j);
  w.Always("session", v.session);
  // Empty lists are dropped here, unlike the items of an Attention. A session that could not be
  // asked shrinks to its name and the error.
  w.OmitEmpty("clients", v.clients);
  w.OmitEmpty("procs", v.procs);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, DeskZellij& v) {
  r.Read("session", v.session);
  r.Read("clients", v.clients);
  r.Read("procs", v.procs);
  r.Read("error", v.error);
}

void to_json(json::Value& j, const Desk& v) {
  json::Writer w(j);
  // Written even when false, so a desk without a GUI says so outright.
  w.Always("gui", v.gui);
  w.OmitEmpty("front", v.front);
  w.OmitEmpty("front_name", v.front_name);
  // Only a locked desk mentions the lock; a reader must take absence as unlocked.
  w.OmitEmpty("locked", v.locked);
  // Both 0 and negative values are written, so the reader can tell them from each other.
  w.Always("idle_seconds", v.idle_seconds);
  w.OmitEmpty("addrs", v.addrs);
  w.OmitEmpty("terminal_ttys", v.terminal_ttys);
  w.OmitEmpty("remotes", v.remotes);
  w.OmitEmpty("zellij", v.zellij);
  w.OmitEmpty("took_ms", v.took_ms);
  w.OmitEmpty("errors", v.errors);
}

void from_json(json::Reader& r, Desk& v) {
  r.Read("gui", v.gui);
  r.Read("front", v.front);
  r.Read("front_name", v.front_name);
  r.Read("locked", v.locked);
  r.Read("idle_seconds", v.idle_seconds);
  r.Read("addrs", v.addrs);
  r.Read("terminal_ttys", v.terminal_ttys);
  r.Read("remotes", v.remotes);
  // Reads nested lists, sessions and then their clients and procs, so an error deep inside fails
  // the whole desk.
  r.Read("zellij", v.zellij);
  r.Read("took_ms", v.took_ms);
  r.Read("errors", v.errors);
}

// With neither fact set the result is the empty object {}, not null.
void to_json(json::Value& j, const ProcFacts& v) {
  json::Writer w(j);
  w.OmitEmpty("parent_pid", v.parent_pid);
  w.OmitEmpty("nested", v.nested);
}

void from_json(json::Reader& r, ProcFacts& v) {
  r.Read("parent_pid", v.parent_pid);
  r.Read("nested", v.nested);
}

void to_json(json::Value& j, const LiveCall& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("conversation_id", v.conversation_id);
  w.OmitEmpty("provider", v.provider);
  // The state is written even when empty, whereas provider and reason show up only when known.
  w.Always("state", v.state);
  w.OmitEmpty("reason", v.reason);
}

void from_json(json::Reader& r, LiveCall& v) {
  r.Read("type", v.type);
  r.Read("conversation_id", v.conversation_id);
  r.Read("provider", v.provider);
  r.Read("state", v.state);
  r.Read("reason", v.reason);
}

void to_json(json::Value& j, const LiveRelay& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("conversation_id", v.conversation_id);
  w.Always("relay_id", v.relay_id);
  w.Always("session_id", v.session_id);
  w.Always("session", v.session);
  w.Always("mode", v.mode);
  w.OmitEmpty("kind", v.kind);
  w.Always("text", v.text);
  // A ttl of 0 is left out, so the wire cannot tell it from a relay that names no ttl.
  w.OmitEmpty("ttl", v.ttl);
}

void from_json(json::Reader& r, LiveRelay& v) {
  r.Read("type", v.type);
  r.Read("conversation_id", v.conversation_id);
  r.Read("relay_id", v.relay_id);
  r.Read("session_id", v.session_id);
  r.Read("session", v.session);
  r.Read("mode", v.mode);
  r.Read("kind", v.kind);
  r.Read("text", v.text);
  r.Read("ttl", v.ttl);
}

// Carries no optional members: the two ids are always there to match it to its LiveRelay.
void to_json(json::Value& j, const LiveRelayed& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("conversation_id", v.conversation_id);
  w.Always("relay_id", v.relay_id);
}

void from_json(json::Reader& r, LiveRelayed& v) {
  r.Read("type", v.type);
  r.Read("conversation_id", v.conversation_id);
  r.Read("relay_id", v.relay_id);
}

void to_json(json::Value& j, const ScorecardEvent& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("kind", v.kind);
  w.OmitEmpty("via", v.via);
  w.OmitEmpty("detail", v.detail);
  w.OmitEmpty("ms", v.ms);
  // A zero time counts as empty, so an event without a time has no "at" member.
  w.OmitEmpty("at", v.at);
}

void from_json(json::Reader& r, ScorecardEvent& v) {
  r.Read("type", v.type);
  r.Read("kind", v.kind);
  r.Read("via", v.via);
  r.Read("detail", v.detail);
  r.Read("ms", v.ms);
  // Without "at" the time stays zero, which callers can test with IsZero; text that is not a time
  // fails the decode.
  r.Read("at", v.at);
}

}  // namespace pellora::protocol
