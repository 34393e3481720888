// Fuzz target of the settings files: the bytes as config.json in a state
// directory of the target's own, loaded as the daemon loads it at start,
// then edited as the app's settings messages edit it (which reads the file
// again keeping its number literals); and the same bytes as an answer-style
// file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/fuzz_testing.h"
#include "config/config.h"

namespace pellora::config::fuzz_files {

const std::string& stateDir() {
  static const std::string dir = [] {
    std::string d = fuzzing::TempDir("config");
    ::setenv("PELLORA_HOME", d.c_str(), 1);
    return d;
  }();
  return dir;
}

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string config = stateDir() + "/config.json";
  const std::string style = stateDir() + "/style.json";
  (void)base::WriteFile(config, text, 0600);
  if (auto r = Load()) {
    (void)r->SetAnswerStyleProject("/src/fuzz", true);
    (void)r->SetAnswerStylePath(style);
  }
  (void)base::WriteFile(style, text, 0600);
  (void)ReadAnswerStyle(style);
  return 0;
}

PELLORA_FUZZ_TARGET(
    {.name = "config_files",
     .one = fuzzOne,
     .package = "src/config",
     .samples = {"{}", R"({"voice":"nova","min_spoken_chars":40,"live_window_hours":1.5e0,"listen_addr":"127.0.0.1:8791"})",
                 R"({"answer_style":{"enabled":true,"text":"dry","projects":{"/a":false},"path":"~/s.json"},"backlog_max_items":12345678901234567890})",
                 R"({"transcript_roots":["~/x","/y"],"hub":"wss://h:1","host_name":"mini","new_sessions":{"roots":["~/src"],"mux_session":"z"}})",
                 R"({"codex":{"app_server":"shared"},"antigravity":{"enabled":false},"learn":{"on":true},"attention":{"quiet":[1,2]}})",
                 R"({"style":{"text":"x"}})"},
     .words = {"\"answer_style\"", "\"projects\"", "\"voice\"", "\"listen_addr\"", "\"transcript_roots\"",
               "\"new_sessions\"", "1.0e2", "-0", "1E400"},
     .growers = {fuzzing::grow::LongString, fuzzing::grow::JsonObject},
     .grow_text = R"({"voice":"nova","answer_style":{"enabled":true,"text":"dry"}})"});

}  // namespace pellora::config::fuzz_files
