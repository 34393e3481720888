// Fuzz target of the Codex app-server client's reading: each line of the
// bytes is one WebSocket frame from the app-server, taken through the
// client's decoding and dispatch (connection-less, so nothing is followed),
// then the events it queued are delivered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_testing.h"
#include "codex/appserver/appserver.h"
#include "codex/appserver/internal.h"

namespace pellora::appserver::fuzz_frames {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  // A client of its own for each input, so that an input replays alone.
  std::size_t events = 0;
  Client c(ClientOptions{.SocketPath = "/nonexistent/pellora-fuzz/app-server.sock",
                         .Observer_ = [&](const Event&) { ++events; }});
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    Client::Internal::dispatch(c, rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  Client::Internal::deliverQueued(c);
  return 0;
}

PELLORA_FUZZ_TARGET({.name = "appserver_frames",
                     .one = fuzzOne,
                     .package = "src/codex/appserver",
                     .seeds = {"test/testdata/codex/appserver/frames.jsonl"},
                     .lines = true,
                     .words = {"\"method\"", "\"params\"", "\"id\"", "\"result\"", "\"error\"", "\"thread/started\"",
                               "\"item/completed\"", "\"turn/completed\"", "\"threadId\"", "\"turnId\"",
                               "\"item/agentMessage/delta\"", "\"delta\""},
                     .growers = {fuzzing::grow::Lines, fuzzing::grow::LongString}});

}  // namespace pellora::appserver::fuzz_frames
