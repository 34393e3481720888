// Fuzz target of the Antigravity transcript reader: the bytes as the step
// lines of one new conversation's transcript, read by that transcript's
// parser as the tailer hands them over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antigravity/state.h"
#include "antigravity/transcript.h"
#include "base/format.h"
#include "base/fuzz_testing.h"

namespace pellora::antigravity::fuzz_transcript {

// Feeds the input to one parser line by line, in order, so that later lines meet whatever earlier
// ones left behind; then gives the whole input, newlines included, to `UserRequest` as a single
// text.
int fuzzOne(const std::uint8_t* data, std::size_t size) {
  // A conversation of its own for each input, so that an input replays alone.
  static unsigned next = 0;
  // The counter goes up before use, so ids start at 1 and differ within the process. The package
  // keeps state by conversation, and a reused id would let one input affect the next.
  std::string id = base::Sprintf("0fa2f0a2-0000-4000-8000-%012x", ++next);
  convo::Parser parse = ParserFor(transcriptOf("/nonexistent/pellora-fuzz/antigravity-cli/brain", id));
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    // "a\n\nb" gives "a", an empty line and "b"; a newline at the very end adds no further empty
    // line.
    auto nl = rest.find('\n');
    (void)parse(rest.substr(0, nl));
    // Needed to end the loop on a last line without a newline: npos + 1 wraps to 0, so
    // remove_prefix would drop nothing and the same line would come round forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  (void)UserRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

// Both samples are several lines long, so mutation starts from related steps: in the first, a
// planner step calls run_command and a RUN_COMMAND step with output follows; the second holds a
// system message and a text announcing a subagent.
PELLORA_FUZZ_TARGET(
    {.name = "antigravity_transcript",
     .one = fuzzOne,
     .package = "src/antigravity",
     .samples =
         {R"({"step_index":3,"type":"USER_INPUT","created_at":"2026-03-01T10:00:00Z","content":"<USER_REQUEST>go</USER_REQUEST>"})"
          "\n"
          R"({"step_index":5,"type":"PLANNER_RESPONSE","created_at":"2026-03-01T10:00:05Z","content":"ok","tool_calls":[{"name":"run_command","args":{"CommandLine":"ls"}}]})"
          "\n"
          R"({"step_index":6,"type":"RUN_COMMAND","created_at":"2026-03-01T10:00:06Z","content":"out","status":"DONE"})"
          "\n"
          R"({"step_index":8,"type":"GENERIC","created_at":"2026-03-01T10:00:08Z","content":"early","status":"ERROR"})"
          "\n",
          R"({"step_index":9,"type":"GENERIC","created_at":"2026-03-01T10:00:09Z","source":"SYSTEM","content":"[Message] timestamp=1 sender=abc priority=normal content=  all done  </SYSTEM_MESSAGE>"})"
          "\n"
          R"({"step_index":10,"type":"GENERIC","content":"Created the following subagents: {\"conversationId\": \"0fa2f0a2-0000-4000-8000-000000000001\"}"})"
          "\n"},
     .words = {"\"step_index\"", "\"type\"", "\"USER_INPUT\"", "\"PLANNER_RESPONSE\"", "\"GENERIC\"", "\"tool_calls\"",
               "\"created_at\"", "<USER_REQUEST>", "</USER_REQUEST>", "\"status\"", "\"content\""},
     .growers = {fuzzing::grow::Lines, fuzzing::grow::LongString}});

}  // namespace pellora::antigravity::fuzz_transcript
