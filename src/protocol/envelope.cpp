/*
 * Holds the tables of message types for both directions and reads the type of a frame. A frame is
 * first decoded as an Envelope, from text or from an already parsed value, and IsAppMessageType
 * then tells whether its type is one that an app may send. Reading does not consult the tables, so
 * an unknown type still decodes. The tables are constants and nothing here changes state.
 */
#include "protocol/envelope.h"

#include <algorithm>
#include <array>

#include "json/record.h"

namespace pellora::protocol {
namespace {

// The size is written out and must grow with the list. Too many entries do not compile, but too
// few leave empty strings at the end, and then the empty type of a frame without one would count
// as an app message.
constexpr std::array<std::string_view, 39> kAppMessageTypes = {
    kTypeHeard,           kTypeReply,            kTypePlayback,          kTypePresence,
    kTypeLiveCall,        kTypeUtterance,        kTypeStyleGet,          kTypeStyleSet,
    kTypeStyleReset,      kTypeStyleProject,     kTypeCardEnded,         kTypeCardToken,
    kTypeUnplayable,      kTypeBacklogPlay,      kTypeBacklogSkip,       kTypeBacklogStop,
    kTypeFlowControl,     kTypeLiveRelayed,      kTypeMuteSession,       kTypeLearnControl,
    kTypeRollupAction,    kTypeSceneRequest,     kTypeSlashCommand,      kTypeSpeechCancel,
    kTypeStartSession,    kTypePushRegister,     kTypeFeedSubscribe,     kTypeRenameSession,
    kTypeSpeechRequest,   kTypeUnmuteSession,    kTypeQuestionAnswer,    kTypeScorecardEvent,
    kTypeAttentionResult, kTypeCommandsRequest,  kTypeFeedUnsubscribe,   kTypeInterruptSession,
    kTypePermissionVerdict, kTypePeerMessageAnswer, kTypeConversationModeSet,
};

constexpr std::array<std::string_view, 35> kDaemonFrameTypes = {
    kTypeHello,           kTypeSession,          kTypeSessionGone,        kTypeHosts,
    kTypeShape,           kTypeSpeaking,         kTypeSpoken,             kTypeSpeech,
    kTypeNothingToPlay,   kTypeFeedEntry,        kTypeFeedHistory,        kTypeFeedTurnEnd,
    kTypeFeedSummary,     kTypeBacklog,          kTypeBacklogCleared,     kTypePermissionStatus,
    kTypeQuestionStatus,  kTypeReplyStatus,      kTypeUtteranceStatus,    kTypeSlashCommandStatus,
    kTypeCommands,        kTypeInterruptStatus,  kTypeRenameStatus,       kTypeStartSessionStatus,
    kTypePeerMessageStatus, kTypeDevicePaired,   kTypePairingRequired,    kTypeAttention,
    kTypeLiveRelay,       kTypeFlow,             kTypeLearn,              kTypeScene,
    kTypeSceneStatus,     kTypeStyle,            kTypeConversationMode,
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and
// callers may keep it.
std::span<const std::string_view> AppMessageTypes() { return kAppMessageTypes; }

// Walks the table and compares whole strings, so a prefix such as "style" does not match
// "style_get".
bool IsAppMessageType(std::string_view type) {
  return std::find(kAppMessageTypes.begin(), kAppMessageTypes.end(), type) != kAppMessageTypes.end();
}

std::span<const std::string_view> DaemonFrameTypes() { return kDaemonFrameTypes; }

void to_json(json::Value& j, const Envelope& v) {
  json::Writer w(j);
  w.Always("type", v.type);
}

// Only the type is looked at, which lets any app message be read this way whatever else it
// carries.
void from_json(json::Reader& r, Envelope& v) { r.Read("type", v.type); }

base::Result<Envelope> ReadEnvelope(std::string_view text) { return json::Decode<Envelope>(text); }

base::Result<Envelope> ReadEnvelopeValue(const json::Value& frame) { return json::DecodeValue<Envelope>(frame); }

}  // namespace pellora::protocol
