/*
 * Turns the pairing, push and card records into JSON and back, one to_json and from_json pair per
 * record. A writer's calls run in the order in which the members appear in the text, so moving a
 * line changes the output. Always writes a member whatever its value, while OmitEmpty drops an
 * empty string, a zero count or an unset optional. Both functions of a pair must use the same
 * member names, or a value is lost on the round trip. Records that hold other records, such as
 * DevicesResult and CardState, rely on the element type's own pair.
 */
#include "protocol/pairing.h"

#include "json/record.h"

namespace pellora::protocol {

void to_json(json::Value& j, const PairAddress& v) {
  json::Writer w(j);
  w.Always("kind", v.kind);
  w.Always("url", v.url);
  w.Always("link", v.link);
}

void from_json(json::Reader& r, PairAddress& v) {
  r.Read("kind", v.kind);
  r.Read("url", v.url);
  r.Read("link", v.link);
}

void to_json(json::Value& j, const PairStartResult& v) {
  json::Writer w(j);
  w.Always("token", v.token);
  w.Always("code", v.code);
  w.Always("expires", v.expires);
  // The optional list has three forms: unset is written as null, set but empty as [], and filled
  // as an array of PairAddress objects.
  w.Always("addresses", v.addresses);
  // A refused start still carries the four members above at their empty values, so a reader tells
  // failure by this member being present.
  w.OmitEmpty("error", v.error);
  w.OmitEmpty("note", v.note);
}

void from_json(json::Reader& r, PairStartResult& v) {
  r.Read("token", v.token);
  r.Read("code", v.code);
  r.Read("expires", v.expires);
  r.Read("addresses", v.addresses);
  r.Read("error", v.error);
  r.Read("note", v.note);
}

void to_json(json::Value& j, const PairClaim& v) {
  json::Writer w(j);
  // A claim carries the token or the code, and the one not used stays out of the text. An entirely
  // empty claim becomes {}.
  w.OmitEmpty("token", v.token);
  w.OmitEmpty("code", v.code);
  w.OmitEmpty("name", v.name);
  w.OmitEmpty("platform", v.platform);
}

void from_json(json::Reader& r, PairClaim& v) {
  r.Read("token", v.token);
  r.Read("code", v.code);
  r.Read("name", v.name);
  r.Read("platform", v.platform);
}

void to_json(json::Value& j, const PairClaimResult& v) {
  json::Writer w(j);
  // Success and failure share this record: with just an error set, the text is {"error":"..."} and
  // no empty device_id or credential appears beside it.
  w.OmitEmpty("device_id", v.device_id);
  w.OmitEmpty("credential", v.credential);
  w.OmitEmpty("daemon", v.daemon);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, PairClaimResult& v) {
  r.Read("device_id", v.device_id);
  r.Read("credential", v.credential);
  r.Read("daemon", v.daemon);
  r.Read("error", v.error);
}

void to_json(json::Value& j, const PairedDevice& v) {
  json::Writer w(j);
  w.Always("id", v.id);
  w.Always("name", v.name);
  w.OmitEmpty("platform", v.platform);
  w.Always("paired_at", v.paired_at);
  // A device never seen has the zero time here, written as 0001-01-01T00:00:00Z, so readers must
  // test for that value and not for a missing member.
  w.Always("last_seen", v.last_seen);
  w.OmitEmpty("via", v.via);
  // Zero open connections leaves the member out; a fresh record read back then keeps its default
  // of 0.
  w.OmitEmpty("connected", v.connected);
}

void from_json(json::Reader& r, PairedDevice& v) {
  r.Read("id", v.id);
  r.Read("name", v.name);
  r.Read("platform", v.platform);
  r.Read("paired_at", v.paired_at);
  r.Read("last_seen", v.last_seen);
  r.Read("via", v.via);
  r.Read("connected", v.connected);
}

void to_json(json::Value& j, const DevicesResult& v) {
  json::Writer w(j);
  w.Always("required", v.required);
  // With no grace running the member is absent, not null. The reader accepts both forms and leaves
  // the optional unset.
  w.OmitEmpty("grace_until", v.grace_until);
  w.Always("devices", v.devices);
  w.Always("unpaired", v.unpaired);
}

void from_json(json::Reader& r, DevicesResult& v) {
  r.Read("required", v.required);
  r.Read("grace_until", v.grace_until);
  r.Read("devices", v.devices);
  r.Read("unpaired", v.unpaired);
}

void to_json(json::Value& j, const PairingState& v) {
  json::Writer w(j);
  w.Always("required", v.required);
  // Written even when false, so an unpaired connection is stated outright while its device members
  // are left out.
  w.Always("paired", v.paired);
  w.OmitEmpty("device_id", v.device_id);
  w.OmitEmpty("device_name", v.device_name);
  w.OmitEmpty("grace_until", v.grace_until);
}

void from_json(json::Reader& r, PairingState& v) {
  r.Read("required", v.required);
  r.Read("paired", v.paired);
  r.Read("device_id", v.device_id);
  r.Read("device_name", v.device_name);
  r.Read("grace_until", v.grace_until);
}

void to_json(json::Value& j, const DevicePaired& v) {
  json::Writer w(j);
  // The type goes first in each frame, and its value comes from the default initializer in the
  // record.
  w.Always("type", v.type);
  w.Always("device_id", v.device_id);
  w.Always("device_name", v.device_name);
  w.Always("credential", v.credential);
}

void from_json(json::Reader& r, DevicePaired& v) {
  // Reading replaces the default type with the one in the input, and nothing here compares the
  // two, so the record must already have been chosen by type.
  r.Read("type", v.type);
  r.Read("device_id", v.device_id);
  r.Read("device_name", v.device_name);
  r.Read("credential", v.credential);
}

void to_json(json::Value& j, const PairingRequired& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("refused", v.refused);
  w.Always("detail", v.detail);
}

void from_json(json::Reader& r, PairingRequired& v) {
  r.Read("type", v.type);
  r.Read("refused", v.refused);
  r.Read("detail", v.detail);
}

void to_json(json::Value& j, const PushRegister& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("token", v.token);
  w.OmitEmpty("environment", v.environment);
}

void from_json(json::Reader& r, PushRegister& v) {
  r.Read("type", v.type);
  r.Read("token", v.token);
  r.Read("environment", v.environment);
}

void to_json(json::Value& j, const CardToken& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("kind", v.kind);
  w.Always("token", v.token);
  // A "start" token has no running card to name, so this member appears once an activity_id is
  // set.
  w.OmitEmpty("activity_id", v.activity_id);
  w.OmitEmpty("environment", v.environment);
}

void from_json(json::Reader& r, CardToken& v) {
  r.Read("type", v.type);
  r.Read("kind", v.kind);
  r.Read("token", v.token);
  r.Read("activity_id", v.activity_id);
  r.Read("environment", v.environment);
}

void to_json(json::Value& j, const CardEnded& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("activity_id", v.activity_id);
  w.Always("reason", v.reason);
}

void from_json(json::Reader& r, CardEnded& v) {
  r.Read("type", v.type);
  r.Read("activity_id", v.activity_id);
  r.Read("reason", v.reason);
}

void to_json(json::Value& j, const CardRow& v) {
  json::Writer w(j);
  w.Always("session_id", v.session_id);
  w.Always("project", v.project);
  w.Always("name", v.name);
  w.Always("colour", v.colour);
  w.Always("shape_id", v.shape_id);
  w.Always("state", v.state);
  // Zero is written too, unlike the connected count of PairedDevice.
  w.Always("owed", v.owed);
}

void from_json(json::Reader& r, CardRow& v) {
  r.Read("session_id", v.session_id);
  r.Read("project", v.project);
  r.Read("name", v.name);
  r.Read("colour", v.colour);
  r.Read("shape_id", v.shape_id);
  r.Read("state", v.state);
  r.Read("owed", v.owed);
}

void to_json(json::Value& j, const CardState& v) {
  json::Writer w(j);
  w.Always("owed", v.owed);
  // Each row goes through CardRow's to_json, and no rows gives [].
  w.Always("rows", v.rows);
  w.Always("more", v.more);
  w.Always("updated_at", v.updated_at);
}

void from_json(json::Reader& r, CardState& v) {
  r.Read("owed", v.owed);
  r.Read("rows", v.rows);
  r.Read("more", v.more);
  r.Read("updated_at", v.updated_at);
}

void to_json(json::Value& j, const CardAttributes& v) {
  json::Writer w(j);
  w.Always("started_at", v.started_at);
}

void from_json(json::Reader& r, CardAttributes& v) { r.Read("started_at", v.started_at); }

}  // namespace pellora::protocol
