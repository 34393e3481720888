// App messages that act on sessions: replies, utterances to the persona,
// slash commands and command lists, interrupts, mutes, renames, new
// sessions and held peer messages, each with the status record the app gets
// back. Plain values: a record is safe to copy between threads; one object
// is not for concurrent writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/fwd.h"
#include "protocol/envelope.h"

namespace pellora::protocol {

// A video clip attached to a reply or an utterance.
struct ReplyVideo {
  std::string upload;  // its name among the app listener's uploads
  double duration = 0;  // seconds
  std::string transcript;
  std::vector<double> frame_times;  // seconds
};

// App to daemon, "reply", and the body of POST /reply.
struct Reply {
  std::string type{kTypeReply};
  std::string reply_id;
  std::string session_id;
  std::string text;
  std::vector<std::vector<std::uint8_t>> images;  // each written as base64
  std::optional<ReplyVideo> video;
};

// Where a reply stands. Only these four values exist, so no other is ever
// sent; on the wire they are "accepted", "queued", "delivered", "failed".
enum class ReplyState {
  kAccepted,   // the daemon took the reply and handed it on
  kQueued,     // it waits to reach the agent
  kDelivered,  // it reached the agent
  kFailed,     // it could not be delivered; the status's detail says why
};
// The wire text of a state.
std::string_view ReplyStateText(ReplyState state);
// The state a wire text names, or nullopt for any other text.
std::optional<ReplyState> ParseReplyState(std::string_view text);

// The detail of a failed reply that carried nothing to send.
inline constexpr std::string_view kReplyDetailEmpty = "empty";

// Daemon to app, "reply_status", and the answer of POST /reply.
struct ReplyStatus {
  std::string type{kTypeReplyStatus};
  std::string reply_id;
  ReplyState state = ReplyState::kAccepted;
  std::string detail;
  base::Time ts;
};

// App to daemon, "utterance", and the body of POST /utterance: something
// said or typed to the persona.
struct Utterance {
  std::string type{kTypeUtterance};
  std::string utterance_id;
  std::string text;
  std::vector<std::vector<std::uint8_t>> images;  // each written as base64
  std::optional<ReplyVideo> video;
};

// Daemon to app, "utterance_status", and the answer of POST /utterance.
struct UtteranceStatus {
  std::string type{kTypeUtteranceStatus};
  std::string utterance_id;
  std::string spoken;  // what the persona says back
  bool awaiting_go = false;
  std::string error;
  std::string show_session_id;
  base::Time ts;
};

// App to daemon, "slash_command": run a slash command in a session.
struct SlashCommand {
  std::string type{kTypeSlashCommand};
  std::string session_id;
  std::string text;  // as typed, with its arguments
  std::string request_id;
};

// Daemon to app, "slash_command_status".
struct SlashCommandStatus {
  std::string type{kTypeSlashCommandStatus};
  std::string request_id;
  std::string session_id;
  bool ok = false;
  std::string command;
  std::string error;
};

// App to daemon, "commands_request": list a session's commands.
struct CommandsRequest {
  std::string type{kTypeCommandsRequest};
  std::string session_id;
};

// One slash command or skill a session offers.
struct CommandInfo {
  std::string name;
  std::string description;
  std::string source;  // "builtin", "project", "user", "plugin" ...
  std::string plugin;
  std::string argument_hint;
  bool interactive = false;
  bool menu_only_without_args = false;
  bool panel = false;
  bool skill = false;
};

// Daemon to app, "commands".
struct Commands {
  std::string type{kTypeCommands};
  std::string session_id;
  std::vector<CommandInfo> commands;
  std::string unavailable;  // why no list could be given
};

// App to daemon, "interrupt_session".
struct InterruptSession {
  std::string type{kTypeInterruptSession};
  std::string session_id;
};

// The body of POST /interrupt on the local API.
struct InterruptRequest {
  std::string session;  // a session's name or id, as given on the command line
};

// Daemon to app, "interrupt_status", and the answer of POST /interrupt.
struct InterruptStatus {
  std::string type{kTypeInterruptStatus};
  std::string session_id;
  bool ok = false;
  bool ended = false;      // a foreground command was ended
  bool stopped = false;    // the agent's turn was stopped
  bool next_step = false;  // takes effect at the agent's next step
  std::string error;
};

// App to daemon, "mute_session".
struct MuteSession {
  std::string type{kTypeMuteSession};
  std::string session_id;
  std::string for_;  // JSON "for": "hour", "morning"; anything else: no end
  bool everything = false;
  std::string via;
};

// App to daemon, "unmute_session".
struct UnmuteSession {
  std::string type{kTypeUnmuteSession};
  std::string session_id;
  std::string via;
};

// App to daemon, "rename_session".
struct RenameSession {
  std::string type{kTypeRenameSession};
  std::string session_id;
  std::string name;
};

// Daemon to app, "rename_status".
struct RenameStatus {
  std::string type{kTypeRenameStatus};
  std::string session_id;
  bool ok = false;
  std::string name;  // the name now in force
  std::string error;
};

// App to daemon, "start_session", and the body of POST /start-session.
struct StartSession {
  std::string type{kTypeStartSession};
  std::string project;  // name or folder
  std::string prompt;
  std::string request_id;
  std::string harness;  // "claude", "codex" or "antigravity"; empty: Claude Code
};

// Daemon to app, "start_session_status", and the answer of POST /start-session.
struct StartSessionStatus {
  std::string type{kTypeStartSessionStatus};
  std::string request_id;
  bool ok = false;
  std::string error;
  std::string project;
  std::string dir;
  std::string tab;
  bool new_tab = false;
  std::string pane;
  std::string harness;
  std::string session_id;
  std::string name;
  bool prompt_delivered = false;
  std::string spoken;
};

// A message one session sent another, held for the user's decision.
struct PeerMessagePrompt {
  std::string from;
  std::string preview;
  bool answerable = false;
  std::string unanswerable;  // why the app cannot decide it
};

// App to daemon, "peer_message_answer".
struct PeerMessageAnswer {
  std::string type{kTypePeerMessageAnswer};
  std::string session_id;
  bool deliver = false;  // true lets the message through
  std::string request_id;
};

// Daemon to app, "peer_message_status".
struct PeerMessageStatus {
  std::string type{kTypePeerMessageStatus};
  std::string session_id;
  std::string request_id;
  bool ok = false;
  std::string error;
};

void to_json(json::Value& j, const ReplyVideo& v);
void from_json(json::Reader& r, ReplyVideo& v);
void to_json(json::Value& j, const Reply& v);
void from_json(json::Reader& r, Reply& v);
void to_json(json::Value& j, const ReplyStatus& v);
void from_json(json::Reader& r, ReplyStatus& v);
void to_json(json::Value& j, const Utterance& v);
void from_json(json::Reader& r, Utterance& v);
void to_json(json::Value& j, const UtteranceStatus& v);
void from_json(json::Reader& r, UtteranceStatus& v);
void to_json(json::Value& j, const SlashCommand& v);
void from_json(json::Reader& r, SlashCommand& v);
void to_json(json::Value& j, const SlashCommandStatus& v);
void from_json(json::Reader& r, SlashCommandStatus& v);
void to_json(json::Value& j, const CommandsRequest& v);
void from_json(json::Reader& r, CommandsRequest& v);
void to_json(json::Value& j, const CommandInfo& v);
void from_json(json::Reader& r, CommandInfo& v);
void to_json(json::Value& j, const Commands& v);
void from_json(json::Reader& r, Commands& v);
void to_json(json::Value& j, const InterruptSession& v);
void from_json(json::Reader& r, InterruptSession& v);
void to_json(json::Value& j, const InterruptRequest& v);
void from_json(json::Reader& r, InterruptRequest& v);
void to_json(json::Value& j, const InterruptStatus& v);
void from_json(json::Reader& r, InterruptStatus& v);
void to_json(json::Value& j, const MuteSession& v);
void from_json(json::Reader& r, MuteSession& v);
void to_json(json::Value& j, const UnmuteSession& v);
void from_json(json::Reader& r, UnmuteSession& v);
void to_json(json::Value& j, const RenameSession& v);
void from_json(json::Reader& r, RenameSession& v);
void to_json(json::Value& j, const RenameStatus& v);
void from_json(json::Reader& r, RenameStatus& v);
void to_json(json::Value& j, const StartSession& v);
void from_json(json::Reader& r, StartSession& v);
void to_json(json::Value& j, const StartSessionStatus& v);
void from_json(json::Reader& r, StartSessionStatus& v);
void to_json(json::Value& j, const PeerMessagePrompt& v);
void from_json(json::Reader& r, PeerMessagePrompt& v);
void to_json(json::Value& j, const PeerMessageAnswer& v);
void from_json(json::Reader& r, PeerMessageAnswer& v);
void to_json(json::Value& j, const PeerMessageStatus& v);
void from_json(json::Reader& r, PeerMessageStatus& v);

}  // namespace pellora::protocol
