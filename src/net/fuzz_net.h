// What the net fuzz targets share: a server of the package on a unix socket
// in a folder of its own, serving on a thread for the life of the process,
// and one exchange of raw bytes with it (written while its answer is read,
// then the write side shut, or the server left to close, then read to its
// end).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fuzz_testing.h"
#include "net/router.h"
#include "net/server.h"

namespace pellora::net::fuzznet {

// How an exchange ends once its bytes are sent: the client shuts its write
// side, or it waits for the server to close (the bytes end the exchange
// themselves, as a WebSocket close frame does).
enum class End { kHalfClose, kServerCloses };

class Served {
 public:
  explicit Served(std::shared_ptr<Router> router, ServerOptions options = {}) {
    dir_ = fuzzing::TempDir("net");
    path_ = dir_ + "/s.sock";
    auto l = ListenUnix(path_);
    if (!l) std::abort();
    server_ = std::make_unique<Server>(std::move(*l), std::move(router), std::move(options));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Served() {
    server_->Close();
    thread_.join();
  }

  // Sends `bytes`, ends as `end` says, and reads the answer until the
  // server closes (or 10 s pass without a byte); the bytes of the answer.
  // With a `greeting`, that goes first and `bytes` follow once the head of
  // its answer is in, as a WebSocket client waits for the upgrade's answer.
  std::size_t Exchange(std::string_view bytes, End end = End::kHalfClose, std::string_view greeting = {}) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path_.c_str(), path_.size() + 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) std::abort();
    std::string_view later;
    bool answering = !greeting.empty();  // the greeting's answer has no whole head yet
    if (answering) later = std::exchange(bytes, greeting);
    std::string head;
    std::size_t got = 0;
    bool shut = false;
    char buf[65536];
    for (;;) {
      if (bytes.empty() && !answering && !shut) {
        if (end == End::kHalfClose) ::shutdown(fd, SHUT_WR);
        shut = true;
      }
      bool sending = !shut && !bytes.empty();
      pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (answering) {
          head.append(buf, static_cast<std::size_t>(n));
          if (head.find("\r\n\r\n") != std::string::npos) answering = false, bytes = later;
        }
      }
      if (sending && (p.revents & POLLOUT)) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
          bytes = later = {};
          answering = false;
          continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return got;
  }

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace pellora::net::fuzznet
