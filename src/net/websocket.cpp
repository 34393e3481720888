// WebSocket connections on Boost.Beast. Every operation on the Beast stream
// runs on the connection's strand (Beast's reads write pong and close frames,
// so a synchronous read and write on two threads would race); the public
// calls post the operation there and wait for it. One read and one write may
// be pending at once, which Beast supports; read_mu and write_mu keep it so.
// Under the WebSocket lies the socket itself, or a TLS session over it for a
// wss:// dial (tls.cpp).

#include "net/websocket.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/asio_internal.h"
#include "net/http_internal.h"
#include "net/server.h"
#include "net/tls_internal.h"

namespace pellora::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using internal::Completion;
using internal::ErrorCode;
using internal::Socket;

namespace internal {

// The byte stream under a WebSocket: its socket, or once UseTls is called a
// TLS session over that socket. Beast sees the socket as the lowest layer,
// so closing it ends every pending operation either way.
class WireStream {
 public:
  using executor_type = Socket::executor_type;

  explicit WireStream(Socket socket) : socket_(std::move(socket)) {}
  // Not copyable, and so not movable either: a TLS session keeps a reference to socket_, and the
  // lambdas below hold `this`, so the object must stay where it was built.
  WireStream(const WireStream&) = delete;
  WireStream& operator=(const WireStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& next_layer() { return socket_; }
  const Socket& next_layer() const { return socket_; }

  TlsClient* tls() { return tls_.get(); }
  // Call this before the first WebSocket operation and with no read or write pending: from here on
  // all bytes go through the session, and tls() stops being null.
  void UseTls(std::unique_ptr<TlsClient> tls) { tls_ = std::move(tls); }
  // Bytes that came before the socket was handed over, read before it.
  void ReadFirst(std::string early) { early_ = std::move(early); }

  // Bytes come from three places in a fixed order: early_ until it is empty, then the TLS session
  // if there is one, else the socket.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!early_.empty()) {
            std::size_t n = asio::buffer_copy(b, asio::buffer(early_));
            // What did not fit stays for the next read: with 10 early bytes and room for 4, n is 4
            // and 6 bytes remain.
            early_.erase(0, n);
            // Posted, not called on the spot: an Asio operation must not run its handler from
            // inside the function that starts it, and a caller that loops on reads would otherwise
            // recurse.
            return asio::post(socket_.get_executor(),
                              [handler = std::move(handler), n]() mutable { std::move(handler)(ErrorCode(), n); });
          }
          if (tls_) return tls_->AsyncReadSome(First<asio::mutable_buffer>(b), std::move(handler));
          socket_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // This may write less than the whole sequence, which a write_some is allowed to do;
          // Beast's composed writes call again with what is left.
          if (tls_) return tls_->AsyncWriteSome(First<asio::const_buffer>(b), std::move(handler));
          socket_.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  // The first non-empty buffer of a sequence, which is all that one TLS
  // read or write takes (as Asio's own SSL stream does).
  template <class Buffer, class Sequence>
  static Buffer First(const Sequence& buffers) {
    // Empty buffers are passed over because an operation on one would move no bytes although a
    // later buffer has some. When all are empty the result is a buffer of size zero.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  Socket socket_;
  std::unique_ptr<TlsClient> tls_;  // after socket_, which it uses
  std::string early_;
};

// The end of a WebSocket's close handshake on its stream, found by Beast
// through argument-dependent lookup: TLS's close_notify, or the socket's
// own teardown.
template <class Handler>
void async_teardown(beast::role_type role, WireStream& stream, Handler&& handler) {
  // The role matters only to the plain socket's teardown below; a TLS session shuts down in the
  // same way on both sides.
  if (TlsClient* tls = stream.tls()) return tls->AsyncShutdown(std::forward<Handler>(handler));
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace internal

using internal::WireStream;

namespace {

// How long Close waits for the peer's close frame.
constexpr base::Duration kCloseHandshakeLimit = base::seconds(5);

base::Error ClosedHere(std::string_view op) {
  return base::Error(fmt::format("{}: use of closed network connection", op), base::ErrorKind::kClosed);
}

// For an operation that ended because `ctx` did. The cause stays wrapped, so callers can still
// tell its kind; the text becomes, for example, "websocket read: context canceled", which is also
// the fallback when Err() is empty.
base::Error ContextError(std::string_view op, const base::Context& ctx) {
  base::Error cause = ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::kCanceled));
  return base::Error::Wrapping(fmt::format("{}: {}", op, cause.Message()), cause);
}

// Sorts the ways a connection can simply be over (end of stream, reset, broken pipe, a socket
// closed under the operation, a finished close handshake) under kClosed, so that callers can tell
// them from other failures, which get kNone.
base::Error ConnectionError(std::string_view op, const ErrorCode& ec) {
  bool gone = ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
              ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
              ec == websocket::error::closed;
  return base::Error(fmt::format("{}: {}", op, internal::ErrorText(ec)),
                     gone ? base::ErrorKind::kClosed : base::ErrorKind::kNone);
}

}  // namespace

std::string OriginHost(std::string_view origin) {
  std::size_t colon = origin.find(':');
  if (colon == std::string_view::npos || origin.substr(colon + 1, 2) != "//") return "";
  std::string_view rest = origin.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

// Held by shared_ptr, because handlers queued on the strand may still run after the WebSocket
// itself is gone; each posted operation keeps a reference until it ends.
struct WebSocket::State : std::enable_shared_from_this<WebSocket::State> {
  explicit State(Socket socket)
      : ws(std::move(socket)), write_timer(ws.get_executor()), close_timer(ws.get_executor()) {}

  asio::any_io_executor Executor() { return ws.get_executor(); }

  // On the strand: pending operations end with operation_aborted.
  void CloseSocket() {
    // The error is dropped, since there is nobody to tell and closing twice must do no harm.
    // Cancelling the timers makes their waits end now, which releases the references to this state
    // that their handlers hold.
    ErrorCode ec;
    beast::get_lowest_layer(ws).close(ec);
    write_timer.cancel();
    close_timer.cancel();
  }

  // Callable from any thread. The flag is set at once, so that later calls fail without touching
  // the stream, while the socket is closed on the strand, where it cannot race with a running
  // operation. It does not wait for that.
  void CloseNow() {
    closed = true;
    asio::post(Executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

  void Configure(const WebSocketOptions& options) {
    ws.read_message_max(options.read_limit);
    // Kept beside the stream's own limit so that other threads can read it without going to the
    // strand.
    read_limit = options.read_limit;
    ws.auto_fragment(false);  // one frame per message, as Go's library writes
    // The library takes every close code from 3000 up; RFC 6455 ends them
    // at 4999. A peer's close with a code past that is answered 1002, as
    // one with a reserved code is, instead of being echoed. The control
    // callback runs inside the read, on the strand, before the read answers
    // the close itself; a close started here goes out in its place.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // The callback holds a plain `this`: the stream that stores it is a member of this object,
      // and a shared_ptr here would keep the state alive for ever.
      if (kind == websocket::frame_type::pong) {
        {
          std::lock_guard lock(pong_mu);
          ++pongs;
        }
        pong_cv.notify_all();
        return;
      }
      // Pings and closes with a code below 5000 are left to Beast. A close with 4999 therefore
      // takes the normal path, and one with 5000 takes the path below.
      if (kind != websocket::frame_type::close || ws.reason().code < 5000) return;
      // Read looks at this flag when its operation ends and reports a bad close code in place of
      // whatever error the stream gave.
      bad_close_code = true;
      ws.async_close(websocket::close_code::protocol_error, [self = shared_from_this()](const ErrorCode&) {});
    });
  }

  websocket::stream<WireStream> ws;
  // One timer is enough, as only Write arms it and write_mu lets one Write run at a time.
  asio::steady_timer write_timer;
  asio::steady_timer close_timer;
  beast::flat_buffer read_buffer;  // used by the reader only
  std::mutex read_mu;
  // Held by Write and Close for their whole run, and by Ping only until its frame is sent.
  std::mutex write_mu;
  std::atomic<bool> closed{false};  // closed by this side
  std::atomic<std::size_t> read_limit{0};
  std::mutex pong_mu;
  std::condition_variable pong_cv;
  std::uint64_t pongs = 0;  // under pong_mu: pongs received so far
  bool bad_close_code = false;  // on the strand: the peer closed with a code out of range
  std::shared_ptr<void> lease;  // counts the connection for the server it came from
};

WebSocket::WebSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Does not wait and sends no close frame; call Close first for a clean end. The state is null only
// when it was moved away.
WebSocket::~WebSocket() {
  if (state_) state_->CloseNow();
}

// Posts one read to the strand and blocks until it ends. If `ctx` ends first the whole connection
// is closed, because a read given up halfway would leave the stream in the middle of a message.
// Pongs and the peer's close frame are handled only while a read runs, so some thread must keep
// reading.
base::Result<Message> WebSocket::Read(const base::Context& ctx) {
  constexpr std::string_view kOp = "websocket read";
  State& st = *state_;
  std::lock_guard lock(st.read_mu);
  // Looked at under the lock, since the connection may have been closed while this call waited for
  // an earlier Read.
  if (st.closed) return base::Fail(ClosedHere(kOp));

  struct Outcome {
    bool text = false;
    int close_code = 0;
    std::string close_reason;
  };
  // Both results live on the heap and are shared with the handler, so neither side depends on the
  // other's stack.
  auto done = std::make_shared<Completion>();
  auto out = std::make_shared<Outcome>();
  asio::post(st.Executor(), [s = state_, done, out] {
    // Beast appends to the buffer, so the previous message must go first or it would be returned
    // again in front of the new one.
    s->read_buffer.clear();
    s->ws.async_read(s->read_buffer, [s, done, out](ErrorCode ec, std::size_t) {
      out->text = s->ws.got_text();
      if (s->bad_close_code) ec = websocket::error::bad_close_code;
      if (ec == websocket::error::closed) {
        // A close frame may carry no code at all. Beast shows that as `none`, which is turned into
        // kCloseNoStatus; any other code, such as 1000, is passed on as it is.
        out->close_code = s->ws.reason().code == websocket::close_code::none ? kCloseNoStatus
                                                                              : s->ws.reason().code;
        out->close_reason = std::string(s->ws.reason().reason.data(), s->ws.reason().reason.size());
      }
      done->Finish(ec);
    });
  });
  if (done->Wait(ctx, [s = state_] { s->CloseNow(); })) return base::Fail(ContextError(kOp, ctx));

  ErrorCode ec = done->Code();
  if (ec == websocket::error::closed) {
    return base::Fail(fmt::format("{}: received close frame: status {} and reason {}", kOp, out->close_code,
                                  base::Quote(out->close_reason)),
                      base::ErrorKind::kClosed);
  }
  if (ec == websocket::error::message_too_big) {
    return base::Fail(fmt::format("{}: message over the limit of {} bytes (closed with status {})", kOp,
                                  st.read_limit.load(), kCloseMessageTooBig),
                      base::ErrorKind::kInvalid);
  }
  // `closed` tells whose doing it was: when this side closed the socket the caller gets the fixed
  // text of ClosedHere, not the system's error for an aborted read.
  if (ec) return base::Fail(st.closed ? ClosedHere(kOp) : ConnectionError(kOp, ec));
  // The read has finished (Finish happened after it), and only this thread
  // reads, so the buffer is ours until the next Read.
  return Message{out->text ? MessageKind::kText : MessageKind::kBinary, beast::buffers_to_string(st.read_buffer.data())};
}

base::Status WebSocket::Write(const base::Context& ctx, std::string_view data, MessageKind kind,
                              base::Duration limit) {
  constexpr std::string_view kOp = "websocket write";
  State& st = *state_;
  // Makes writers queue up, as Beast allows one message write at a time. The time spent waiting
  // here does not count towards `limit`, whose timer starts on the strand.
  std::lock_guard lock(st.write_mu);
  if (st.closed) return base::Fail(ClosedHere(kOp));

  auto done = std::make_shared<Completion>();
  auto timed_out = std::make_shared<bool>(false);  // touched on the strand, read after Finish
  asio::post(st.Executor(), [s = state_, done, timed_out, data, kind, limit] {
    // A limit of zero or less means no deadline, and the timer is left alone.
    if (limit > base::Duration::zero()) {
      s->write_timer.expires_after(limit);
      s->write_timer.async_wait([s, done, timed_out](const ErrorCode& ec) {
        // The timer may already have fired, with its handler queued, when the write finishes and
        // cancels it. `ec` is then no error, so Finished() is what keeps a good connection from
        // being closed.
        if (ec || done->Finished()) return;
        *timed_out = true;
        // Closing the socket makes the pending write end with an error, and it is that write's
        // handler which calls Finish. *timed_out is thus set before the waiting thread can look at
        // it.
        s->closed = true;
        s->CloseSocket();
      });
    }
    // Set in the same strand handler that starts the write, so the kind cannot be changed between
    // the two by another message.
    s->ws.text(kind == MessageKind::kText);
    // `data` outlives the write: Write waits for it to finish in every case.
    s->ws.async_write(asio::buffer(data.data(), data.size()), [s, done](const ErrorCode& ec, std::size_t) {
      s->write_timer.cancel();
      done->Finish(ec);
    });
  });
  if (done->Wait(ctx, [s = state_] { s->CloseNow(); })) return base::Fail(ContextError(kOp, ctx));
  // Must come before the general error check: the timer also set `closed`, and the caller would
  // otherwise be told of a closed connection instead of a deadline.
  if (*timed_out) return base::Fail(fmt::format("{}: deadline exceeded", kOp), base::ErrorKind::kDeadline);
  ErrorCode ec = done->Code();
  if (ec) return base::Fail(st.closed ? ClosedHere(kOp) : ConnectionError(kOp, ec));
  return {};
}

// Sends a ping and waits until the pong counter moves. The counter is advanced by the control
// callback, which runs inside a read, so another thread must be in Read or the wait runs to its
// limit.
base::Status WebSocket::Ping(const base::Context& ctx, base::Duration limit) {
  constexpr std::string_view kOp = "websocket ping";
  State& st = *state_;
  // Without a positive limit the end lies 8,760 hours ahead, which spares the loop below a
  // separate case for "no limit".
  auto until = std::chrono::steady_clock::now() + (limit > base::Duration::zero() ? limit : std::chrono::hours(24 * 365));
  std::uint64_t before;
  {
    // The count is taken before the ping goes out. Taken later, it could already include a fast
    // peer's pong, and the loop would wait for one more that never comes.
    std::lock_guard lock(st.pong_mu);
    before = st.pongs;
  }
  {
    // Released at the end of this block, so that other threads can write while this one waits for
    // the pong.
    std::lock_guard lock(st.write_mu);
    if (st.closed) return base::Fail(ClosedHere(kOp));
    auto done = std::make_shared<Completion>();
    asio::post(st.Executor(), [s = state_, done] {
      s->ws.async_ping({}, [done](const ErrorCode& ec) { done->Finish(ec); });
    });
    if (done->Wait(ctx, [s = state_] { s->CloseNow(); })) return base::Fail(ContextError(kOp, ctx));
    if (ErrorCode ec = done->Code()) return base::Fail(st.closed ? ClosedHere(kOp) : ConnectionError(kOp, ec));
  }
  // Waits in short steps so that the end of `ctx` is noticed too.
  std::unique_lock lock(st.pong_mu);
  // The pong's payload is not compared: whichever pong arrives after the count was taken ends the
  // wait.
  while (st.pongs == before) {
    if (ctx.Done()) {
      lock.unlock();
      st.CloseNow();
      return base::Fail(ContextError(kOp, ctx));
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      lock.unlock();
      st.CloseNow();
      return base::Fail(fmt::format("{}: deadline exceeded", kOp), base::ErrorKind::kDeadline);
    }
    // With 120 ms left and no pong, the waits are at most about 50, 50 and 20 ms, and `ctx` and
    // the deadline are checked before each.
    st.pong_cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  return {};
}

base::Status WebSocket::Close(int code, std::string_view reason) {
  constexpr std::string_view kOp = "websocket close";
  State& st = *state_;
  // Waits for a write in progress, so the close frame does not overtake a message that was already
  // begun.
  std::lock_guard lock(st.write_mu);
  if (st.closed) return base::Fail(ClosedHere(kOp));

  // A close frame's reason has room for 123 bytes.
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason.substr(0, 123));
  auto done = std::make_shared<Completion>();
  asio::post(st.Executor(), [s = state_, done, why] {
    // The stream's close ends only when the peer answers, so this timer bounds it. On expiry the
    // socket is closed, the close then ends with an error, and its handler wakes the caller.
    s->close_timer.expires_after(kCloseHandshakeLimit);
    s->close_timer.async_wait([s, done](const ErrorCode& ec) {
      if (!ec && !done->Finished()) s->CloseSocket();
    });
    s->ws.async_close(why, [s, done](const ErrorCode& ec) {
      s->close_timer.cancel();
      done->Finish(ec);
    });
  });
  // No context can end this wait early; the timer above is its only bound.
  done->Wait(base::Context::Background(), nullptr);
  // The socket goes whether the handshake worked or not, so the connection is unusable even when
  // Close returns an error.
  st.CloseNow();
  ErrorCode ec = done->Code();
  if (ec) return base::Fail(ConnectionError(kOp, ec));
  return {};
}

void WebSocket::CloseNow() { state_->CloseNow(); }

void WebSocket::SetReadLimit(std::size_t limit) {
  state_->read_limit = limit;
  // The stream belongs to the strand, so its limit is set there. Strand order puts this ahead of a
  // Read that starts after this call returns.
  asio::post(state_->Executor(), [s = state_, limit] { s->ws.read_message_max(limit); });
}

std::size_t WebSocket::ReadLimit() const { return state_->read_limit; }

std::optional<unsigned> WebSocket::PeerUid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  int fd = beast::get_lowest_layer(state_->ws).native_handle();
  // A closed socket has no valid descriptor and so gives no uid.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  // Linux answers SO_PEERCRED for a TCP socket too, without a real peer's uid in it, so the answer
  // counts only when the socket's own family is AF_UNIX.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  return static_cast<unsigned>(cred.uid);
}

base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(const ServerRequest& request, ResponseWriter& w,
                                                         const WebSocketOptions& options) {
  // The checks and texts of Go's coder/websocket Accept.
  auto refuse = [&](int code, std::string message) -> base::Result<std::unique_ptr<WebSocket>> {
    // The refusal is sent to the client here, so the caller must not answer again after such an
    // error. Headers that go with it have to be set before refuse is called.
    HttpError(w, message, code);
    return base::Fail(std::move(message),
                      code == 403 ? base::ErrorKind::kPermission : base::ErrorKind::kInvalid);
  };
  const Header& h = request.header;
  if (request.proto != "HTTP/1.1") {
    return refuse(426, "WebSocket protocol violation: handshake request must be at least HTTP/1.1: " +
                           base::Quote(request.proto));
  }
  if (!internal::HeaderHasToken(h, "Connection", "Upgrade")) {
    w.Headers().Set("Upgrade", "websocket");
    return refuse(426, "WebSocket protocol violation: Connection header " + base::Quote(h.Get("Connection")) +
                           " does not contain Upgrade");
  }
  if (!internal::HeaderHasToken(h, "Upgrade", "websocket")) {
    w.Headers().Set("Upgrade", "websocket");
    return refuse(426, "WebSocket protocol violation: Upgrade header " + base::Quote(h.Get("Upgrade")) +
                           " does not contain websocket");
  }
  if (request.method != "GET") {
    return refuse(405, "WebSocket protocol violation: handshake request method is not GET but " +
                           base::Quote(request.method));
  }
  if (h.Get("Sec-WebSocket-Version") != "13") {
    w.Headers().Set("Sec-WebSocket-Version", "13");
    return refuse(400, "unsupported WebSocket protocol version (only 13 is supported): " +
                           base::Quote(h.Get("Sec-WebSocket-Version")));
  }
  std::vector<std::string> keys = h.Values("Sec-WebSocket-Key");
  if (keys.empty()) return refuse(400, "WebSocket protocol violation: missing Sec-WebSocket-Key");
  if (keys.size() > 1) return refuse(400, "WebSocket protocol violation: multiple Sec-WebSocket-Key headers");
  std::string key = base::TrimSpace(keys[0]);
  // A valid key is 24 characters of base64, the last two of them padding, and decodes to 16 bytes.
  auto decoded = base::Base64Decode(key);
  if (!decoded || decoded->size() != 16) {
    return refuse(400, "WebSocket protocol violation: invalid Sec-WebSocket-Key " + base::Quote(key) +
                           ", must be a 16 byte base64 encoded string");
  }
  // Only a request that carries an Origin is held to it; clients other than browsers commonly send
  // none and pass.
  if (std::string origin = h.Get("Origin"); !origin.empty()) {
    std::string host = OriginHost(origin);
    if (!base::EqualFold(request.host, host)) {
      if (host.empty()) return refuse(403, "request Origin " + base::Quote(origin) + " is not a valid URL with a host");
      return refuse(403, "request Origin " + base::Quote(origin) + " is not authorized for Host " +
                             base::Quote(request.host));
    }
  }

  const auto& hijacker = internal::WriterAccess::GetHijacker(w);
  if (!hijacker) return base::Fail("websocket accept: this response cannot be taken over", base::ErrorKind::kInvalid);
  // Takes bytes the server had already read past the request, which may be the start of the
  // client's first frame. They are handed to ReadFirst below, before the stream's first read;
  // dropping them would lose data.
  std::string early;
  auto socket = hijacker->Hijack(early);
  if (!socket) {
    return base::Fail(base::Error::Wrapping("websocket accept: " + socket.error().Message(), socket.error()));
  }
  // From here on the connection is ours, so later failures close the socket and can no longer be
  // answered through refuse.
  internal::WriterAccess::MarkHijacked(w);

  auto st = std::make_shared<WebSocket::State>(std::move(*socket));
  st->ws.next_layer().ReadFirst(std::move(early));
  // Stored in the state, so it is given back when the last reference to the state goes, not
  // already when the WebSocket is destroyed.
  st->lease = hijacker->Lease();
  st->Configure(options);
  // Beast names itself in a Server field by default; this takes it out of the 101 response.
  st->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  // The server has already taken the request off the wire, so Beast cannot read it itself. It is
  // rebuilt in Beast's type, and async_accept works out the answer from it.
  http::request<http::empty_body> upgrade;
  upgrade.version(11);
  upgrade.method_string(request.method);
  upgrade.target(request.request_uri);
  // insert, unlike set, keeps fields that occur more than once.
  for (const auto& [name, value] : h.Fields()) upgrade.insert(name, value);

  auto done = std::make_shared<Completion>();
  asio::post(st->Executor(), [st, done, upgrade = std::move(upgrade)] {
    st->ws.async_accept(upgrade, [st, done](const ErrorCode& ec) { done->Finish(ec); });
  });
  if (done->Wait(request.ctx, [st] { st->CloseNow(); })) {
    return base::Fail(ContextError("websocket accept", request.ctx));
  }
  if (ErrorCode ec = done->Code()) {
    st->CloseNow();
    return base::Fail(ConnectionError("websocket accept", ec));
  }
  return std::make_unique<WebSocket>(std::move(st));
}

namespace {

struct Target {
  int family = AF_UNSPEC;
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string shown;  // "127.0.0.1:8791" or the socket path
};

// Connects the socket of `st` to `t` under `ctx`; errors as Go's dialer
// words them.
base::Status Connect(const base::Context& ctx, const std::shared_ptr<WebSocket::State>& st, const Target& t,
                     const std::string& prefix) {
  const char* network = t.family == AF_UNIX ? "unix" : "tcp";
  auto fail = [&](int err) {
    std::string text = fmt::format("{}: dial {} {}: connect: {}", prefix, network, t.shown, base::ErrnoText(err));
    return base::Fail(base::Error::Wrapping(text, base::Error(base::ErrnoText(err), base::ErrorKind::kUnavailable, err)));
  };
  int fd = ::socket(t.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno);
  ErrorCode ec;
  auto& socket = beast::get_lowest_layer(st->ws);
  // On success the socket owns the descriptor and closes it; on failure it does not, hence the
  // close by hand below.
  socket.assign(asio::generic::stream_protocol(t.family, t.family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ec.value());
  }
  asio::generic::stream_protocol::endpoint endpoint(&t.addr, t.len, t.family == AF_UNIX ? 0 : IPPROTO_TCP);
  auto done = std::make_shared<Completion>();
  asio::post(st->Executor(), [st, done, endpoint] {
    beast::get_lowest_layer(st->ws).async_connect(endpoint, [done](const ErrorCode& cec) { done->Finish(cec); });
  });
  if (done->Wait(ctx, [st] { st->CloseNow(); })) return base::Fail(ContextError(prefix, ctx));
  if (ErrorCode cec = done->Code()) {
    // A failed attempt uses up its state: `closed` is set and the socket is gone, so the next
    // address needs a new one.
    st->CloseNow();
    return fail(cec.value());
  }
  return {};
}

// Runs TLS's handshake on the connected socket of `st` under `ctx`, checking
// that the peer's certificate is trusted and names `host`.
base::Status HandshakeTls(const base::Context& ctx, const std::shared_ptr<WebSocket::State>& st,
                          const std::string& host, const std::string& prefix) {
  // Nothing is pending on the socket yet, so the session can be built and installed from this
  // thread; the handshake itself runs on the strand.
  auto tls = internal::NewTlsClient(beast::get_lowest_layer(st->ws), host);
  if (!tls) {
    st->CloseNow();
    return base::Fail(fmt::format("{}: {}", prefix, tls.error().Message()));
  }
  st->ws.next_layer().UseTls(std::move(*tls));
  auto done = std::make_shared<Completion>();
  asio::post(st->Executor(), [st, done] {
    st->ws.next_layer().tls()->AsyncHandshake([done](const ErrorCode& ec) { done->Finish(ec); });
  });
  if (done->Wait(ctx, [st] { st->CloseNow(); })) return base::Fail(ContextError(prefix, ctx));
  if (ErrorCode ec = done->Code()) {
    // The handshake has ended, so nothing else touches the session.
    std::string refused = st->ws.next_layer().tls()->VerifyFailure();
    st->CloseNow();
    // A refused certificate gives kPermission, since trying again will not help by itself; other
    // handshake failures give kUnavailable.
    if (!refused.empty()) {
      return base::Fail(fmt::format("{}: tls: failed to verify certificate: {}", prefix, refused),
                        base::ErrorKind::kPermission);
    }
    return base::Fail(fmt::format("{}: tls: {}", prefix, internal::ErrorText(ec)), base::ErrorKind::kUnavailable);
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, std::string_view url,
                                                       const DialOptions& options) {
  const std::string prefix = "websocket dial " + std::string(url);
  auto invalid = [&](std::string_view why) {
    return base::Fail(fmt::format("{}: {}", prefix, why), base::ErrorKind::kInvalid);
  };
  bool tls = url.size() >= 6 && internal::EqualFoldAscii(url.substr(0, 6), "wss://");
  if (!tls && (url.size() < 5 || !internal::EqualFoldAscii(url.substr(0, 5), "ws://"))) {
    return invalid("the URL must start with ws:// or wss://");
  }
  std::string_view rest = url.substr(tls ? 6 : 5);
  std::size_t end = rest.find_first_of("/?");
  std::string authority(rest.substr(0, end));
  std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (target[0] == '?') target = "/" + target;
  if (authority.empty()) return invalid("the URL has no host");
  std::string host = authority;
  std::string port = tls ? "443" : "80";
  // Brackets set an IPv6 address apart from the port: "[::1]:8080" has its ']' at index 4, so the
  // port is "8080" and the host "::1". Without a port the scheme's default stays.
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string::npos) return invalid("missing ']' in the host");
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }

