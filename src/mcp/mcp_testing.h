// A Server of the mcp package on two pipes, for tests: lines go in, the
// server's lines come out, read with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/pace_testing.h"
#include "mcp/server.h"

namespace pellora::mcp::mcptest {

// Things that must happen get this long even on a loaded machine.
inline constexpr auto kPatience = std::chrono::seconds(20) * base::kSanitizerPace;

// A folder of its own with the path of a daemon socket in it; removed at
// the end.
struct SocketDir {
  SocketDir() {
    char tmpl[] = "/tmp/pellora-mcp-XXXXXX";
    dir = ::mkdtemp(tmpl);
    socket = dir + "/pellora.sock";
  }
  ~SocketDir() { std::filesystem::remove_all(dir); }
  std::string dir, socket;
};

class Piped {
 public:
  Piped() {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a server that stopped reading fails instead
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    toServer = in[1];
    fromServer = out[0];
    serverIn = in[0];
    serverOut = out[1];
    server = std::make_unique<Server>(serverIn, serverOut, base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
    }));
  }
  ~Piped() {
    Close();
    if (serving.joinable()) serving.join();
    CloseServerInput();
    for (int fd : {fromServer, serverOut}) ::close(fd);
  }

  void Start() {
    serving = std::thread([this] { server->Serve(); });
  }
  void Send(const std::string& line) { Write(line + "\n"); }
  // Writes `bytes` as they are, in one write.
  void Write(const std::string& bytes) {
    [[maybe_unused]] auto n = ::write(toServer, bytes.data(), bytes.size());
  }
  // Ends the server's input.
  void Close() {
    if (toServer >= 0) ::close(toServer);
    toServer = -1;
  }
  void Join() { serving.join(); }
  // The server's end of its input: a writer blocked on it fails.
  void CloseServerInput() {
    if (serverIn >= 0) ::close(serverIn);
    serverIn = -1;
  }

  // The server's next line; "" when none comes within `wait`.
  std::string Line(std::chrono::milliseconds wait = kPatience) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fromServer, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[65536];
      ssize_t n = ::read(fromServer, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu);
    return logged;
  }
  bool LoggedLine(const std::string& text) {
    for (const auto& l : Logged()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<Server> server;

 private:
  int toServer = -1, fromServer = -1, serverIn = -1, serverOut = -1;
  std::thread serving;
  std::string buf;
  std::mutex mu;
  std::vector<std::string> logged;
};

}  // namespace pellora::mcp::mcptest
