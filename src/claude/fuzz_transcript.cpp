// Fuzz target of the Claude Code transcript reader: the bytes as transcript
// lines, each read as the tailer hands it over, and the quick conversation
// test the satellite runs on raw lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_testing.h"
#include "claude/transcript.h"

namespace pellora::claude::fuzz_transcript {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    (void)MaybeConversation(line);
    (void)ParseLine(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}

PELLORA_FUZZ_TARGET({.name = "claude_transcript",
                     .one = fuzzOne,
                     .package = "src/claude",
                     .seeds = {"src/claude/testdata"},
                     .lines = true,
                     .words = {"\"type\":\"assistant\"", "\"type\":\"user\"", "\"message\"", "\"content\"",
                               "\"tool_use\"", "\"tool_result\"", "<command-name>", "</command-name>",
                               "<local-command-stdout>", "\"timestamp\"", "\"uuid\""},
                     .growers = {fuzzing::grow::Lines, fuzzing::grow::LongString},
                     .grow_seed = "src/claude/testdata/two_turns.jsonl"});

}  // namespace pellora::claude::fuzz_transcript
