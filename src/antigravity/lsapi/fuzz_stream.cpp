// Fuzz target of agy's language-server state stream: the bytes as the body
// of a StreamAgentStateUpdates answer (envelopes of a flag byte, a length
// and a JSON payload), read update by update as the watcher reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "antigravity/lsapi/stream.h"
#include "base/fuzz_testing.h"

namespace pellora::lsapi::fuzz_stream {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  Stream s([&](char* buf, std::size_t n) -> base::Result<std::size_t> {
    // Short reads, as a socket gives them.
    std::size_t k = std::min({n, rest.size(), std::size_t{4093}});
    std::memcpy(buf, rest.data(), k);
    rest.remove_prefix(k);
    return k;
  });
  for (int i = 0; i < 100000; ++i) {
    auto u = s.Next();
    if (!u) break;
    (void)u->TaggedSteps("pellora:");
  }
  return 0;
}

const std::string kUpdate =
    R"({"conversationId":"c1", "status":"CASCADE_RUN_STATUS_RUNNING","executorMetadata":{"terminationReason":"","cascadeConfig":{"z":1, "a":  2.50}},)"
    R"("mainTrajectoryUpdate":{"stepsUpdate":{"indices":[4,5,6],"steps":[)"
    R"({"type":"CORTEX_STEP_TYPE_USER_INPUT","status":"CORTEX_STEP_STATUS_DONE","userInput":{"items":[{"text":"hi"}],"tags":["pellora:r1","other","pellora:"],"userAgentSpec":{"k" : true}}},)"
    R"({"type":"CORTEX_STEP_TYPE_RUN_COMMAND","status":"CORTEX_STEP_STATUS_WAITING","requestedInteraction":{"permission":{"resource":{"action":"command","target":"npm test"}}}},)"
    R"({"type":"CORTEX_STEP_TYPE_USER_INPUT","userInput":{"tags":["pellora:r1"]}}],"totalLength":7}}})";

std::string message(std::string_view update) { return frame("{\"update\":" + std::string(update) + "}"); }

PELLORA_FUZZ_TARGET(
    {.name = "lsapi_stream",
     .one = fuzzOne,
     .package = "src/antigravity/lsapi",
     .samples = {message(kUpdate) + message(R"({"status":"CASCADE_RUN_STATUS_IDLE"})") + frame("{}"),
                 message("null") + message(kUpdate),
                 frame("{\"update\":{\"status\":5}}") + message(R"({"status":"X"})"),
                 message(kUpdate) + frame(R"({"error":{"code":"unauthenticated","message":"who"}})")},
     .words = {"\"update\"", "\"steps\"", "\"indices\"", "\"userInput\"", "\"tags\"", "\"requestedInteraction\"",
               std::string("\x02\x00\x00\x00\x02{}", 7), std::string("\x00\xff\xff\xff\xff", 5)},
     .growers = {fuzzing::grow::Repeat},
     .grow_text = message(kUpdate)});

}  // namespace pellora::lsapi::fuzz_stream
