// Fuzz target of the hook and MCP routes of a running daemon: each line of
// the input is one request to its local API, its first byte picking the
// route (and, with the high bit, whether a satellite forwarded it), the
// rest its body (for a GET, its query), under the route's own body limit.
// The requests go through the daemon's route table one after the other,
// as an agent's hooks and MCP server send them, so that a session start,
// a tool hook, an interrupt and a stop can follow one another.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_testing.h"
#include "daemon/core/fuzzdaemon_testing.h"
#include "daemon/satellite/satellites.h"
#include "net/router.h"
#include "net/server.h"

namespace pellora::daemon::fuzz_routes {

struct route {
  const char* method;
  const char* path;
};

// The routes an agent's hook processes and MCP server call.
constexpr route kRoutes[] = {
    {"POST", "/hook/stop"},        {"POST", "/hook/notification"}, {"POST", "/hook/session-start"},
    {"POST", "/hook/session-end"}, {"POST", "/hook/tool"},         {"POST", "/hook/question"},
    {"POST", "/interrupt"},        {"POST", "/mcp/attach"},        {"POST", "/mcp/detach"},
    {"GET", "/mcp/wait"},          {"POST", "/mcp/ack"},           {"POST", "/mcp/send-file"},
    {"POST", "/mcp/permission"},
};
constexpr std::size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];
constexpr unsigned char kForwarded = 0x80;
// How long a request's client waits: a long poll or a question's wait ends
// as when the agent's hook gives up.
constexpr auto kClientWait = base::milliseconds(30);

void serve(unsigned char pick, std::string_view body) {
  auto& running = fuzzdaemon::running();
  const route& rt = kRoutes[(pick & ~kForwarded) % kRouteCount];
  std::string target = rt.path;
  std::string sent(body);
  if (std::string_view(rt.method) == "GET") {
    target += "?" + sent;
    sent.clear();
  }
  auto made = net::NewRequest(rt.method, target, sent);
  if (!made) return;  // the server never reads such a request line
  auto match = running.routes->Find(made->method, made->raw_path);
  if (match.body_limit && made->body.size() > *match.body_limit) return;  // refused with 413 before any handler
  made->remote_addr = "@";
  made->ctx = base::Context::Background().WithTimeout(kClientWait);
  if (pick & kForwarded) made->attached = linkReq{"sat1", {}};
  net::ResponseWriter w;
  running.routes->ServeHTTP(w, *made);
  made->ctx.Cancel();
}

std::string to(std::size_t route, std::string_view body, bool forwarded = false);

// Each route's byte, as the first of a line.
std::vector<std::string> prefixes() {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    std::string line = to(r, "");
    out.push_back(line.substr(0, 1));
  }
  return out;
}

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    if (line.empty()) continue;
    serve(static_cast<unsigned char>(line[0]), line.substr(1));
  }
  fuzzdaemon::settle();
  return 0;
}

// One line: the route's byte, then the body. The byte is printable (three
// times the route count on), never a line feed.
std::string to(std::size_t route, std::string_view body, bool forwarded) {
  std::string out(1, static_cast<char>((3 * kRouteCount + route) | (forwarded ? kForwarded : 0)));
  out.append(body);
  return out + "\n";
}

// Bodies of the MCP routes, the interrupt and the long poll's query, each
// as a request to every route (the hook bodies come from protocol_bodies);
// then whole sessions, as their agents send them.
std::vector<std::string> samples() {
  const std::vector<std::string> bodies = {
      R"({"type":"attach","session_id":"c0ffee00","cwd":"/work/proj-a","pid":99999999})",
      R"({"session_id":"c0ffee00","reply_id":"app-9"})",
      R"({"session":"s1"})",
      "session_id=c0ffee00",
  };
  std::vector<std::string> out;
  for (const auto& body : bodies) {
    for (std::size_t r = 0; r < kRouteCount; ++r) out.push_back(to(r, body));
  }
  const std::string start =
      R"({"session_id":"7a1c","transcript_path":"/tmp/7a1c.jsonl","cwd":"/work/proj-a","source":"startup","claude_pid":99999999})";
  const std::string tool =
      R"({"session_id":"7a1c","claude_pid":99999999,"event":"PreToolUse","tool_name":"Bash","tool_use_id":"t1"})";
  const std::string post =
      R"({"session_id":"7a1c","claude_pid":99999999,"event":"PostToolUseFailure","tool_name":"Bash","tool_use_id":"t1"})";
  out.push_back(to(2, start) + to(4, tool) + to(6, R"({"session":"7a1c"})") + to(4, post) + to(4, tool) +
                to(0, R"({"session_id":"7a1c","last_assistant_message":"Stopped."})") + to(3, R"({"session_id":"7a1c"})"));
  out.push_back(to(2, start, true) + to(4, tool, true) + to(6, R"({"session":"7a1c"})", true) + to(6, R"({"session":"7a"})"));
  out.push_back(to(2, start) +
                to(5, R"({"session_id":"7a1c","claude_pid":99999999,"tool_input":{"questions":[{"question":"Which?","options":[{"label":"a"},{"label":"b"}]}]}})") +
                to(1, R"({"session_id":"7a1c","message":"Claude needs your permission to use Bash","kind":"permission_prompt"})"));
  out.push_back(to(7, R"({"type":"attach","session_id":"c0ffee00","cwd":"/work/proj-a","pid":99999999})") +
                to(9, "session_id=c0ffee00") + to(10, R"({"session_id":"c0ffee00","reply_id":"app-9"})") +
                to(12, R"({"session_id":"c0ffee00","request_id":"r","tool_name":"Bash","description":"d","input_preview":"ls"})") +
                to(11, R"({"session_id":"c0ffee00","path":"/etc/hostname","caption":"c"})") +
                to(8, R"({"session_id":"c0ffee00"})"));
  return out;
}

PELLORA_FUZZ_TARGET({.name = "agentlink_routes",
                     .one = fuzzOne,
                     .package = "src/daemon/agentlink",
                     .samples = samples(),
                     .seed_targets = {"protocol_bodies"},
                     .seed_prefixes = prefixes(),
                     .words = {"\"session_id\"", "\"claude_pid\"", "\"event\"", "\"tool_name\"", "\"PreToolUse\"",
                               "\"Bash\"", "\"transcript_path\"", "\"source\"", "\"cwd\"", "\"session\"", "\"reply_id\"",
                               "99999999", "\n)", "\n+", "\n-", "\n\xab"},
                     .growers = {fuzzing::grow::LongString, fuzzing::grow::Lines},
                     .grow_text = "+" R"({"session_id":"s1","event":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})"});

}  // namespace pellora::daemon::fuzz_routes
