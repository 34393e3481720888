// A scripted MCP client for end-to-end tests: one `pellora mcp` process
// spoken to over its standard input and output, as Claude Code does, for
// the session kMCPSession.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "e2e/e2e.h"
#include "json/parse.h"

namespace pellora::e2e {

inline constexpr const char* kMCPSession = "5e55a7e1-0c0d-4e0f-8a1b-2c3d4e5f6a7b";

// One `pellora mcp` process with pipes to its standard input and output.
class MCPClient {
 public:
  MCPClient(const TempHome& home, const std::string& cwd) {
    base::StartOptions options;
    options.args = {ProgramUnderTest(), "mcp"};
    options.dir = cwd;
    options.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                           std::string("PATH=") + std::getenv("PATH"),
                                           std::string("CLAUDE_CODE_SESSION_ID=") + kMCPSession};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    auto child = base::Start(options);
    EXPECT_TRUE(child) << child.error().Message();
    if (child) child_.emplace(std::move(*child));
  }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(child_->StdinFd(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line that `match` accepts, as JSON; lines before it are kept
  // for later calls. Fails the test after kPatience.
  json::Value Next(const std::function<bool(const json::Value&)>& match) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (match(*it)) {
          json::Value v = *it;
          seen_.erase(it);
          return v;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{child_->StdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[65536];
      ssize_t n = ::read(child_->StdoutFd(), chunk, sizeof chunk);
      if (n <= 0) break;
      buf_.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        auto parsed = json::Parse(buf_.substr(0, nl));
        EXPECT_TRUE(parsed) << "not JSON on standard output: " << buf_.substr(0, nl);
        if (parsed) seen_.push_back(std::move(*parsed));
        buf_.erase(0, nl + 1);
      }
    }
    ADD_FAILURE() << "the server never wrote the line looked for";
    return json::Value();
  }
  // The answer to request `id`.
  json::Value Answer(const json::Value& id) {
    return Next([&](const json::Value& v) { return v.contains("id") && v["id"] == id; });
  }
  json::Value Call(int id, const std::string& tool, const std::string& arguments) {
    Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + R"(,"_meta":{"claudecode/toolUseId":"toolu_)" + std::to_string(id) +
         R"(","progressToken":)" + std::to_string(id) + "}}}");
    return Answer(id)["result"];
  }
  json::Value Notification(const std::string& method) {
    return Next([&](const json::Value& v) { return !v.contains("id") && v["method"] == method; });
  }
  int End() {
    child_->CloseStdin();
    auto st = child_->Wait();
    return st ? st->code : -1;
  }

 private:
  std::optional<base::Child> child_;
  std::string buf_;
  std::vector<json::Value> seen_;
};

}  // namespace pellora::e2e
