// Fuzz target of the local API's bodies that hooks and the MCP role send:
// each route's body, under its route's size limit, read as the daemon's
// handler reads it (the first JSON value of the body, as the record).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_testing.h"
#include "json/marshal.h"
#include "json/record.h"
#include "protocol/actions.h"
#include "protocol/hook.h"
#include "protocol/pairing.h"
#include "protocol/scene.h"
#include "protocol/speech.h"

namespace pellora::protocol::fuzz_bodies {

// The hook routes' and the agent link's body limits.
constexpr std::size_t kHookBody = 4 << 20;

template <class T>
void decode(std::string_view body) {
  if (auto record = json::DecodeFirst<T>(body)) (void)json::Marshal(json::ToValue(*record));
}

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size > kHookBody) return 0;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  decode<StopRequest>(body);
  decode<NotificationRequest>(body);
  decode<SessionStartRequest>(body);
  decode<SessionEndRequest>(body);
  decode<ToolHookRequest>(body);
  decode<QuestionWaitRequest>(body);
  decode<InterruptRequest>(body);
  decode<Attach>(body);
  decode<MCPAck>(body);
  decode<PermissionRequest>(body);
  decode<StartSession>(body);
  decode<SayRequest>(body);
  decode<Reply>(body);
  decode<Utterance>(body);
  decode<PairClaim>(body);
  return 0;
}

PELLORA_FUZZ_TARGET(
    {.name = "protocol_bodies",
     .one = fuzzOne,
     .package = "src/protocol",
     .samples = {R"({"session_id":"s1","transcript_path":"/tmp/t.jsonl","cwd":"/tmp","claude_pid":42,"last_assistant_message":"done"})",
                 R"({"session_id":"s1","event":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"},"claude_pid":7})",
                 R"({"session_id":"s1","harness":"codex","source":"startup","pane":"3","mux_session":"z"})",
                 R"({"session_id":"s","claude_pid":1,"tool_input":{"questions":[{"question":"q?","options":[{"label":"a"}]}]},"resume":true})",
                 R"({"session_id":"s","thread":"t","pid":12,"cwd":"/w","request_id":"r","tool_name":"Edit","description":"d","input_preview":"x"})",
                 R"({"text":"hello there","session_id":"s","voice":"v"})",
                 R"({"code":"123456","name":"phone","public_key":"AAAA"})"},
     .words = {"\"session_id\"", "\"claude_pid\"", "\"tool_input\"", "\"transcript_path\"", "\"event\"", "\"cwd\""},
     .growers = {fuzzing::grow::LongString},
     .grow_text = R"({"session_id":"s1","cwd":"/tmp","last_assistant_message":"done"})"});

}  // namespace pellora::protocol::fuzz_bodies
