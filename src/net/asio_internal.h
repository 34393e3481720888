// Private to the .cpp files of src/net: the shared I/O thread pool, the socket
// type of every connection, taking a connection over from the HTTP server,
// and a blocking wait for one asynchronous operation. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.h"
#include "base/error.h"

namespace pellora::net::internal {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// A stream socket of any family (TCP or unix); each connection's socket is
// bound to a strand of its own.
using Socket = asio::generic::stream_protocol::socket;

// The process's I/O pool: two threads running one io_context, started on
// first use and never stopped (so that nothing is torn down under a live
// operation at exit). Only asynchronous work runs on it; nothing blocks there.
asio::io_context& IoContext();
// Whether the calling thread is one of the pool's.
bool OnIoThread();

// The HTTP connection of a running handler, which a WebSocket upgrade takes
// over: on success the socket leaves the server, which then neither answers
// the request nor waits for the connection at shut-down.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // The socket, with in `early` what the server had already read past the
  // request (a client may send its first frames behind its upgrade): those
  // bytes are the new owner's to read first.
  virtual base::Result<Socket> Hijack(std::string& early) = 0;
  // What counts the connection as open for its server; whoever takes the
  // socket over keeps it until the socket closes.
  virtual std::shared_ptr<void> Lease() = 0;
};

// Go's text of a socket error: errno texts in lower case, "EOF" at the end of
// the stream.
std::string ErrorText(const ErrorCode& ec);

// One asynchronous operation that a thread waits for. Share it with the
// operation's completion handler through a shared_ptr.
class Completion {
 public:
  // Called once by the operation when it ends; later calls are ignored.
  void Finish(ErrorCode ec = {});
  bool Finished() const;
  // Waits for Finish. When `ctx` ends first, runs `on_cancel` (which must make
  // the operation end soon, e.g. by closing its socket) and waits on. Returns
  // true when `ctx` ended first.
  bool Wait(const base::Context& ctx, const std::function<void()>& on_cancel);
  ErrorCode Code() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ctx_ended_ = false;
  ErrorCode ec_;
};

}  // namespace pellora::net::internal
