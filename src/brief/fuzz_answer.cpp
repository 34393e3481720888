// Fuzz target of the briefing answer reader: the bytes as what `claude -p`
// writes in stream mode, fed in the pieces a pipe gives (64 KiB at most),
// with a text callback as the live speech has one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_testing.h"
#include "brief/stream.h"

namespace pellora::brief::fuzz_answer {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::size_t seen = 0;
  TextCallback on_text = [&](const std::string& so_far) { seen = so_far.size(); };
  StreamReader reader(on_text);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    std::size_t k = std::min<std::size_t>(rest.size(), 65536);
    reader.Feed(rest.substr(0, k));
    rest.remove_prefix(k);
  }
  reader.Finish();
  (void)Tail(reader.result());
  return 0;
}

PELLORA_FUZZ_TARGET(
    {.name = "brief_answer",
     .one = fuzzOne,
     .package = "src/brief",
     .samples =
         {R"({"type":"system","subtype":"init","session_id":"s"})"
          "\n"
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Claude finished "}}})"
          "\n"
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"the tests."}}})"
          "\n"
          R"({"type":"result","subtype":"success","is_error":false,"result":"Claude finished the tests."})"
          "\n",
          "not json at all\r\n" R"({"type":"result","is_error":true,"result":"API Error: 529 overloaded"})"},
     .words = {"\"type\"", "\"stream_event\"", "\"content_block_delta\"", "\"text_delta\"", "\"result\"",
               "\"is_error\"", "\"delta\"", "\"event\""},
     .growers = {fuzzing::grow::Lines, fuzzing::grow::LongString},
     .grow_text = R"({"type":"result","subtype":"success","is_error":false,"result":"Claude finished the tests."})"});

}  // namespace pellora::brief::fuzz_answer
