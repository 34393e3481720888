// Test helpers for the server and WebSocket tests: a temporary directory, a
// running server, and a raw-socket client that speaks just enough HTTP/1.1 to
// check what goes over the wire. Each object belongs to one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include "base/pace_testing.h"
#include "base/error.h"
#include "net/router.h"
#include "net/server.h"

namespace pellora::net::nettest {

// Generous: things that must happen get this long even on a loaded machine.
inline constexpr auto kPatience = std::chrono::seconds(10) * base::kSanitizerPace;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pellora-net-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    path_ = dir ? dir : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A server serving `router` on a listener, with Serve running on a thread.
class RunningServer {
 public:
  RunningServer(Listener listener, std::shared_ptr<Router> router, ServerOptions options = {})
      : network_(listener.Network()),
        server_(std::make_unique<Server>(std::move(listener), std::move(router), std::move(options))) {
    thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }
  ~RunningServer() { Stop(); }

  Server& server() { return *server_; }
  const std::string& Network() const { return network_; }
  const std::string& Addr() const { return server_->Addr(); }
  // What Serve returned; valid after Stop or after the server was closed.
  const base::Status& ServeResult() {
    if (thread_.joinable()) thread_.join();
    return serve_result_;
  }
  // Closes the server, waits for Serve, and destroys it.
  void Stop() {
    if (!server_) return;
    server_->Close();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

 private:
  std::string network_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Status serve_result_;
};

struct RawResponse {
  std::string status_line;
  int status = 0;
  Header header;
  std::string body;
};

// A client on a plain socket.
class RawConn {
 public:
  // `network` is "unix" (addr a path) or "tcp" (addr "127.0.0.1:port").
  RawConn(const std::string& network, const std::string& addr) {
    if (network == "unix") {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      std::strncpy(sun.sun_path, addr.c_str(), sizeof sun.sun_path - 1);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      std::size_t colon = addr.rfind(':');
      in.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
      inet_pton(AF_INET, addr.substr(0, colon).c_str(), &in.sin_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `n` bytes are buffered; false on EOF, error or time-out.
  bool Fill(std::size_t n, std::chrono::milliseconds timeout = kPatience) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n) {
      if (!ReadSome(until)) return false;
    }
    return true;
  }

  // Reads until `marker` is buffered; false on EOF, error or time-out.
  bool FillUntil(std::string_view marker, std::chrono::milliseconds timeout = kPatience) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (buf_.find(marker) == std::string::npos) {
      if (!ReadSome(until)) return false;
    }
    return true;
  }

  // Takes `n` buffered bytes.
  std::string Take(std::size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // One response; `head` when it answers a HEAD request (no body follows).
  std::optional<RawResponse> ReadResponse(bool head = false) {
    if (!FillUntil("\r\n\r\n")) return std::nullopt;
    std::size_t end = buf_.find("\r\n\r\n");
    std::string head_text = Take(end + 4);
    RawResponse r;
    std::size_t line_end = head_text.find("\r\n");
    r.status_line = head_text.substr(0, line_end);
    r.status = std::atoi(r.status_line.substr(9, 3).c_str());
    std::size_t pos = line_end + 2;
    while (pos < head_text.size() - 2) {
      std::size_t eol = head_text.find("\r\n", pos);
      std::string line = head_text.substr(pos, eol - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.header.Add(line.substr(0, colon), value);
      pos = eol + 2;
    }
    bool no_body = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (no_body) return r;
    if (r.header.Has("Content-Length")) {
      std::size_t n = std::stoul(r.header.Get("Content-Length"));
      if (!Fill(n)) return std::nullopt;
      r.body = Take(n);
    } else {
      ReadToEOF();
      r.body = Take(buf_.size());
    }
    return r;
  }

  // Waits for the peer to close; true when it did within `timeout`. Data
  // that arrives meanwhile is kept.
  bool WaitClosed(std::chrono::milliseconds timeout = kPatience) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!ReadSome(until)) return !timed_out_;
    }
  }

  std::string& Buffer() { return buf_; }

 private:
  void ReadToEOF() { WaitClosed(); }

  bool ReadSome(std::chrono::steady_clock::time_point until) {
    timed_out_ = false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc == 0) {
      timed_out_ = true;
      return false;
    }
    if (rc < 0) return errno == EINTR;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
  std::string buf_;
};

// What a stub server was sent.
struct StubRequest {
  std::string method;
  std::string path;
  std::string raw_query;
  Header header;
  std::string body;
};

// An answer of the stub.
struct StubAnswer {
  int status = 200;
  std::string body;
  std::string content_type;
  Header header;  // further header fields
};

// An HTTP server on 127.0.0.1 that answers every request with `answer` and
// records it.
class HTTPStub {
 public:
  using Answer = std::function<StubAnswer(const StubRequest&)>;

  // Listens on `host` (127.0.0.1 unless given) at a free port.
  explicit HTTPStub(Answer answer, const std::string& host = "127.0.0.1") : answer_(std::move(answer)) {
    auto router = std::make_shared<Router>();
    EXPECT_TRUE(router->Handle("/", [this](ResponseWriter& w, ServerRequest& r) {
      StubRequest got{r.method, r.path, r.raw_query, r.header, r.body};
      StubAnswer a;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(got);
      }
      a = answer_(got);
      if (!a.content_type.empty()) w.Headers().Set("Content-Type", a.content_type);
      for (const auto& [name, value] : a.header.Fields()) w.Headers().Add(name, value);
      w.WriteHeader(a.status);
      w.Write(a.body);
    }));
    auto listener = ListenTCP(host + ":0");
    EXPECT_TRUE(listener.has_value());
    server_ = std::make_unique<RunningServer>(std::move(*listener), router);
  }

  std::string URL(const std::string& path = "") const { return "http://" + server_->Addr() + path; }
  std::vector<StubRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Stop() { server_->Stop(); }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<StubRequest> requests_;
  std::unique_ptr<nettest::RunningServer> server_;
};

}  // namespace pellora::net::nettest
