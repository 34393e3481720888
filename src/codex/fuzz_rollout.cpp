// Fuzz target of the Codex rollout reader: the bytes as rollout lines, each
// read through the shared parser the tailer uses for a rollout whose
// session_meta is not known yet.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_testing.h"
#include "codex/parse.h"

namespace pellora::codex::fuzz_rollout {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    (void)parseWithDefault(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}

PELLORA_FUZZ_TARGET({.name = "codex_rollout",
                     .one = fuzzOne,
                     .package = "src/codex",
                     .seeds = {"test/testdata/codex/recorded/sessions"},
                     .lines = true,
                     .words = {"\"type\":\"response_item\"", "\"type\":\"event_msg\"", "\"session_meta\"",
                               "\"payload\"", "\"function_call\"", "\"function_call_output\"", "\"call_id\"",
                               "\"turn_context\"", "*** Begin Patch", "@@", "\"timestamp\""},
                     .growers = {fuzzing::grow::Lines, fuzzing::grow::LongString}});

}  // namespace pellora::codex::fuzz_rollout