  std::vector<Target> targets;
  // A socket path replaces only the place to connect to. The URL's authority is still sent as
  // Host, and its host is still the name checked by TLS.
  if (!options.unix_socket.empty()) {
    Target t;
    t.family = AF_UNIX;
    t.shown = options.unix_socket;
    auto* sun = reinterpret_cast<sockaddr_un*>(&t.addr);
    sun->sun_family = AF_UNIX;
    // One byte must stay free for the final NUL, which comes from `addr` being zeroed: with
    // Linux's 108-byte sun_path the longest path has 107 bytes.
    if (options.unix_socket.size() >= sizeof sun->sun_path) return invalid("the socket path is too long");
    std::memcpy(sun->sun_path, options.unix_socket.data(), options.unix_socket.size());
    t.len = sizeof(sockaddr_un);
    targets.push_back(t);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number; service names such as "http" are not looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
      std::string why = (rc == EAI_NONAME || rc == EAI_NODATA || res == nullptr) ? "no such host" : gai_strerror(rc);
      return base::Fail(fmt::format("{}: dial tcp: lookup {}: {}", prefix, host, why), base::ErrorKind::kUnavailable);
    }
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      Target t;
      t.family = ai->ai_family;
      std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
      t.len = static_cast<socklen_t>(ai->ai_addrlen);
      t.shown = internal::FormatSockaddr(ai->ai_addr);
      targets.push_back(t);
    }
    ::freeaddrinfo(res);
    if (targets.empty()) return base::Fail(fmt::format("{}: dial tcp: lookup {}: no such host", prefix, host),
                                           base::ErrorKind::kUnavailable);
  }

  std::shared_ptr<WebSocket::State> st;
  base::Status connected = base::Fail("no address");
  // Addresses are tried one after the other in the resolver's order, and the first that connects
  // is used. If none does, the caller sees the last one's error. TLS comes after the loop, so a
  // failed TLS handshake does not move on to the next address.
  for (const Target& t : targets) {
    st = std::make_shared<WebSocket::State>(Socket(asio::make_strand(internal::IoContext())));
    connected = Connect(ctx, st, t, prefix);
    // Once `ctx` has ended the remaining addresses would fail for the same reason.
    if (connected || ctx.Done()) break;
  }
  if (!connected) return base::Fail(connected.error());
  if (tls) {
    if (auto handshake = HandshakeTls(ctx, st, host, prefix); !handshake) return base::Fail(handshake.error());
  }

  st->Configure(options.websocket);
  Header extra = options.header;
  st->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    std::vector<std::string> seen;
    // The first field of a name replaces what Beast had put there, and further ones with that
    // name, in any case, are added. Two "Cookie" fields both go out, whereas using set alone would
    // keep just the second.
    for (const auto& [name, value] : extra.Fields()) {
      bool again = false;
      for (const auto& s : seen) again = again || internal::EqualFoldAscii(s, name);
      if (again) {
        req.insert(name, value);
      } else {
        req.set(name, value);
        seen.push_back(name);
      }
    }
  }));
  // Shared with the handler because Beast fills it in while the handshake runs; its status is read
  // below when the server declines.
  auto response = std::make_shared<websocket::response_type>();
  auto done = std::make_shared<Completion>();
  // The authority is sent with its port as the URL had it, not the bare host used for the lookup.
  asio::post(st->Executor(), [st, done, response, authority, target] {
    st->ws.async_handshake(*response, authority, target, [done](const ErrorCode& ec) { done->Finish(ec); });
  });
  if (done->Wait(ctx, [st] { st->CloseNow(); })) return base::Fail(ContextError(prefix, ctx));
  if (ErrorCode ec = done->Code()) {
    st->CloseNow();
    if (ec == websocket::error::upgrade_declined) {
      return base::Fail(fmt::format("{}: expected handshake response status code 101 but got {}", prefix,
                                    response->result_int()),
                        base::ErrorKind::kUnavailable);
    }
    return base::Fail(ConnectionError(prefix, ec));
  }
  return std::make_unique<WebSocket>(std::move(st));
}

}  // namespace pellora::net
