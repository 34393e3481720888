// Fuzz target of the satellite link: one frame of the link's WebSocket, under
// the link's message limit, read as the hub and the satellite read it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_testing.h"
#include "json/marshal.h"
#include "json/record.h"
#include "protocol/link.h"

namespace pellora::protocol::fuzz_link {

// One record type serves every kind of frame on the link, so a single decode covers them all. A
// frame that decodes is written back to run to_json too; one that does not is an ordinary outcome.
int fuzzOne(const std::uint8_t* data, std::size_t size) {
  // A frame of exactly kLinkReadLimit bytes is still read; only longer ones are skipped.
  if (size > kLinkReadLimit) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto frame = json::Decode<LinkFrame>(text)) (void)json::Marshal(json::ToValue(*frame));
  return 0;
}

// The samples hold one frame each of hello, file, request, response, style and procs, so mutation
// starts from each of these shapes.
PELLORA_FUZZ_TARGET(
    {.name = "protocol_link",
     .one = fuzzOne,
     .package = "src/protocol",
     .samples = {R"({"type":"hello","host":"mini","version":1,"roots":["/h/.claude/projects"],"offsets":{"0:a/b.jsonl":12}})",
                 R"({"type":"file","root":0,"path":"p/s.jsonl","offset":0,"reset":true,"mod_time":"2026-01-02T03:04:05.5Z","data":"eyJhIjoxfQo="})",
                 R"({"type":"request","id":7,"method":"POST","url":"/hook/stop","header":{"Content-Type":"application/json"},"body":"e30="})",
                 R"({"type":"response","id":7,"status":200,"body":""})",
                 R"({"type":"style","style_text":"dry","style_enabled":true,"style_projects":{"/w":false}})",
                 R"({"type":"procs","cwd":"/w","project":"w","pids":[1,2,3],"claude_pid":5})"},
     .words = {"\"type\"", "\"data\"", "\"offsets\"", "\"mod_time\"", "\"body\"", "\"pids\""},
     .growers = {fuzzing::grow::LongString},
     .grow_text = R"({"type":"file","root":0,"path":"p/s.jsonl","offset":0,"data":"eyJhIjoxfQo="})"});

}  // namespace pellora::protocol::fuzz_link
