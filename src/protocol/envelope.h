// The app frame envelope and the message table: every JSON frame on the app
// WebSocket is a record whose first member is `type`. An app message is read
// first as an Envelope, its `type` matched against the table of app messages,
// then read again as the record that type names. Constants and pure
// functions: thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/fwd.h"

namespace pellora::protocol {

// Messages from the apps.
inline constexpr std::string_view kTypeHeard = "heard";
inline constexpr std::string_view kTypeReply = "reply";
inline constexpr std::string_view kTypePlayback = "playback";
inline constexpr std::string_view kTypePresence = "presence";
inline constexpr std::string_view kTypeLiveCall = "live_call";
inline constexpr std::string_view kTypeUtterance = "utterance";
inline constexpr std::string_view kTypeStyleGet = "style_get";
inline constexpr std::string_view kTypeStyleSet = "style_set";
inline constexpr std::string_view kTypeStyleReset = "style_reset";
inline constexpr std::string_view kTypeStyleProject = "style_project";
inline constexpr std::string_view kTypeCardEnded = "card_ended";
inline constexpr std::string_view kTypeCardToken = "card_token";
inline constexpr std::string_view kTypeUnplayable = "unplayable";
inline constexpr std::string_view kTypeBacklogPlay = "backlog_play";
inline constexpr std::string_view kTypeBacklogSkip = "backlog_skip";
inline constexpr std::string_view kTypeBacklogStop = "backlog_stop";
inline constexpr std::string_view kTypeFlowControl = "flow_control";
inline constexpr std::string_view kTypeLiveRelayed = "live_relayed";
inline constexpr std::string_view kTypeMuteSession = "mute_session";
inline constexpr std::string_view kTypeLearnControl = "learn_control";
inline constexpr std::string_view kTypeRollupAction = "rollup_action";
inline constexpr std::string_view kTypeSceneRequest = "scene_request";
inline constexpr std::string_view kTypeSlashCommand = "slash_command";
inline constexpr std::string_view kTypeSpeechCancel = "speech_cancel";
inline constexpr std::string_view kTypeStartSession = "start_session";
inline constexpr std::string_view kTypePushRegister = "push_register";
inline constexpr std::string_view kTypeFeedSubscribe = "feed_subscribe";
inline constexpr std::string_view kTypeRenameSession = "rename_session";
inline constexpr std::string_view kTypeSpeechRequest = "speech_request";
inline constexpr std::string_view kTypeUnmuteSession = "unmute_session";
inline constexpr std::string_view kTypeQuestionAnswer = "question_answer";
inline constexpr std::string_view kTypeScorecardEvent = "scorecard_event";
inline constexpr std::string_view kTypeAttentionResult = "attention_result";
inline constexpr std::string_view kTypeCommandsRequest = "commands_request";
inline constexpr std::string_view kTypeFeedUnsubscribe = "feed_unsubscribe";
inline constexpr std::string_view kTypeInterruptSession = "interrupt_session";
inline constexpr std::string_view kTypePermissionVerdict = "permission_verdict";
inline constexpr std::string_view kTypePeerMessageAnswer = "peer_message_answer";
inline constexpr std::string_view kTypeConversationModeSet = "conversation_mode_set";

// Frames from the daemon.
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeSession = "session";
inline constexpr std::string_view kTypeSessionGone = "session_gone";
inline constexpr std::string_view kTypeHosts = "hosts";
inline constexpr std::string_view kTypeShape = "shape";
inline constexpr std::string_view kTypeSpeaking = "speaking";
inline constexpr std::string_view kTypeSpoken = "spoken";
inline constexpr std::string_view kTypeSpeech = "speech";
inline constexpr std::string_view kTypeNothingToPlay = "nothing_to_play";
inline constexpr std::string_view kTypeFeedEntry = "feed_entry";
inline constexpr std::string_view kTypeFeedHistory = "feed_history";
inline constexpr std::string_view kTypeFeedTurnEnd = "feed_turn_end";
inline constexpr std::string_view kTypeFeedSummary = "feed_summary";
inline constexpr std::string_view kTypeBacklog = "backlog";
inline constexpr std::string_view kTypeBacklogCleared = "backlog_cleared";
inline constexpr std::string_view kTypePermissionStatus = "permission_status";
inline constexpr std::string_view kTypeQuestionStatus = "question_status";
inline constexpr std::string_view kTypeReplyStatus = "reply_status";
inline constexpr std::string_view kTypeUtteranceStatus = "utterance_status";
inline constexpr std::string_view kTypeSlashCommandStatus = "slash_command_status";
inline constexpr std::string_view kTypeCommands = "commands";
inline constexpr std::string_view kTypeInterruptStatus = "interrupt_status";
inline constexpr std::string_view kTypeRenameStatus = "rename_status";
inline constexpr std::string_view kTypeStartSessionStatus = "start_session_status";
inline constexpr std::string_view kTypePeerMessageStatus = "peer_message_status";
inline constexpr std::string_view kTypeDevicePaired = "device_paired";
inline constexpr std::string_view kTypePairingRequired = "pairing_required";
inline constexpr std::string_view kTypeAttention = "attention";
inline constexpr std::string_view kTypeLiveRelay = "live_relay";
inline constexpr std::string_view kTypeFlow = "flow";
inline constexpr std::string_view kTypeLearn = "learn";
inline constexpr std::string_view kTypeScene = "scene";
inline constexpr std::string_view kTypeSceneStatus = "scene_status";
inline constexpr std::string_view kTypeStyle = "style";
inline constexpr std::string_view kTypeConversationMode = "conversation_mode";

// Records of the local API that carry a `type`.
inline constexpr std::string_view kTypeAttach = "attach";
inline constexpr std::string_view kTypeDeliver = "deliver";

// Every `type` an app may send, in the order of the message table.
std::span<const std::string_view> AppMessageTypes();
// Whether `type` names an app message: an exact match, case and blanks
// included ("Reply" and " reply" match nothing).
bool IsAppMessageType(std::string_view type);
// Every `type` of a frame the daemon sends as a wire record.
std::span<const std::string_view> DaemonFrameTypes();

// The one member every app message is first read as.
struct Envelope {
  std::string type;
};
void to_json(json::Value& j, const Envelope& v);
void from_json(json::Reader& r, Envelope& v);

// Reads a frame's text as an Envelope. The JSON null and an object without
// `type` give an empty type; text that is not JSON, a value that is neither
// an object nor null, or a `type` that is not a string fail.
base::Result<Envelope> ReadEnvelope(std::string_view text);
base::Result<Envelope> ReadEnvelopeValue(const json::Value& frame);

}  // namespace pellora::protocol
