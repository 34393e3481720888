// Test helpers of the lsapi tests: a language-server stub on 127.0.0.1
// that records each request and lets the test write the raw answer, and
// the framing of stream messages. Each stub serves its connections on
// threads of its own and joins them when it goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "antigravity/lsapi/stream.h"

namespace pellora::lsapi::testing {

struct stubRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A whole answer with a length.
inline void reply(int fd, int status, std::string_view body, std::string_view type = "application/json") {
  sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

// The head of a stream answer; the body follows until the connection closes.
inline void streamHead(int fd) {
  sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/connect+json\r\nConnection: close\r\n\r\n");
}

// One stream message holding `update`, and the end-of-stream message.
inline std::string updateMessage(std::string_view update) {
  return frame("{\"update\":" + std::string(update) + "}");
}
inline std::string endMessage(std::string_view payload = "{}") {
  std::string out = frame(payload);
  out[0] = 2;
  return out;
}

class stubServer {
 public:
  using Handler = std::function<void(const stubRequest&, int fd)>;

  explicit stubServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(fd_, 64), 0);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~stubServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<stubRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Whether the test is over: long answers end then.
  bool stopping() const { return stopping_; }

 private:
  void accept() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      connections_.emplace_back([this, c] {
        serve(c);
        {
          std::lock_guard lock(mu_);
          std::erase(open_, c);
        }
        ::close(c);
      });
    }
  }

  void serve(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      stubRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::size_t line = head.find("\r\n");
      std::string first = head.substr(0, line);
      req.method = first.substr(0, first.find(' '));
      req.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      while (line != std::string::npos) {
        std::size_t next = head.find("\r\n", line + 2);
        std::string h = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
        auto colon = h.find(':');
        if (colon != std::string::npos) {
          std::string name = h.substr(0, colon);
          for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          req.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
        }
        line = next;
      }
      std::size_t length = req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      while (buf.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      handler_(req, fd);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::vector<stubRequest> requests_;
};

}  // namespace pellora::lsapi::testing
