/*
 * Translates the messages about replies, utterances, slash commands, interrupts, mutes, renames,
 * session starts and peer messages between C++ structs and JSON. Each struct has a to_json, which
 * fills a JSON value through a json::Writer, and a from_json, which fills the struct through a
 * json::Reader. The two name the same keys, so a key changed in one must change in the other or
 * the value is lost in transit. The from_json functions return nothing, so a failure is known only
 * from the reader. The "type" text is stored as read and compared with nothing here, so choosing
 * the struct that fits a message is the caller's part.
 */
#include "protocol/actions.h"

#include "base/format.h"
#include "json/record.h"

namespace pellora::protocol {

// The views point at string literals, so they stay valid for the whole run. These words are what
// goes into the JSON, and ParseReplyState matches against them, so changing one changes the format
// in both directions.
std::string_view ReplyStateText(ReplyState state) {
  switch (state) {
    case ReplyState::kAccepted: return "accepted";
    case ReplyState::kQueued: return "queued";
    case ReplyState::kDelivered: return "delivered";
    case ReplyState::kFailed: return "failed";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast; it reads as
  // a failure. With no default case in the switch, compilers that check enum switches can point
  // out an enumerator added without a text.
  return "failed";
}

// The inverse of ReplyStateText, found by trying each state's text in turn, so the spellings stand
// in one place. The match is exact: "delivered" is found on the third pass, while "Delivered",
// "delivered " and an empty text give nullopt.
std::optional<ReplyState> ParseReplyState(std::string_view text) {
  // This list is kept by hand. A state added to the enum and to ReplyStateText but not here would
  // be written and then refused on reading.
  for (ReplyState state : {ReplyState::kAccepted, ReplyState::kQueued, ReplyState::kDelivered,
                           ReplyState::kFailed}) {
    if (text == ReplyStateText(state)) return state;
  }
  return std::nullopt;
}

// Has no "type" member of its own, unlike the messages that have a "video" member. Upload and
// duration are written whatever they hold; transcript and frame times appear only when there is
// something in them.
void to_json(json::Value& j, const ReplyVideo& v) {
  json::Writer w(j);
  w.Always("upload", v.upload);
  w.Always("duration", v.duration);
  w.OmitEmpty("transcript", v.transcript);
  w.OmitEmpty("frame_times", v.frame_times);
}

void from_json(json::Reader& r, ReplyVideo& v) {
  r.Read("upload", v.upload);
  r.Read("duration", v.duration);
  r.Read("transcript", v.transcript);
  r.Read("frame_times", v.frame_times);
}

// The text is written even when empty, so a reply of pictures or video alone still has a "text"
// member.
void to_json(json::Value& j, const Reply& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("reply_id", v.reply_id);
  w.Always("session_id", v.session_id);
  w.Always("text", v.text);
  w.OmitEmpty("images", v.images);
  w.OmitEmpty("video", v.video);
}

void from_json(json::Reader& r, Reply& v) {
  r.Read("type", v.type);
  r.Read("reply_id", v.reply_id);
  r.Read("session_id", v.session_id);
  r.Read("text", v.text);
  r.Read("images", v.images);
  r.Read("video", v.video);
}

void to_json(json::Value& j, const ReplyStatus& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("reply_id", v.reply_id);
  // The state travels as its word, not as the enum's number, so reordering the enumerators does
  // not change the JSON.
  w.Always("state", ReplyStateText(v.state));
  w.OmitEmpty("detail", v.detail);
  w.Always("ts", v.ts);
}

void from_json(json::Reader& r, ReplyStatus& v) {
  r.Read("type", v.type);
  r.Read("reply_id", v.reply_id);
  // The state is read as text, then held to the four values: a state this
  // side cannot name makes the status unreadable rather than misread.
  if (const json::Value* member = r.Find("state"); member && !member->is_null()) {
    std::string text;
    r.Read("state", text);
    // The text is parsed only while the reader is ok, so a state that could not be read as text is
    // not reported a second time as an unknown one.
    if (r.ok()) {
      if (auto state = ParseReplyState(text)) {
        v.state = *state;
      } else {
        // For a state such as "lost", the failure names the member and carries the text received;
        // v.state is left as it was.
        r.Fail("state", base::Sprintf("unknown reply state %q", text));
      }
    }
  }
  // These reads run after a failed state too, so a refused status can be partly filled. Callers
  // must go by the reader's result, not by the fields.
  r.Read("detail", v.detail);
  r.Read("ts", v.ts);
}

void to_json(json::Value& j, const Utterance& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("utterance_id", v.utterance_id);
  w.Always("text", v.text);
  w.OmitEmpty("images", v.images);
  w.OmitEmpty("video", v.video);
}

void from_json(json::Reader& r, Utterance& v) {
  r.Read("type", v.type);
  r.Read("utterance_id", v.utterance_id);
  r.Read("text", v.text);
  r.Read("images", v.images);
  r.Read("video", v.video);
}

// Both flags are written even when false, so the receiver sees an explicit "not spoken" or "not
// awaiting" instead of having to infer it from a missing member.
void to_json(json::Value& j, const UtteranceStatus& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("utterance_id", v.utterance_id);
  w.Always("spoken", v.spoken);
  w.Always("awaiting_go", v.awaiting_go);
  w.OmitEmpty("error", v.error);
  w.OmitEmpty("show_session_id", v.show_session_id);
  w.Always("ts", v.ts);
}

void from_json(json::Reader& r, UtteranceStatus& v) {
  r.Read("type", v.type);
  r.Read("utterance_id", v.utterance_id);
  r.Read("spoken", v.spoken);
  r.Read("awaiting_go", v.awaiting_go);
  r.Read("error", v.error);
  r.Read("show_session_id", v.show_session_id);
  r.Read("ts", v.ts);
}

void to_json(json::Value& j, const SlashCommand& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("text", v.text);
  w.OmitEmpty("request_id", v.request_id);
}

void from_json(json::Reader& r, SlashCommand& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("text", v.text);
  r.Read("request_id", v.request_id);
}

// The outcome is in "ok", which is written for failures as well; "error" only adds the reason and
// is left out when empty, so its absence alone should not be taken for the result.
void to_json(json::Value& j, const SlashCommandStatus& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.OmitEmpty("request_id", v.request_id);
  w.Always("session_id", v.session_id);
  w.Always("ok", v.ok);
  w.OmitEmpty("command", v.command);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, SlashCommandStatus& v) {
  r.Read("type", v.type);
  r.Read("request_id", v.request_id);
  r.Read("session_id", v.session_id);
  r.Read("ok", v.ok);
  r.Read("command", v.command);
  r.Read("error", v.error);
}

void to_json(json::Value& j, const CommandsRequest& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
}

void from_json(json::Reader& r, CommandsRequest& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
}

// Only the name and the source are certain to be in the JSON. A plain command with nothing else
// set is written as those two members.
void to_json(json::Value& j, const CommandInfo& v) {
  json::Writer w(j);
  w.Always("name", v.name);
  w.OmitEmpty("description", v.description);
  w.Always("source", v.source);
  w.OmitEmpty("plugin", v.plugin);
  w.OmitEmpty("argument_hint", v.argument_hint);
  w.OmitEmpty("interactive", v.interactive);
  w.OmitEmpty("menu_only_without_args", v.menu_only_without_args);
  w.OmitEmpty("panel", v.panel);
  w.OmitEmpty("skill", v.skill);
}

void from_json(json::Reader& r, CommandInfo& v) {
  r.Read("name", v.name);
  r.Read("description", v.description);
  r.Read("source", v.source);
  r.Read("plugin", v.plugin);
  r.Read("argument_hint", v.argument_hint);
  r.Read("interactive", v.interactive);
  r.Read("menu_only_without_args", v.menu_only_without_args);
  r.Read("panel", v.panel);
  r.Read("skill", v.skill);
}

void to_json(json::Value& j, const Commands& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  // Written even when the list is empty, so a session without commands sends an empty "commands"
  // member instead of none.
  w.Always("commands", v.commands);
  w.OmitEmpty("unavailable", v.unavailable);
}

void from_json(json::Reader& r, Commands& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("commands", v.commands);
  r.Read("unavailable", v.unavailable);
}

void to_json(json::Value& j, const InterruptSession& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
}

void from_json(json::Reader& r, InterruptSession& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
}

// Differs from InterruptSession: there is no "type", and the key is "session", not "session_id".
// The two forms cannot be read in place of each other.
void to_json(json::Value& j, const InterruptRequest& v) {
  json::Writer w(j);
  w.Always("session", v.session);
}

void from_json(json::Reader& r, InterruptRequest& v) { r.Read("session", v.session); }

// Session and "ok" are written for each outcome; what was ended or stopped, the next step and the
// error appear only when filled.
void to_json(json::Value& j, const InterruptStatus& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("ok", v.ok);
  w.OmitEmpty("ended", v.ended);
  w.OmitEmpty("stopped", v.stopped);
  w.OmitEmpty("next_step", v.next_step);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, InterruptStatus& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("ok", v.ok);
  r.Read("ended", v.ended);
  r.Read("stopped", v.stopped);
  r.Read("next_step", v.next_step);
  r.Read("error", v.error);
}

void to_json(json::Value& j, const MuteSession& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  // The field has a trailing underscore because "for" is a C++ keyword; the JSON key has none,
  // here and in from_json.
  w.OmitEmpty("for", v.for_);
  w.OmitEmpty("everything", v.everything);
  w.OmitEmpty("via", v.via);
}

void from_json(json::Reader& r, MuteSession& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("for", v.for_);
  r.Read("everything", v.everything);
  r.Read("via", v.via);
}

void to_json(json::Value& j, const UnmuteSession& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.OmitEmpty("via", v.via);
}

void from_json(json::Reader& r, UnmuteSession& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("via", v.via);
}

void to_json(json::Value& j, const RenameSession& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  // An empty name is still written, so the receiver can tell it from a missing one. RenameStatus,
  // by contrast, leaves an empty name out.
  w.Always("name", v.name);
}

void from_json(json::Reader& r, RenameSession& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("name", v.name);
}

void to_json(json::Value& j, const RenameStatus& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("ok", v.ok);
  w.OmitEmpty("name", v.name);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, RenameStatus& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("ok", v.ok);
  r.Read("name", v.name);
  r.Read("error", v.error);
}

// The project is written even when empty, while prompt, request id and harness are optional. No
// session id is sent; StartSessionStatus has a member for it.
void to_json(json::Value& j, const StartSession& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("project", v.project);
  w.OmitEmpty("prompt", v.prompt);
  w.OmitEmpty("request_id", v.request_id);
  w.OmitEmpty("harness", v.harness);
}

void from_json(json::Reader& r, StartSession& v) {
  r.Read("type", v.type);
  r.Read("project", v.project);
  r.Read("prompt", v.prompt);
  r.Read("request_id", v.request_id);
  r.Read("harness", v.harness);
}

// Only "type" and "ok" are certain to be present, so a start that failed early can be as short as
// those two and an error. A reader of this message has to cope with any of the other members
// missing.
void to_json(json::Value& j, const StartSessionStatus& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.OmitEmpty("request_id", v.request_id);
  w.Always("ok", v.ok);
  w.OmitEmpty("error", v.error);
  w.OmitEmpty("project", v.project);
  w.OmitEmpty("dir", v.dir);
  w.OmitEmpty("tab", v.tab);
  w.OmitEmpty("new_tab", v.new_tab);
  w.OmitEmpty("pane", v.pane);
  w.OmitEmpty("harness", v.harness);
  w.OmitEmpty("session_id", v.session_id);
  w.OmitEmpty("name", v.name);
  w.OmitEmpty("prompt_delivered", v.prompt_delivered);
  w.OmitEmpty("spoken", v.spoken);
}

void from_json(json::Reader& r, StartSessionStatus& v) {
  r.Read("type", v.type);
  r.Read("request_id", v.request_id);
  r.Read("ok", v.ok);
  r.Read("error", v.error);
  r.Read("project", v.project);
  r.Read("dir", v.dir);
  r.Read("tab", v.tab);
  r.Read("new_tab", v.new_tab);
  r.Read("pane", v.pane);
  r.Read("harness", v.harness);
  r.Read("session_id", v.session_id);
  r.Read("name", v.name);
  r.Read("prompt_delivered", v.prompt_delivered);
  r.Read("spoken", v.spoken);
}

// The one struct here without a member that is written unconditionally: a prompt with all four
// fields empty adds no members.
void to_json(json::Value& j, const PeerMessagePrompt& v) {
  json::Writer w(j);
  w.OmitEmpty("from", v.from);
  w.OmitEmpty("preview", v.preview);
  w.OmitEmpty("answerable", v.answerable);
  w.OmitEmpty("unanswerable", v.unanswerable);
}

void from_json(json::Reader& r, PeerMessagePrompt& v) {
  r.Read("from", v.from);
  r.Read("preview", v.preview);
  r.Read("answerable", v.answerable);
  r.Read("unanswerable", v.unanswerable);
}

void to_json(json::Value& j, const PeerMessageAnswer& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  // Written for both answers, so a refusal is stated as false and not left to be guessed from a
  // missing member.
  w.Always("deliver", v.deliver);
  w.OmitEmpty("request_id", v.request_id);
}

void from_json(json::Reader& r, PeerMessageAnswer& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("deliver", v.deliver);
  r.Read("request_id", v.request_id);
}

// The request id is optional here as in PeerMessageAnswer. Nothing in these functions copies or
// compares it, so matching a status to its answer is up to the code that fills and reads them.
void to_json(json::Value& j, const PeerMessageStatus& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.OmitEmpty("request_id", v.request_id);
  w.Always("ok", v.ok);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, PeerMessageStatus& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("request_id", v.request_id);
  r.Read("ok", v.ok);
  r.Read("error", v.error);
}

}  // namespace pellora::protocol
