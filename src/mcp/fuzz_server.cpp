// Fuzz target of the MCP server's reading: the bytes as what the agent
// writes to `pellora mcp` (JSON-RPC, one message a line), served to their
// end with every tool offered (the tools' own work stubbed, as the role's
// callbacks are what reach the daemon).
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fuzz_testing.h"
#include "json/parse.h"
#include "mcp/server.h"

namespace pellora::mcp::fuzz_server {

// Stores the whole input before the server starts, so one thread can do both and the server meets
// end of file after the last byte. A failed setup step aborts instead of passing for a finished
// run.
int fuzzOne(const std::uint8_t* data, std::size_t size) {
  // A memory file takes input of any length up front, whereas a pipe with nobody reading yet would
  // block once it was full.
  int in = ::memfd_create("mcp-in", MFD_CLOEXEC);
  // Replies are discarded unread, so what a run tests is that the server gets through the input,
  // not what it answers.
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) std::abort();
  // write may take fewer bytes than asked, so the loop goes on from `done`; empty input skips it.
  // Writing leaves the shared file offset at the end, hence the rewind below, without which the
  // server would read nothing.
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(in, data + done, size - done);
    // Zero counts as failure too, since a write that makes no progress would repeat forever.
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::lseek(in, 0, SEEK_SET);
  {
    // The inner block destroys the server before the descriptors it was given are closed.
    Server s(in, out, base::LogFunc(base::LogFunc::Sink()));
    // The callbacks are in place before Serve starts. They ignore their arguments and give fixed
    // answers, so the same bytes lead to the same tool results.
    s.SendFile = [](const std::string&, const std::string&) { return ToolResult{"sent"}; };
    s.ShowVisual = [](const std::string&, const json::Value&, const std::string&, const std::string&) {
      return ToolResult{"shown"};
    };
    s.SendFileFor = [](const std::string&, const std::string&, const std::string&) { return ToolResult{"sent"}; };
    s.ShowVisualFor = [](const std::string&, const std::string&, const json::Value&, const std::string&,
                         const std::string&) { return ToolResult{"shown"}; };
    s.OnPermission = [](const PermissionPrompt&) {};
    s.Serve();
  }
  ::close(in);
  ::close(out);
  return 0;
}

// The first sample is an ordinary session: handshake, tool list, then three tool calls. The second
// holds the odd shapes: a string id, an id spelled 1.50, a permission request, and a call whose
// params is a string instead of an object. Each message ends in a newline, the separator between
// messages.
PELLORA_FUZZ_TARGET(
    {.name = "mcp_server",
     .one = fuzzOne,
     .package = "src/mcp",
     .samples =
         {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2.1.0"}}})"
          "\n"
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
          "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
          "\n"
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"show_table","arguments":{"title":"t","columns":["a","b"],"rows":[["1","2"]]}}})"
          "\n"
          R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"show_chart","arguments":{"kind":"bar","labels":["x"],"series":[{"name":"s","values":[1.5]}]}}})"
          "\n"
          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"send_file","arguments":{"path":"/tmp/a.png","caption":"c"}}})"
          "\n",
          R"({"jsonrpc":"2.0","id":"7","method":"ping"})"
          "\n"
          R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})"
          "\n"
          R"({"jsonrpc":"2.0","method":"notifications/claude/channel/permission_request","params":{"request_id":"r","tool_name":"Bash","description":"d","input_preview":"ls"}})"
          "\n"
          R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":"x"})"
          "\n"},
     .words = {"\"jsonrpc\"", "\"2.0\"", "\"id\"", "\"method\"", "\"params\"", "\"tools/call\"", "\"arguments\"",
               "\"name\"", "\"initialize\"", "\"thread\""},
     .growers = {fuzzing::grow::Lines, fuzzing::grow::LongString},
     .grow_text = R"({"jsonrpc":"2.0","id":"7","method":"ping","params":{"x":"y"}})"});

}  // namespace pellora::mcp::fuzz_server
