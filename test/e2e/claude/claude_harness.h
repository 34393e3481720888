// The real Claude Code CLI as a peer of end-to-end tests: a stand-in for
// Anthropic's Messages API on 127.0.0.1 that answers from a script, a
// throw-away HOME that the CLI shares with a real `pellora daemon` (the
// CLI trusts the project, has done its onboarding, loads `pellora mcp` and
// runs `pellora hook <verb>` for its hook events), and a tap that records
// every request the hooks and the MCP server make of the daemon.
//
// The test binary runs in a network namespace of its own (main.cpp), so
// the CLI can reach nothing but this machine's loopback; ClaudeTest skips
// with the reason when that or the CLI is missing.
//
// A test:
//   ClaudeTest fixture: StartDaemon(), then
//   model.Script({ModelTurn::ToolUse("Bash", R"({"command":"ls"})"), ModelTurn::Text("Done.")});
//   CLIResult r = cli->Run({"-p", "list the files", "--allowedTools", "Bash"});
//   cli->HookPayloads("Stop"), tap->Requests("/hook/stop"), model.Turns() ...
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "e2e/e2e.h"

namespace pellora::net {
class Server;
class ResponseWriter;
}

namespace pellora::e2e::claude {

// The version scripts/install-deps.sh installs.
inline constexpr const char* kCLIVersion = "2.1.348";

// One scripted answer of the model: a text, or a use of one tool.
struct ModelTurn {
  std::string text;
  std::string tool;          // "Bash", "mcp__pellora__send_file", ...; empty for a text
  std::string input = "{}";  // the tool's input, a JSON object
  static ModelTurn Text(std::string text) { return {std::move(text), "", "{}"}; }
  static ModelTurn ToolUse(std::string tool, std::string input) { return {"", std::move(tool), std::move(input)}; }
};

// Anthropic's Messages API as the CLI uses it: POST /v1/messages, streamed
// as server-sent events or whole, and POST /v1/messages/count_tokens. A
// request that offers tools (the CLI's own turn loop) takes the next
// scripted turn; the CLI's side requests (titles, summaries) and requests
// past the end of the script get the text "OK.".
class AnthropicStub {
 public:
  AnthropicStub();
  ~AnthropicStub();
  AnthropicStub(const AnthropicStub&) = delete;
  AnthropicStub& operator=(const AnthropicStub&) = delete;

  std::string URL() const { return "http://" + addr_; }
  void Script(std::vector<ModelTurn> turns);
  // The bodies of the requests that offered tools, in order.
  std::vector<nlohmann::json> Turns() const;
  // "METHOD path" of every request, in order.
  std::vector<std::string> Seen() const;
  // Answers the streamed requests that offer no tools and whose system
  // prompt holds `phrase` with `pieces`, each a text_delta event of its
  // own, written as it is due: `pause` apart, and the last one only once
  // Release was called (or 30 s went by). Requests that match no phrase
  // are answered as before.
  void StreamByPrompt(std::string phrase, std::vector<std::string> pieces, base::Duration pause);
  void Release();
  // Whether the last piece for `phrase` was written.
  bool StreamEnded(const std::string& phrase) const;
  // The bodies of the requests StreamByPrompt answered, in order.
  std::vector<nlohmann::json> Streamed() const;

 private:
  struct streamed {
    std::vector<std::string> pieces;
    base::Duration pause{};
    bool ended = false;
  };
  std::string answer(const nlohmann::json& request);
  // The phrase of `request`'s system prompt that StreamByPrompt named, or "".
  std::string streamedPhrase(const nlohmann::json& request) const;
  // Answers on the taken-over connection, piece by piece.
  void streamPieces(net::ResponseWriter& w, const nlohmann::json& request, const std::string& phrase);
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::pair<std::string, streamed>> streamed_;
  std::vector<ModelTurn> script_;
  std::size_t next_ = 0;
  std::vector<nlohmann::json> turns_;
  std::vector<nlohmann::json> streamedRequests_;
  std::vector<std::string> seen_;
  int messages_ = 0;
  std::string addr_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

// One request of the local API as the tap passed it on.
struct TappedRequest {
  std::string method, path, body;
  int status = 0;  // the daemon's answer; 0 when it gave none
};

// Sits on the daemon's socket path and passes every request on to the
// daemon, whose socket it moves aside, recording what went through.
class LocalAPITap {
 public:
  // `socket` is the daemon's (listening there already).
  explicit LocalAPITap(const std::string& socket);
  ~LocalAPITap();
  LocalAPITap(const LocalAPITap&) = delete;
  LocalAPITap& operator=(const LocalAPITap&) = delete;

  // The requests to `path` ("/hook/stop"), or all when empty, in order.
  std::vector<TappedRequest> Requests(const std::string& path = "") const;
  // Waits up to kPatience for a request to `path` that the daemon answered.
  std::optional<TappedRequest> WaitFor(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::vector<TappedRequest> requests_;
  std::string daemonSocket_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

struct CLIResult {
  base::ExitStatus exit;
  bool timedOut = false;
  std::string out, err;
};

// The CLI in a home of its own, with pellora's hooks and MCP server.
class ClaudeCLI {
 public:
  // Why the CLI cannot be driven here, or "" when it can.
  static std::string SkipReason();
  // The installed CLI (the `claude` on PATH that is not a test fake).
  static std::string Binary();

  // Writes the CLI's files into `home`'s HOME; the project is a folder
  // "web" beside it, which the CLI trusts.
  ClaudeCLI(const TempHome& home, const AnthropicStub& model);

  std::string Project() const { return project_; }
  // `claude <args>` in the project, with the stub as the API.
  CLIResult Run(const std::vector<std::string>& args, base::Duration limit = std::chrono::seconds(120)) const;
  // The JSON each run of a hook event got on its standard input, in order
  // (a second handler of every event records it beside the pellora one).
  std::vector<nlohmann::json> HookPayloads(const std::string& event) const;
  // The environment the last run of a hook event had, "KEY=value" sorted.
  std::vector<std::string> HookEnvironment(const std::string& event) const;
  // Where the CLI keeps the transcripts of this project's sessions.
  std::string TranscriptDir() const;

 private:
  const TempHome& home_;
  const AnthropicStub& model_;
  std::string project_, spy_, scratch_;
};

// A daemon and the CLI in one throw-away home.
class ClaudeTest : public testing::Test {
 protected:
  void SetUp() override;
  // Starts the daemon (test/fakes first on its PATH, so its own model runs
  // are the fake `claude`), then the tap on its socket.
  void StartDaemon(const std::string& config = R"({"listen_addr": "127.0.0.1:0"})",
                   const std::vector<std::string>& env = {});

  TempHome home;
  Daemon daemon{home};
  AnthropicStub model;
  std::unique_ptr<ClaudeCLI> cli;
  std::unique_ptr<LocalAPITap> tap;
  std::string fakeModel;  // FAKE_CLAUDE_DIR of the daemon's model runs
};

}  // namespace pellora::e2e::claude
