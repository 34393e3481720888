// Fuzz target of the hook role's reading: the bytes as the event an agent
// writes on a hook's standard input, for the verb (and harness) that the
// first byte picks, with no daemon to answer (a state folder of the
// target's own without a socket), as when the daemon is away.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fuzz_testing.h"
#include "hook/hook.h"

namespace pellora::hook::fuzz_events {

// The first byte picks the arguments and the rest is the event's text. What the verb prints is
// thrown away, so only a crash or a sanitizer report counts as a finding.
int fuzzOne(const std::uint8_t* data, std::size_t size) {
  // A static initializer runs once, on the first call, so all later inputs share one folder and
  // environment. The three variables are unset because a non-empty one would make
  // internalSession() true and end verbs early.
  static const bool home = [] {
    std::string dir = fuzzing::TempDir("hook");
    ::setenv("PELLORA_HOME", dir.c_str(), 1);
    ::unsetenv("PELLORA_INTERNAL");
    ::unsetenv("BRASK_INTERNAL");
    ::unsetenv("CLAUDE_MEM_INTERNAL");
    return true;
  }();
  (void)home;
  // The samples below rely on these positions: 0 is stop, 1 notification, 3 session-start, 4 tool
  // and 8 Antigravity's stop. Add new entries at the end, or the samples' first bytes will pick
  // other verbs.
  static const std::vector<std::vector<std::string>> verbs = {
      {"stop"},
      {"notification"},
      {"session-end"},
      {"session-start"},
      {"tool"},
      {"stop", "--harness", "codex"},
      {"session-start", "--harness=codex"},
      {"tool", "--harness", "codex"},
      {"stop", "--harness", "antigravity"},
      {"session-start", "--harness", "antigravity"},
      {"pre-tool-use", "--harness", "antigravity"},
      {"pre-invocation", "--harness", "antigravity"},
  };
  if (size == 0) return 0;
  // The modulo keeps every byte value in range: with 12 entries, byte 15 picks entry 3,
  // session-start.
  const auto& args = verbs[data[0] % verbs.size()];
  // The stream is opened for reading only, so the const_cast does not lead to writes into the
  // input.
  std::FILE* in = ::fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "r");
  std::FILE* out = std::fopen("/dev/null", "w");
  if (in == nullptr || out == nullptr) std::abort();
  Run(args, in, out);
  std::fclose(in);
  std::fclose(out);
  return 0;
}

// Samples for entry 0 start with std::string(1, '\0') because a literal beginning with a zero byte
// would convert to an empty string.
PELLORA_FUZZ_TARGET(
    {.name = "hook_events",
     .one = fuzzOne,
     .package = "src/hook",
     .samples =
         {std::string(1, '\0') +
              R"({"session_id":"s1","transcript_path":"/tmp/t.jsonl","cwd":"/tmp","hook_event_name":"Stop","last_assistant_message":"done"})",
          std::string("\x01") + R"({"session_id":"s1","cwd":"/tmp","hook_event_name":"Notification","message":"Claude needs your permission"})",
          std::string("\x03") + R"({"session_id":"s1","cwd":"/tmp","hook_event_name":"SessionStart","source":"startup"})",
          std::string("\x04") +
              R"({"session_id":"s1","cwd":"/tmp","hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"}})",
          std::string("\x04") +
              R"({"session_id":"s1","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"q?","options":[{"label":"a"}]}]}})",
          std::string("\x08") + R"({"conversationId":"0fa2f0a2-0000-4000-8000-000000000001","workspaceRoot":"/w"})"},
     .words = {"\"session_id\"", "\"hook_event_name\"", "\"tool_input\"", "\"tool_name\"", "\"cwd\"",
               "\"transcript_path\"", "\"PermissionRequest\"", "\"AskUserQuestion\""},
     .growers = {fuzzing::grow::LongString},
     .grow_text = std::string(1, '\0') + R"({"session_id":"s1","cwd":"/tmp","last_assistant_message":"done"})"});

}  // namespace pellora::hook::fuzz_events
