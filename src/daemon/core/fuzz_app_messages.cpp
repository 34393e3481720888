// Fuzz target of the app messages of a running daemon: each line of the
// input is one WebSocket message of a connected app (under the connection's
// message limit), handed to the daemon's message table as its reader hands
// it, one after the other, with whatever the daemon sends back to the app
// taken off its queue.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_testing.h"
#include "daemon/core/fuzzdaemon_testing.h"
#include "daemon/core/hub.h"

namespace pellora::daemon::fuzz_app_messages {

// The largest message of a trusted app's connection.
constexpr std::size_t kMaxAppMessage = 56'972'629;

// Makes one app on first use, with no connection behind it, and keeps it for the life of the
// process. Every input talks through this same client, so what one input changes on it is still
// there for the next.
const clientRef& app() {
  static const clientRef* c = [] {
    auto& running = fuzzdaemon::running();
    auto* made = new clientRef(std::make_shared<hubClient>(nullptr));
    (*made)->attention = true;
    (*made)->flows = true;
    (*made)->rollups = true;
    // Added after its flags are set, so the hub does not see the client without them.
    running.d->hub->add(*made);
    return made;
  }();
  return *c;
}

// Splits the input at line breaks and dispatches each line on this thread, in order, so a later
// message meets the state an earlier one left.
int fuzzOne(const std::uint8_t* data, std::size_t size) {
  auto& running = fuzzdaemon::running();
  const clientRef& c = app();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    std::size_t nl = input.find('\n');
    std::string_view message = input.substr(0, nl);
    // Moves on before the checks below, or a skipped line would loop forever. For "a\nb" the first
    // pass takes "a" and removes two characters; the second finds no break, takes "b" and empties
    // the input.
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    if (message.empty() || message.size() > kMaxAppMessage) continue;
    running.d->handleClientMessage(c, message);
    // Nobody else reads this client's queue, so it is emptied after each message to leave room for
    // the next answers.
    while (c->send.TryReceive()) {
    }
  }
  // Handlers that start a task may answer after handleClientMessage has returned, hence a second
  // emptying once things have settled.
  fuzzdaemon::settle();
  while (c->send.TryReceive()) {
  }
  return 0;
}

// Each string is one input of one or more messages. The line breaks stand outside the raw
// literals, since inside them \n would be a backslash and a letter. Neighbouring literals join, so
// the commas decide where an input ends.
std::vector<std::string> samples() {
  return {
      R"({"type":"presence","attending":true,"foreground":true})" "\n"
      R"({"type":"reply","reply_id":"r1","session_id":"s1","text":"yes please","ts":"2026-01-02T03:04:05Z"})" "\n"
      R"({"type":"heard","item_id":"i1","session_id":"s1","position_ms":1200})" "\n",
      R"({"type":"feed_subscribe","session_id":"s","since":3,"limit":50})" "\n"
      R"({"type":"feed_unsubscribe","session_id":"s"})" "\n",
      R"({"type":"permission_verdict","request_id":"p","session_id":"s","behavior":"allow"})" "\n"
      R"({"type":"question_answer","request_id":"q","answers":[{"question":"Q","labels":["a","b"]}]})" "\n"
      R"({"type":"interrupt_session","session_id":"s"})" "\n",
      R"({"type":"style_set","style":{"length":"short","tone":"dry"}})" "\n" R"({"type":"style_get"})" "\n"
      R"({"type":"style_project","project":"/a","enabled":false})" "\n" R"({"type":"style_reset"})" "\n",
      R"({"type":"backlog_play"})" "\n" R"({"type":"backlog_skip"})" "\n" R"({"type":"backlog_stop"})" "\n",
      R"({"type":"mute_session","session_id":"s","minutes":5})" "\n" R"({"type":"unmute_session","session_id":"s"})" "\n",
      R"({"type":"rename_session","session_id":"s","name":"Alpha"})" "\n"
      R"({"type":"slash_command","session_id":"s","command":"/compact"})" "\n",
      R"({"type":"conversation_mode_set","mode":"on"})" "\n" R"({"type":"commands_request","session_id":"s"})" "\n",
      R"({"type":"scorecard_event","event":"x"})" "\n" R"({"type":"attention_result","id":"a","result":"heard"})" "\n",
      R"({"type":"card_token","token":"abcd"})" "\n" R"({"type":"card_ended"})" "\n"
      R"({"type":"unplayable","item_id":"i1"})" "\n",
  };
}

// The last of the words begins with a line break, so it can open a new message in the middle of an
// input.
PELLORA_FUZZ_TARGET({.name = "core_app_messages",
                     .one = fuzzOne,
                     .package = "src/daemon/core",
                     .samples = samples(),
                     .seed_targets = {"protocol_envelope"},
                     .words = {"\"type\"", "\"session_id\"", "\"reply_id\"", "\"ts\"", "\"text\"", "\"item_id\"",
                               "\"2026-01-02T03:04:05.123456789Z\"", "\"request_id\"", "\"answers\"", "\n{\"type\":\""},
                     .growers = {fuzzing::grow::LongString, fuzzing::grow::Lines},
                     .grow_text = R"({"type":"reply","reply_id":"r1","session_id":"s1","text":"yes please"})"});

}  // namespace pellora::daemon::fuzz_app_messages
