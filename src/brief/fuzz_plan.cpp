// Fuzz target of the routing plan reader: the bytes as the model's reply,
// read as a plan and checked against a few candidate sessions.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/fuzz_testing.h"
#include "brief/route.h"

namespace pellora::brief::fuzz_plan {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  // Built once and reused for every input, so it must stay const for a run to depend on its bytes
  // alone. Two entries share the name "gorsk" but differ in id and directory, and "sleepy" has an
  // empty directory, which gives the checks ambiguous and sparse candidates to meet.
  static const std::vector<RouteCandidate> candidates = {
      {"0123456789abcdef", "gorsk", "gorsk", "/src/gorsk", "did things", true, true},
      {"pimbly-1", "pimbly", "pimbly", "/src/pimbly", "", false, true},
      {"sleepy-1", "sleepy", "sleepy", "", "", false, false},
      {"9876543210fedcba", "gorsk", "gorsk", "/src/other/gorsk", "", false, true, false, {}, "mini"}};
  (void)ParsePlan(std::string_view(reinterpret_cast<const char*>(data), size), candidates);
  // The parsed plan is thrown away: an input fails by crashing or tripping a sanitizer, not by
  // what the plan says.
  return 0;
}

// The samples use ids from the candidate table, so mutation starts from plans that name known
// sessions. They also cover a fenced reply, prose around the JSON, and null in place of the list.
PELLORA_FUZZ_TARGET(
    {.name = "brief_plan",
     .one = fuzzOne,
     .package = "src/brief",
     .samples = {"```json\n{\"intents\":[{\"kind\":\"send\",\"session_id\":\"pimbly-1\",\"text\":\"run it\"}]}\n```",
                 R"({"intents":[{"kind":"ask","session_id":"pimbly-1","text":"x"},{"kind":"reply","text":"y"}]})",
                 R"(Here: {"intents":[{"kind":"start","harness":"codex","project":"gorsk","text":"go"}],"say":"ok"} done)",
                 R"({"intents":[{"kind":"show","session_id":"0123456789abcdef"},{"kind":"catchup"},{"kind":"walk"},{"kind":"flow","text":"a"}]})",
                 R"({"intents":null})"},
     .words = {"\"intents\"", "\"kind\"", "\"send\"", "\"ask\"", "\"session_id\"", "\"text\"", "\"pimbly-1\"",
               "\"gorsk\"", "```", "```json"},
     .growers = {fuzzing::grow::LongString},
     .grow_text = R"({"intents":[{"kind":"send","session_id":"pimbly-1","text":"run it"}]})"});

}  // namespace pellora::brief::fuzz_plan
