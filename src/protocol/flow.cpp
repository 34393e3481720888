/*
 * Turns the flow, rollup and learning records into JSON and back, with one to_json and from_json
 * pair for each type. A writer passes a member to Always, which writes it whatever it holds, or to
 * OmitEmpty, which leaves it out when empty; the reader of the same type asks for the same names.
 * Only those name strings tie a pair together, so the compiler notices nothing when one side
 * changes alone. The functions keep no state and belong in the records' namespace, where
 * argument-dependent lookup finds them.
 */
#include "protocol/flow.h"

#include "json/record.h"

namespace pellora::protocol {

// A mark has part, sentence and word whatever they hold, while a missing stop or group means an
// empty one.
void to_json(json::Value& j, const FlowMark& v) {
  json::Writer w(j);
  w.Always("part", v.part);
  w.OmitEmpty("stop", v.stop);
  w.OmitEmpty("group", v.group);
  w.Always("sentence", v.sentence);
  w.Always("word", v.word);
}

// No outcome is looked at here; whether the reads succeeded is for the owner of r to find out.
// Because the writer may leave out stop and group, a round trip depends on Read accepting a name
// that is absent.
void from_json(json::Reader& r, FlowMark& v) {
  r.Read("part", v.part);
  r.Read("stop", v.stop);
  r.Read("group", v.group);
  r.Read("sentence", v.sentence);
  r.Read("word", v.word);
}

void to_json(json::Value& j, const FlowGroup& v) {
  json::Writer w(j);
  w.Always("id", v.id);
  w.Always("label", v.label);
  w.Always("part", v.part);
}

void from_json(json::Reader& r, FlowGroup& v) {
  r.Read("id", v.id);
  r.Read("label", v.label);
  r.Read("part", v.part);
}

// An empty text or target is still written, while an empty title, url or error disappears. A draft
// without error therefore says that error is empty, not that it is unchanged.
void to_json(json::Value& j, const FlowDraft& v) {
  json::Writer w(j);
  w.Always("id", v.id);
  w.Always("kind", v.kind);
  w.Always("state", v.state);
  w.OmitEmpty("asking", v.asking);
  w.OmitEmpty("path", v.path);
  w.OmitEmpty("line", v.line);
  w.OmitEmpty("stop", v.stop);
  w.OmitEmpty("title", v.title);
  w.Always("text", v.text);
  w.Always("target", v.target);
  w.OmitEmpty("url", v.url);
  w.OmitEmpty("error", v.error);
  w.OmitEmpty("briefing_id", v.briefing_id);
  w.OmitEmpty("option", v.option);
  w.OmitEmpty("as", v.as);
}

// Members the writer may omit are read with the same call as the others, so nothing here records
// which of them were present.
void from_json(json::Reader& r, FlowDraft& v) {
  r.Read("id", v.id);
  r.Read("kind", v.kind);
  r.Read("state", v.state);
  r.Read("asking", v.asking);
  r.Read("path", v.path);
  r.Read("line", v.line);
  r.Read("stop", v.stop);
  r.Read("title", v.title);
  r.Read("text", v.text);
  r.Read("target", v.target);
  r.Read("url", v.url);
  r.Read("error", v.error);
  r.Read("briefing_id", v.briefing_id);
  r.Read("option", v.option);
  r.Read("as", v.as);
}

// can_back and can_next are written whatever they hold, but can_more only when it is not empty, so
// whoever reads the JSON has to take its absence as the empty value.
void to_json(json::Value& j, const FlowEvent& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("flow_id", v.flow_id);
  w.Always("kind", v.kind);
  w.OmitEmpty("title", v.title);
  w.Always("state", v.state);
  w.Always("gen", v.gen);
  w.Always("at", v.at);
  w.Always("parts", v.parts);
  w.Always("planned", v.planned);
  w.OmitEmpty("bookmark", v.bookmark);
  // Unlike parts above, an empty groups leaves no member at all, and the same goes for symbols,
  // drafts and actions. Code that reads the JSON directly has to check that they exist.
  w.OmitEmpty("groups", v.groups);
  w.Always("rate", v.rate);
  w.Always("can_back", v.can_back);
  w.Always("can_next", v.can_next);
  w.OmitEmpty("can_more", v.can_more);
  w.OmitEmpty("later", v.later);
  w.OmitEmpty("showing", v.showing);
  w.OmitEmpty("symbols", v.symbols);
  w.OmitEmpty("heard_by", v.heard_by);
  w.OmitEmpty("drafts", v.drafts);
  w.OmitEmpty("actions", v.actions);
  w.OmitEmpty("dropped", v.dropped);
}

void from_json(json::Reader& r, FlowEvent& v) {
  // The type is stored as sent and compared with nothing, so the choice of FlowEvent for a frame
  // has to be made before this call.
  r.Read("type", v.type);
  r.Read("flow_id", v.flow_id);
  r.Read("kind", v.kind);
  r.Read("title", v.title);
  r.Read("state", v.state);
  r.Read("gen", v.gen);
  r.Read("at", v.at);
  r.Read("parts", v.parts);
  r.Read("planned", v.planned);
  r.Read("bookmark", v.bookmark);
  r.Read("groups", v.groups);
  r.Read("rate", v.rate);
  r.Read("can_back", v.can_back);
  r.Read("can_next", v.can_next);
  r.Read("can_more", v.can_more);
  r.Read("later", v.later);
  r.Read("showing", v.showing);
  r.Read("symbols", v.symbols);
  r.Read("heard_by", v.heard_by);
  r.Read("drafts", v.drafts);
  r.Read("actions", v.actions);
  r.Read("dropped", v.dropped);
}

// Only type and action are certain to be present: with type "t", action "a" and the rest empty the
// result is {"type":"t","action":"a"}. Even flow_id may be missing, though FlowEvent always has
// it.
void to_json(json::Value& j, const FlowControl& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.OmitEmpty("flow_id", v.flow_id);
  w.Always("action", v.action);
  w.OmitEmpty("audio_id", v.audio_id);
  w.OmitEmpty("word", v.word);
  w.OmitEmpty("local", v.local);
  w.OmitEmpty("target", v.target);
  w.OmitEmpty("part", v.part);
  w.OmitEmpty("stop", v.stop);
  w.OmitEmpty("line", v.line);
  w.OmitEmpty("symbol", v.symbol);
  w.OmitEmpty("text", v.text);
  w.OmitEmpty("draft", v.draft);
}

void from_json(json::Reader& r, FlowControl& v) {
  r.Read("type", v.type);
  r.Read("flow_id", v.flow_id);
  r.Read("action", v.action);
  r.Read("audio_id", v.audio_id);
  r.Read("word", v.word);
  r.Read("local", v.local);
  r.Read("target", v.target);
  r.Read("part", v.part);
  r.Read("stop", v.stop);
  r.Read("line", v.line);
  r.Read("symbol", v.symbol);
  r.Read("text", v.text);
  r.Read("draft", v.draft);
}

// None of the optional members is checked against action, so any combination is written as it
// stands.
void to_json(json::Value& j, const RollupAction& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("action", v.action);
  w.OmitEmpty("briefing_ids", v.briefing_ids);
  w.OmitEmpty("session_id", v.session_id);
  w.OmitEmpty("via", v.via);
  w.OmitEmpty("option", v.option);
}

void from_json(json::Reader& r, RollupAction& v) {
  r.Read("type", v.type);
  r.Read("action", v.action);
  r.Read("briefing_ids", v.briefing_ids);
  r.Read("session_id", v.session_id);
  r.Read("via", v.via);
  r.Read("option", v.option);
}

// The words and at are written even when empty; the members between them appear only when they
// hold something.
void to_json(json::Value& j, const LearnSaid& v) {
  json::Writer w(j);
  w.Always("words", v.words);
  w.OmitEmpty("expected", v.expected);
  w.OmitEmpty("session", v.session);
  w.OmitEmpty("context", v.context);
  w.OmitEmpty("heard", v.heard);
  w.OmitEmpty("conversation_id", v.conversation_id);
  w.Always("at", v.at);
}

void from_json(json::Reader& r, LearnSaid& v) {
  r.Read("words", v.words);
  r.Read("expected", v.expected);
  r.Read("session", v.session);
  r.Read("context", v.context);
  r.Read("heard", v.heard);
  r.Read("conversation_id", v.conversation_id);
  r.Read("at", v.at);
}

// The count is written as v holds it and is not worked out from said, so code that changes an
// entry has to set it itself. An empty decided_at is left out, whereas first_at and last_at are
// always written.
void to_json(json::Value& j, const LearnEntry& v) {
  json::Writer w(j);
  w.Always("id", v.id);
  w.Always("state", v.state);
  w.Always("ability", v.ability);
  w.OmitEmpty("expected", v.expected);
  w.Always("said", v.said);
  w.Always("count", v.count);
  w.Always("first_at", v.first_at);
  w.Always("last_at", v.last_at);
  w.OmitEmpty("issue", v.issue);
  w.OmitEmpty("issue_url", v.issue_url);
  w.OmitEmpty("filing", v.filing);
  w.OmitEmpty("error", v.error);
  w.OmitEmpty("decided_at", v.decided_at);
}

void from_json(json::Reader& r, LearnEntry& v) {
  r.Read("id", v.id);
  r.Read("state", v.state);
  r.Read("ability", v.ability);
  r.Read("expected", v.expected);
  r.Read("said", v.said);
  r.Read("count", v.count);
  r.Read("first_at", v.first_at);
  r.Read("last_at", v.last_at);
  r.Read("issue", v.issue);
  r.Read("issue_url", v.issue_url);
  r.Read("filing", v.filing);
  r.Read("error", v.error);
  r.Read("decided_at", v.decided_at);
}

// As with an entry's count, pending is copied from v and not counted from entries.
void to_json(json::Value& j, const Learn& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("entries", v.entries);
  w.Always("pending", v.pending);
}

void from_json(json::Reader& r, Learn& v) {
  r.Read("type", v.type);
  r.Read("entries", v.entries);
  r.Read("pending", v.pending);
}

// Nothing is omitted here, unlike in FlowControl: an id that was never set shows up as an empty
// value and not as a missing member.
void to_json(json::Value& j, const LearnControl& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("action", v.action);
  w.Always("id", v.id);
}

// Takes action and id as they come; whether they make sense together is for the code that acts on
// them to decide.
void from_json(json::Reader& r, LearnControl& v) {
  r.Read("type", v.type);
  r.Read("action", v.action);
  r.Read("id", v.id);
}

}  // namespace pellora::protocol
