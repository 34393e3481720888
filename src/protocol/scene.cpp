/*
 * Maps the scene, plugin, style, conversation and speech records to and from JSON. Each record has
 * a to_json that writes through json::Writer and a from_json that reads the same member names
 * through json::Reader, so a member added or renamed in one has to change in the other. The
 * writer's choice between Always and OmitEmpty decides whether an empty value still appears in the
 * text. The functions only copy members across: they keep no state and do not check how members
 * relate to each other.
 */
#include "protocol/scene.h"

#include "json/record.h"

namespace pellora::protocol {

// The type is written first, as the frame check in record_testing.h expects of frames. Besides it,
// only scene_id and scene are sure to appear; the rest show up when they hold something.
void to_json(json::Value& j, const Scene& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("scene_id", v.scene_id);
  w.OmitEmpty("plugin", v.plugin);
  w.OmitEmpty("version", v.version);
  w.OmitEmpty("preview", v.preview);
  w.OmitEmpty("say", v.say);
  w.OmitEmpty("request_id", v.request_id);
  w.OmitEmpty("await", v.await);
  w.Always("scene", v.scene);
}

void from_json(json::Reader& r, Scene& v) {
  r.Read("type", v.type);
  r.Read("scene_id", v.scene_id);
  r.Read("plugin", v.plugin);
  r.Read("version", v.version);
  r.Read("preview", v.preview);
  r.Read("say", v.say);
  r.Read("request_id", v.request_id);
  r.Read("await", v.await);
  r.Read("scene", v.scene);
}

// request_id is written even when empty, as it is in SceneStatus, so both records carry the member
// by which a status can be matched to its request.
void to_json(json::Value& j, const SceneRequest& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("request_id", v.request_id);
  w.Always("plugin", v.plugin);
  w.OmitEmpty("params", v.params);
}

void from_json(json::Reader& r, SceneRequest& v) {
  r.Read("type", v.type);
  r.Read("request_id", v.request_id);
  r.Read("plugin", v.plugin);
  r.Read("params", v.params);
}

// ok goes through Always because a false value is meaningful here and would vanish with OmitEmpty.
void to_json(json::Value& j, const SceneStatus& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("request_id", v.request_id);
  w.Always("ok", v.ok);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, SceneStatus& v) {
  r.Read("type", v.type);
  r.Read("request_id", v.request_id);
  r.Read("ok", v.ok);
  r.Read("error", v.error);
}

// No member is forced, so the text holds just what the caller filled in, and code that reads it
// has to cope with any of the three being absent.
void to_json(json::Value& j, const SceneShowRequest& v) {
  json::Writer w(j);
  w.OmitEmpty("scene", v.scene);
  w.OmitEmpty("sample", v.sample);
  w.OmitEmpty("say", v.say);
}

void from_json(json::Reader& r, SceneShowRequest& v) {
  r.Read("scene", v.scene);
  r.Read("sample", v.sample);
  r.Read("say", v.say);
}

void to_json(json::Value& j, const SceneRunRequest& v) {
  json::Writer w(j);
  w.Always("plugin", v.plugin);
  w.OmitEmpty("params", v.params);
  w.OmitEmpty("say", v.say);
}

void from_json(json::Reader& r, SceneRunRequest& v) {
  r.Read("plugin", v.plugin);
  r.Read("params", v.params);
  r.Read("say", v.say);
}

void to_json(json::Value& j, const SceneAskRequest& v) {
  json::Writer w(j);
  w.Always("text", v.text);
}

void from_json(json::Reader& r, SceneAskRequest& v) {
  r.Read("text", v.text);
}

void to_json(json::Value& j, const PluginBuildRequest& v) {
  json::Writer w(j);
  w.Always("request", v.request);
  w.OmitEmpty("context", v.context);
}

void from_json(json::Reader& r, PluginBuildRequest& v) {
  r.Read("request", v.request);
  r.Read("context", v.context);
}

void to_json(json::Value& j, const PluginApproveRequest& v) {
  json::Writer w(j);
  w.Always("draft_id", v.draft_id);
}

void from_json(json::Reader& r, PluginApproveRequest& v) {
  r.Read("draft_id", v.draft_id);
}

void to_json(json::Value& j, const Style& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("text", v.text);
  // The JSON member is "default", but that is a C++ keyword, so the field carries a trailing
  // underscore. The reader below has to use the same pair of names.
  w.Always("default", v.default_);
  w.Always("customised", v.customised);
  w.Always("source", v.source);
  // The flags are always written, so false can be told from a missing member; error is the only
  // member left out when empty.
  w.Always("enabled", v.enabled);
  w.Always("projects", v.projects);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, Style& v) {
  r.Read("type", v.type);
  r.Read("text", v.text);
  r.Read("default", v.default_);
  r.Read("customised", v.customised);
  r.Read("source", v.source);
  r.Read("enabled", v.enabled);
  r.Read("projects", v.projects);
  r.Read("error", v.error);
}

void to_json(json::Value& j, const StyleSet& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("text", v.text);
}

void from_json(json::Reader& r, StyleSet& v) {
  r.Read("type", v.type);
  r.Read("text", v.text);
}

// enabled is written in both states, since switching a project off is as much a message as
// switching it on.
void to_json(json::Value& j, const StyleProject& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("project", v.project);
  w.Always("enabled", v.enabled);
}

void from_json(json::Reader& r, StyleProject& v) {
  r.Read("type", v.type);
  r.Read("project", v.project);
  r.Read("enabled", v.enabled);
}

void to_json(json::Value& j, const ConversationMode& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  // enabled may be left out here, unlike in ConversationModeSet below, which writes it in either
  // state. Changing one of the two to match the other would change the wire form.
  w.OmitEmpty("enabled", v.enabled);
  w.OmitEmpty("silence_seconds", v.silence_seconds);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, ConversationMode& v) {
  r.Read("type", v.type);
  r.Read("enabled", v.enabled);
  r.Read("silence_seconds", v.silence_seconds);
  r.Read("error", v.error);
}

// A request to turn the mode off has to carry its false explicitly, hence Always; why appears only
// when given.
void to_json(json::Value& j, const ConversationModeSet& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("enabled", v.enabled);
  w.OmitEmpty("why", v.why);
}

void from_json(json::Reader& r, ConversationModeSet& v) {
  r.Read("type", v.type);
  r.Read("enabled", v.enabled);
  r.Read("why", v.why);
}

void to_json(json::Value& j, const SayRequest& v) {
  json::Writer w(j);
  w.Always("text", v.text);
  w.OmitEmpty("voice", v.voice);
}

void from_json(json::Reader& r, SayRequest& v) {
  r.Read("text", v.text);
  r.Read("voice", v.voice);
}

// Only text is sure to be present; project, dir and seconds are dropped when empty, and the reader
// accepts the same four names.
void to_json(json::Value& j, const WalkRequest& v) {
  json::Writer w(j);
  w.Always("text", v.text);
  w.OmitEmpty("project", v.project);
  w.OmitEmpty("dir", v.dir);
  w.OmitEmpty("seconds", v.seconds);
}

void from_json(json::Reader& r, WalkRequest& v) {
  r.Read("text", v.text);
  r.Read("project", v.project);
  r.Read("dir", v.dir);
  r.Read("seconds", v.seconds);
}

// Both members are optional on the wire, so neither name can be relied on to appear in the text.
void to_json(json::Value& j, const CatchUpRequest& v) {
  json::Writer w(j);
  w.OmitEmpty("project", v.project);
  w.OmitEmpty("item", v.item);
}

void from_json(json::Reader& r, CatchUpRequest& v) {
  r.Read("project", v.project);
  r.Read("item", v.item);
}

}  // namespace pellora::protocol
