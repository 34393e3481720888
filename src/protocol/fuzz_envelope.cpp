// Fuzz target of the app messages: a frame as the daemon reads one from an
// app's WebSocket (under the paired connection's message limit), read as an
// Envelope, then as the record its type names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/fuzz_testing.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "json/record.h"
#include "protocol/actions.h"
#include "protocol/backlog.h"
#include "protocol/envelope.h"
#include "protocol/feed.h"
#include "protocol/flow.h"
#include "protocol/pairing.h"
#include "protocol/permission.h"
#include "protocol/presence.h"
#include "protocol/question.h"
#include "protocol/scene.h"
#include "protocol/speech.h"

namespace pellora::protocol::fuzz_envelope {

// The largest message of a paired app.
constexpr std::size_t kMaxAppMessage = 56'972'629;

using Decoder = std::function<void(const json::Value&)>;

// Wraps the decoding of one record type in a callable of a common signature, so that different
// records can share one table.
template <class T>
Decoder decoder() {
  return [](const json::Value& v) {
    // A value that does not fit T is an ordinary outcome and ends here. One that fits is written
    // back, so to_json runs on whatever from_json let through; the text itself is dropped.
    if (auto record = json::DecodeValue<T>(v)) (void)json::Marshal(json::ToValue(*record));
  };
}

// Maps each message type to the decoder of its record. Types mapped to Envelope have no record of
// their own here. The transparent std::less<> lets a lookup take a string_view without building a
// std::string.
const std::map<std::string, Decoder, std::less<>>& decoders() {
  // Built once, on the first call, and never freed, so no destructor runs at exit while something
  // may still use the table.
  static const auto* table = [] {
    auto* t = new std::map<std::string, Decoder, std::less<>>{
        {"heard", decoder<Heard>()},
        {"reply", decoder<Reply>()},
        {"playback", decoder<Playback>()},
        {"presence", decoder<Presence>()},
        {"live_call", decoder<LiveCall>()},
        {"utterance", decoder<Utterance>()},
        {"style_get", decoder<Envelope>()},
        {"style_set", decoder<StyleSet>()},
        {"style_reset", decoder<Envelope>()},
        {"style_project", decoder<StyleProject>()},
        {"card_ended", decoder<CardEnded>()},
        {"card_token", decoder<CardToken>()},
        {"unplayable", decoder<Unplayable>()},
        {"backlog_play", decoder<BacklogPlay>()},
        {"backlog_skip", decoder<Envelope>()},
        {"backlog_stop", decoder<Envelope>()},
        {"flow_control", decoder<FlowControl>()},
        {"live_relayed", decoder<LiveRelayed>()},
        {"mute_session", decoder<MuteSession>()},
        {"learn_control", decoder<LearnControl>()},
        {"rollup_action", decoder<RollupAction>()},
        {"scene_request", decoder<SceneRequest>()},
        {"slash_command", decoder<SlashCommand>()},
        {"speech_cancel", decoder<SpeechCancel>()},
        {"start_session", decoder<StartSession>()},
        {"push_register", decoder<PushRegister>()},
        {"feed_subscribe", decoder<FeedSubscribe>()},
        {"rename_session", decoder<RenameSession>()},
        {"speech_request", decoder<SpeechRequest>()},
        {"unmute_session", decoder<UnmuteSession>()},
        {"question_answer", decoder<QuestionAnswer>()},
        {"scorecard_event", decoder<ScorecardEvent>()},
        {"attention_result", decoder<AttentionResult>()},
        {"commands_request", decoder<CommandsRequest>()},
        {"feed_unsubscribe", decoder<FeedUnsubscribe>()},
        {"interrupt_session", decoder<InterruptSession>()},
        {"permission_verdict", decoder<PermissionVerdict>()},
        {"peer_message_answer", decoder<PeerMessageAnswer>()},
        {"conversation_mode_set", decoder<ConversationModeSet>()},
    };
    // Every app message type has its decoder here.
    for (std::string_view type : AppMessageTypes()) {
      // Stops a new app message type from going unfuzzed unnoticed: without a row above, the
      // target aborts with the type's name instead of skipping such frames. The check runs one
      // way; a row whose type is not in AppMessageTypes is not reported.
      if (!t->contains(type)) {
        // A string_view need not end in a null byte, so the length is passed as the precision,
        // which printf takes as an int.
        std::fprintf(stderr, "fuzz protocol_envelope: no decoder for app message %.*s\n",
                     static_cast<int>(type.size()), type.data());
        std::abort();
      }
    }
    return t;
  }();
  return *table;
}

// Runs two paths over the same bytes: ReadEnvelope on the raw text, its result dropped, then a
// parse whose one value serves both the envelope and the record.
int fuzzOne(const std::uint8_t* data, std::size_t size) {
  // The limit is inclusive: a frame of exactly kMaxAppMessage bytes is still read.
  if (size > kMaxAppMessage) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ReadEnvelope(text);
  auto parsed = json::Parse(text);
  // Arrays, strings, numbers and booleans stop here. A null goes on, so ReadEnvelopeValue gets to
  // handle it as well.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return 0;
  auto envelope = ReadEnvelopeValue(*parsed);
  if (!envelope) return 0;
  const auto& table = decoders();
  // A type with no row is no failure; the input simply ends after the envelope.
  if (auto it = table.find(envelope->type); it != table.end()) it->second(*parsed);
  return 0;
}

// Gives one bare frame for each row of the table, so every decoder is reached from the start and a
// new row gets its sample without further work. The type names hold no character that needs
// escaping, so plain joining yields valid JSON. The fuller frames after them supply real members
// for mutation.
std::vector<std::string> samples() {
  std::vector<std::string> out;
  for (const auto& [type, decode] : decoders()) out.push_back("{\"type\":\"" + type + "\"}");
  out.push_back(R"({"type":"reply","reply_id":"r1","session_id":"s1","text":"yes please","ts":"2026-01-02T03:04:05Z"})");
  out.push_back(R"({"type":"heard","item_id":"i1","session_id":"s1","position_ms":1200})");
  out.push_back(R"({"type":"utterance","utterance_id":"u1","text":"tell claude to stop","audio":"AAAA"})");
  out.push_back(R"({"type":"question_answer","request_id":"q","answers":[{"question":"Q","labels":["a","b"]}]})");
  out.push_back(R"({"type":"feed_subscribe","session_id":"s","since":3,"limit":50})");
  out.push_back(R"({"type":"permission_verdict","request_id":"p","session_id":"s","behavior":"allow"})");
  out.push_back(R"({"type":"start_session","harness":"codex","cwd":"/tmp","prompt":"hi","options":{"model":"m"}})");
  out.push_back(R"({"type":"style_set","style":{"length":"short","tone":"dry"}})");
  return out;
}

// The words keep their JSON quotes, so each is a complete string token. The timestamp has nine
// fractional digits, a form that the samples, with whole seconds, lack.
PELLORA_FUZZ_TARGET({.name = "protocol_envelope",
                     .one = fuzzOne,
                     .package = "src/protocol",
                     .samples = samples(),
                     .words = {"\"type\"", "\"session_id\"", "\"reply_id\"", "\"ts\"", "\"text\"", "\"item_id\"",
                               "\"2026-01-02T03:04:05.123456789Z\"", "\"audio\"", "\"answers\""},
                     .growers = {fuzzing::grow::LongString},
                     .grow_text = R"({"type":"reply","reply_id":"r1","session_id":"s1","text":"yes please"})"});

}  // namespace pellora::protocol::fuzz_envelope
