// The HTTP server. Threads: the shared I/O pool runs accepting, reading and
// writing, each connection on its own strand; each request's handler runs on
// a thread of its own, taken from a process-wide set of reusable handler
// threads. A connection is owned by the server's set until it closes or is
// taken over, and by its pending operations; a running handler owns its
// connection (and through it the server's state), so a handler that outlives
// the Server touches nothing freed.
//
// Life of a connection: idle (waiting for a request's first byte) -> reading
// (header, then body) -> handling (handler thread runs; a read watches for
// the client going away) -> writing -> idle again with keep-alive, or
// lingering (write side shut, unread input drained briefly so that the
// response is not lost to a reset) -> closed. Handling may end in hijacked.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "net/asio_internal.h"
#include "net/http_internal.h"
#include "net/router.h"
#include "net/server.h"

namespace pellora::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using internal::ErrorCode;
using internal::Socket;

namespace {

// Go's DefaultMaxHeaderBytes and the slack its reader allows.
constexpr std::uint64_t kMaxHeaderBytes = (1 << 20) + 4096;
// How long a closing connection drains the client's input, and how much.
constexpr base::Duration kLingerTime = base::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 << 10;
// Go's keep-alive period for accepted TCP connections.
constexpr int kKeepAliveSeconds = 15;
// How much one read of a request's header asks for.
constexpr std::size_t kHeaderReadChunk = 16 << 10;

// Threads that run handlers, kept for the next request once their handler
// returns: a new thread per request costs more than a short request itself
// under load. A task never waits for a thread that is busy: when every idle
// thread is spoken for, one more is started. Threads idle for a while end.
// Process-wide, never destroyed. Thread-safe.
class HandlerThreads {
 public:
  static HandlerThreads& Get() {
    static HandlerThreads* threads = new HandlerThreads();
    return *threads;
  }

  // Runs `fn` on a thread of the set; fails (and `fn` never runs) when no
  // thread is free and none can be started.
  base::Status Run(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    std::uint64_t id = next_id_++;
    queue_.emplace_back(id, std::move(fn));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
      return {};
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { Work(); }).detach();
      return {};
    } catch (const std::system_error& e) {
      lock.lock();
      --threads_;
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->first != id) continue;
        queue_.erase(it);
        int errnum = e.code().value();
        return base::Fail(base::Error::Wrapping("starting a thread: " + base::ErrnoText(errnum),
                                                base::ErrnoError(errnum)));
      }
      return {};  // a thread that came free has taken it
    }
  }

 private:
  static constexpr auto kIdleLife = std::chrono::seconds(30);
  static constexpr std::size_t kMostIdle = 64;

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleLife, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      std::function<void()> fn = std::move(queue_.front().second);
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // the task's captures go before the thread takes another
      lock.lock();
      if (idle_ >= kMostIdle) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> queue_;
  std::uint64_t next_id_ = 0;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// Counts one open connection of a server until it is dropped, wherever the
// connection went (a WebSocket keeps it after the upgrade).
struct ConnectionLease {
  explicit ConnectionLease(std::shared_ptr<std::atomic<std::size_t>> open) : count(std::move(open)) { ++*count; }
  ~ConnectionLease() { --*count; }
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  const std::shared_ptr<std::atomic<std::size_t>> count;
};

// Where the header of the request at the start of `s` ends (just past its
// blank line), or npos while it is incomplete. Lines may end in CRLF or in a
// bare LF, as Go's server accepts; blank lines before the request line are
// skipped. The search for the blank line starts at `from`.
std::size_t HeaderEnd(std::string_view s, std::size_t from) {
  std::size_t start = 0;
  for (;;) {
    if (s.substr(start).starts_with("\r\n")) {
      start += 2;
    } else if (s.substr(start).starts_with("\n")) {
      start += 1;
    } else {
      break;
    }
  }
  for (std::size_t p = s.find('\n', std::max(start, from)); p != std::string_view::npos; p = s.find('\n', p + 1)) {
    std::size_t next = p + 1;
    if (next < s.size() && s[next] == '\n') return next + 1;
    if (next + 1 < s.size() && s[next] == '\r' && s[next + 1] == '\n') return next + 2;
  }
  return std::string_view::npos;
}

// `header` with each bare LF made a CRLF, the only line end the parser takes.
std::string WithCRLF(std::string_view header) {
  std::string out;
  out.reserve(header.size() + 64);
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == '\n' && (i == 0 || header[i - 1] != '\r')) out += '\r';
    out += header[i];
  }
  return out;
}

base::Error ServerClosed() { return base::Error("http: Server closed", base::ErrorKind::kClosed); }

bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNRESET: case ETIMEDOUT:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The status line, header and (unless HEAD or a status without one) body.
std::string SerializeResponse(const ResponseWriter& w, bool head, bool keep_alive, bool http10) {
  int code = w.Status();
  std::string reason = internal::StatusText(code);
  if (reason.empty()) reason = fmt::format("status code {}", code);
  bool body_allowed = !(code >= 100 && code < 200) && code != 204 && code != 304;
  // A HEAD answer that wrote no body keeps the handler's Content-Length (the
  // size a GET would have had); otherwise the length is the body's.
  bool keep_length = head && w.Body().empty() && body_allowed;

  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", http10 ? 0 : 1, code, reason);
  for (const auto& [name, value] : w.Headers().Fields()) {
    if (!internal::IsToken(name)) continue;
    if (internal::EqualFoldAscii(name, "Connection") || internal::EqualFoldAscii(name, "Transfer-Encoding")) continue;
    if (internal::EqualFoldAscii(name, "Content-Length") && !keep_length) continue;
    out += name;
    out += ": ";
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  if (body_allowed && !(head && w.Body().empty())) out += fmt::format("Content-Length: {}\r\n", w.Body().size());
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (body_allowed && !head) out += w.Body();
  return out;
}

// Splits the request target into path and query: "/p?q" or an absolute
// "http://host/p?q". False for anything else or a bad escape in the path.
bool ParseTarget(ServerRequest& req) {
  std::string_view target = req.request_uri;
  std::string_view path_and_query;
  if (!target.empty() && target[0] == '/') {
    path_and_query = target;
  } else {
    std::size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : target.substr(0, sep)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
      if (!ok) return false;
    }
    std::string_view rest = target.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    req.host = std::string(authority);
    path_and_query = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t q = path_and_query.find('?');
  req.raw_path = std::string(path_and_query.substr(0, q));
  req.raw_query = q == std::string_view::npos ? "" : std::string(path_and_query.substr(q + 1));
  auto path = internal::PathUnescape(req.raw_path);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

bool IsParseError(const ErrorCode& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Connection;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(int fd, std::string network_, std::string addr_, bool unlink_, std::shared_ptr<const Router> router_,
       ServerOptions options_);

  const std::shared_ptr<const Router> router;
  const ServerOptions options;
  const std::string network;
  const std::string addr;
  const bool unlink_on_close;

  // Accepting, on the server's strand.
  asio::strand<asio::io_context::executor_type> strand;
  asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor;
  asio::steady_timer retry_timer;
  base::Duration retry_delay{0};
  bool listener_closed = false;
  std::optional<base::Error> setup_error;

  std::atomic<bool> shutting_down{false};
  // Open connections, upgraded ones included; see ConnectionLease.
  const std::shared_ptr<std::atomic<std::size_t>> open_count = std::make_shared<std::atomic<std::size_t>>(0);
  // On the strand: descriptors kept for running out (see ServerOptions),
  // the accept errors already logged, and whether the cap was reported.
  std::vector<int> reserve;
  // /dev/null, held while there is a reserve: a closed connection of this
  // listener becomes a copy of it under the same number (dup3 closes the
  // socket and takes its place in one step), so no other listener's accept
  // can take the freed descriptor before the reserve has it back.
  int null_fd = -1;
  std::set<std::string> logged_errors;
  bool cap_logged = false;

  std::mutex mu;
  std::condition_variable cv;
  bool serve_called = false;
  bool closed = false;      // no more accepting
  bool serve_done = false;  // Serve may return
  std::optional<base::Error> serve_error;
  std::map<const Connection*, std::shared_ptr<Connection>> conns;  // not hijacked
  struct RunningHandler {
    base::Context ctx;
    const Connection* conn;
    bool abandoned = false;  // left to itself by Shutdown's limit: not waited for
  };
  std::map<std::uint64_t, RunningHandler> handlers;  // every running handler
  std::uint64_t next_handler = 1;

  ~Impl() {
    for (int fd : reserve) ::close(fd);
    if (null_fd >= 0) ::close(null_fd);
  }

  // Closes a connection's socket `fd`; with a reserve to keep, the number
  // goes back to it (see null_fd). Any thread.
  void CloseDescriptor(int fd);

  void StartAccept();
  void OnAcceptReady(const ErrorCode& ec);
  void RefillReserve();
  void LogOnce(const std::string& text);
  void Accepted(int fd, const sockaddr_storage& peer);
  void FailServe(base::Error err);
  void CloseListener();
  void DoCloseListener();
  void CloseAll();

  std::uint64_t AddHandler(const base::Context& ctx, const Connection* conn) {
    std::lock_guard lock(mu);
    std::uint64_t id = next_handler++;
    handlers.emplace(id, RunningHandler{ctx, conn});
    return id;
  }
  void RemoveHandler(std::uint64_t id) {
    {
      std::lock_guard lock(mu);
      handlers.erase(id);
    }
    cv.notify_all();
  }
  void Remove(const Connection* c) {
    std::shared_ptr<Connection> dropped;  // released after the lock
    {
      std::lock_guard lock(mu);
      auto it = conns.find(c);
      if (it == conns.end()) return;
      dropped = std::move(it->second);
      conns.erase(it);
    }
    cv.notify_all();
  }
};

namespace {

class Connection final : public internal::Hijacker, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, Socket socket, std::string remote,
             std::shared_ptr<ConnectionLease> lease)
      : lease_(std::move(lease)),
        server_(std::move(server)),
        strand_(socket.get_executor()),
        socket_(std::move(socket)),
        timer_(strand_),
        remote_(std::move(remote)) {}

  // The connection's strand; kept apart from the socket, which a hijack
  // moves away.
  const asio::any_io_executor& Executor() const { return strand_; }

  void Start() { ReadNext(true); }

  void Close() {
    if (state_ == State::kClosed || state_ == State::kHijacked) return;
    state_ = State::kClosed;
    StopTimer();
    ErrorCode ec;
    if (server_->options.reserve_descriptors > 0) {
      int fd = socket_.release(ec);
      if (!ec && fd >= 0) {
        server_->CloseDescriptor(fd);
      } else {
        socket_.close(ec);
      }
    } else {
      socket_.close(ec);
    }
    if (ctx_) ctx_->Cancel();
    server_->Remove(this);
  }

  void CloseIfIdle() {
    if (state_ == State::kIdle) Close();
  }

  std::shared_ptr<void> Lease() override { return lease_; }

  base::Result<Socket> Hijack(std::string& early) override {
    auto promise = std::make_shared<std::promise<base::Result<Socket>>>();
    auto future = promise->get_future();
    // `early` outlives the hand-over: the caller waits for the future.
    asio::post(Executor(), [self = shared_from_this(), promise, &early] {
      // Once no watching read is pending, the socket is the handler's, and
      // so is what was read past the request.
      auto hand_over = [self, promise, &early] {
        if (self->state_ != State::kHandling) {
          promise->set_value(base::Fail("the connection is closed", base::ErrorKind::kClosed));
          return;
        }
        self->state_ = State::kHijacked;
        self->StopTimer();
        self->server_->Remove(self.get());
        early.assign(static_cast<const char*>(self->buffer_.data().data()), self->buffer_.size());
        self->buffer_.consume(self->buffer_.size());
        promise->set_value(std::move(self->socket_));
      };
      if (self->state_ != State::kHandling) return hand_over();
      self->AfterWatch(std::move(hand_over));
    });
    return future.get();
  }

  // On a handler thread. The handler and the request are gone before the
  // server hears that the handler has returned.
  static void RunHandler(const std::shared_ptr<Connection>& self, std::uint64_t id, Handler& run,
                         ServerRequest& request) {
    {
      Handler handler = std::move(run);
      ServerRequest req = std::move(request);
      ResponseWriter w;
      internal::WriterAccess::SetHijacker(w, self);
      bool crashed = false;
      try {
        if (handler) handler(w, req);
      } catch (...) {
        crashed = true;  // as a panicking Go handler: the connection is dropped
      }
      req.ctx.Cancel();
      internal::WriterAccess::SetHijacker(w, nullptr);
      if (!w.Hijacked()) {
        asio::post(self->Executor(), [self, w = std::move(w), crashed]() mutable {
          self->OnHandlerDone(std::move(w), crashed);
        });
      }
    }
    self->server_->RemoveHandler(id);
  }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kLingering, kClosed, kHijacked };

  void ReadNext(bool first) {
    parser_.emplace();
    // ScanHeader holds the header to kMaxHeaderBytes as sent; the parser
    // sees it with its line ends made CRLF, up to twice as long.
    parser_->header_limit(2 * kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    if (first) StartHeaderTimer();
    if (buffer_.size() > 0) return StartHeaderRead();
    state_ = State::kIdle;
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
      if (self->state_ != State::kIdle) return;
      if (ec) return self->Close();
      self->StartHeaderRead();
    });
  }

  void StartHeaderRead() {
    state_ = State::kReading;
    StartHeaderTimer();
    scanned_ = 0;
    ScanHeader();
  }

  // Reads until the buffer holds the whole header, then parses it. The
  // header is read here rather than by the parser so that bare LF line ends
  // can be accepted, as Go's server accepts them.
  void ScanHeader() {
    std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t end = HeaderEnd(text, scanned_);
    if (end != std::string_view::npos) {
      if (end > kMaxHeaderBytes) return Fatal(431, "Request Header Fields Too Large");
      return ParseHeader(end);
    }
    if (text.size() >= kMaxHeaderBytes) return Fatal(431, "Request Header Fields Too Large");
    scanned_ = text.size() >= 2 ? text.size() - 2 : 0;  // a line end may be cut between reads
    socket_.async_read_some(buffer_.prepare(kHeaderReadChunk),
                            [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
                              if (self->state_ != State::kReading) return;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ScanHeader();
                            });
  }

  void ParseHeader(std::size_t end) {
    std::string header = WithCRLF(std::string_view(static_cast<const char*>(buffer_.data().data()), end));
    buffer_.consume(end);
    ErrorCode ec;
    try {
      parser_->put(asio::buffer(header), ec);
    } catch (const std::length_error&) {
      // A field longer than the parser can hold (64 KiB), far below the
      // header limit: too large all the same.
      ec = http::error::header_limit;
    }
    if (!ec && !parser_->is_header_done()) ec = http::error::partial_message;
    OnHeader(ec);
  }

  void StartHeaderTimer() {
    if (server_->options.read_header_timeout <= base::Duration::zero() || header_timer_on_) return;
    header_timer_on_ = true;
    StartTimer(server_->options.read_header_timeout, [this] {
      if (state_ == State::kIdle || state_ == State::kReading) Close();
    });
  }

  void OnHeader(const ErrorCode& ec) {
    if (state_ != State::kReading) return;
    StopTimer();
    if (ec) {
      if (ec == http::error::header_limit) return Fatal(431, "Request Header Fields Too Large");
      if (ec == http::error::bad_version) return Fatal(505, "HTTP Version Not Supported");
      return Fatal(400, "Bad Request");
    }
    const auto& msg = parser_->get();
    if (msg.version() != 10 && msg.version() != 11) return Fatal(505, "HTTP Version Not Supported");
    http10_ = msg.version() == 10;

    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.request_uri = std::string(msg.target());
    req.proto = http10_ ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : msg) req.header.Add(std::string(field.name_string()), std::string(field.value()));
    if (!ParseTarget(req)) return Fatal(400, "Bad Request");
    if (req.host.empty()) req.host = req.header.Get("Host");
    req.remote_addr = remote_;
    keep_alive_ = msg.keep_alive();
    head_ = req.method == "HEAD";

    static const Router kNoRoutes;
    const Router& router = server_->router ? *server_->router : kNoRoutes;
    Router::Match match = router.Find(req.method, req.raw_path);
    std::optional<std::size_t> limit = match.body_limit ? match.body_limit : server_->options.body_limit;
    if (limit && parser_->content_length() && *parser_->content_length() > *limit) return RefuseBody();
    if (match.before_body) {
      ResponseWriter early;
      match.before_body(early, req);
      if (early.WroteHeader()) {
        // The body stays unread, so the connection cannot carry another
        // request.
        keep_alive_ = false;
        out_ = SerializeResponse(early, head_, false, http10_);
        return Send();
      }
    }

    pending_req_ = std::move(req);
    pending_match_ = std::move(match);
    if (parser_->is_done()) return FinishRequest();
    if (limit) {
      parser_->body_limit(static_cast<std::uint64_t>(*limit));
    }
    if (!http10_ && internal::EqualFoldAscii(pending_req_->header.Get("Expect"), "100-continue")) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
        if (self->state_ != State::kReading) return;
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
      if (self->state_ != State::kReading) return;
      if (ec == http::error::body_limit) return self->RefuseBody();
      if (ec) return IsParseError(ec) ? self->Fatal(400, "Bad Request") : self->Close();
      self->FinishRequest();
    });
  }

  void FinishRequest() {
    ServerRequest req = std::move(*pending_req_);
    Router::Match match = std::move(*pending_match_);
    pending_req_.reset();
    pending_match_.reset();
    req.body = std::move(parser_->get().body());
    for (auto& [name, value] : match.path_values) req.SetPathValue(std::move(name), std::move(value));

    state_ = State::kHandling;
    req.ctx = base::Context::Background().WithCancel();
    ctx_ = req.ctx;
    std::uint64_t id = server_->AddHandler(req.ctx, this);
    if (buffer_.size() == 0) Watch();

    auto self = shared_from_this();
    base::Status started = HandlerThreads::Get().Run(
        [self, id, handler = std::move(match.handler), req = std::move(req)]() mutable {
          RunHandler(self, id, handler, req);
        });
    if (!started) {
      server_->RemoveHandler(id);
      Close();
    }
  }

  // While the handler runs, a read notices the client closing (and ends the
  // handler's context). Data that arrives instead (a pipelined request) is
  // kept, and watching stops, as in Go.
  void Watch() {
    watching_ = true;
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
      self->watching_ = false;
      if (!ec) {
        self->buffer_.commit(n);
      } else if (ec != asio::error::operation_aborted && self->ctx_) {
        self->ctx_->Cancel();
      }
      if (self->after_watch_) {
        auto next = std::move(self->after_watch_);
        self->after_watch_ = nullptr;
        next();
      }
    });
  }

  // Runs `next` once no watching read is pending.
  void AfterWatch(std::function<void()> next) {
    if (!watching_) return next();
    after_watch_ = std::move(next);
    ErrorCode ec;
    socket_.cancel(ec);
  }

  void OnHandlerDone(ResponseWriter w, bool crashed) {
    if (state_ != State::kHandling) return;
    if (crashed) return Close();
    keep_alive_ = keep_alive_ && !server_->shutting_down &&
                  !internal::HeaderHasToken(w.Headers(), "Connection", "close");
    out_ = SerializeResponse(w, head_, keep_alive_, http10_);
    AfterWatch([this] {
      if (state_ == State::kHandling) Send();
    });
  }

  void Send() {
    state_ = State::kWriting;
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
      if (self->state_ != State::kWriting) return;
      if (ec) return self->Close();
      self->out_.clear();
      if (self->keep_alive_ && !self->server_->shutting_down) return self->ReadNext(false);
      self->Linger();
    });
  }

  // Answers an error the way Go's server does before any handler runs, and
  // closes.
  void Fatal(int code, std::string_view text) {
    out_ = fmt::format("HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0} {1}",
                       code, text);
    keep_alive_ = false;
    Send();
  }

  void RefuseBody() {
    ResponseWriter w;
    HttpError(w, "http: request body too large", 413);
    keep_alive_ = false;
    out_ = SerializeResponse(w, head_, false, http10_);
    Send();
  }

  void Linger() {
    state_ = State::kLingering;
    server_->Remove(this);  // shut-down need not wait for this
    ErrorCode ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    StartTimer(kLingerTime, [this] { Close(); });
    lingered_ = 0;
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
      if (self->state_ != State::kLingering) return;
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->Close();
      self->Drain();
    });
  }

  template <class Fn>
  void StartTimer(base::Duration d, Fn fn) {
    std::uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen, fn](const ErrorCode& ec) {
      if (ec || gen != self->timer_gen_) return;
      fn();
    });
  }

  void StopTimer() {
    ++timer_gen_;
    header_timer_on_ = false;
    timer_.cancel();
  }

  const std::shared_ptr<ConnectionLease> lease_;
  const std::shared_ptr<Server::Impl> server_;
  const asio::any_io_executor strand_;
  Socket socket_;
  asio::steady_timer timer_;
  const std::string remote_;
  State state_ = State::kIdle;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<ServerRequest> pending_req_;
  std::optional<Router::Match> pending_match_;
  std::optional<base::Context> ctx_;
  bool http10_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  bool watching_ = false;
  std::function<void()> after_watch_;
  std::string out_;
  std::uint64_t timer_gen_ = 0;
  bool header_timer_on_ = false;
  std::array<char, 4096> discard_;
  std::size_t lingered_ = 0;
  std::size_t scanned_ = 0;  // where ScanHeader looks for the blank line next
};

}  // namespace

Server::Impl::Impl(int fd, std::string network_, std::string addr_, bool unlink_,
                   std::shared_ptr<const Router> router_, ServerOptions options_)
    : router(std::move(router_)),
      options(std::move(options_)),
      network(std::move(network_)),
      addr(std::move(addr_)),
      unlink_on_close(unlink_),
      strand(asio::make_strand(internal::IoContext())),
      acceptor(strand),
      retry_timer(strand) {
  if (fd < 0) {
    setup_error = base::Error("http: the listener is closed", base::ErrorKind::kClosed);
    listener_closed = true;
    return;
  }
  int family = network == "unix" ? AF_UNIX : AF_INET;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  ErrorCode ec;
  acceptor.assign(asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
  if (ec) {
    ::close(fd);
    setup_error = base::Error("http: " + internal::ErrorText(ec));
    listener_closed = true;
    return;
  }
  // Set before any connection exists and never changed after.
  if (options.reserve_descriptors > 0) null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  RefillReserve();
}

void Server::Impl::CloseDescriptor(int fd) {
  if (null_fd < 0 || ::dup3(null_fd, fd, O_CLOEXEC) < 0) {
    ::close(fd);
    return;
  }
  asio::post(strand, [self = shared_from_this(), fd] {
    if (self->reserve.size() < self->options.reserve_descriptors) {
      self->reserve.push_back(fd);
    } else {
      ::close(fd);
    }
  });
}

void Server::Impl::RefillReserve() {
  while (reserve.size() < options.reserve_descriptors) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    reserve.push_back(fd);
  }
}

void Server::Impl::LogOnce(const std::string& text) {
  if (logged_errors.insert(text).second) options.logf("%s", text);
}

void Server::Impl::StartAccept() {
  if (listener_closed) return;
  acceptor.async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this()](const ErrorCode& ec) { self->OnAcceptReady(ec); });
}

void Server::Impl::OnAcceptReady(const ErrorCode& ec) {
  if (listener_closed) return;
  if (ec) return FailServe(base::Error(fmt::format("accept {} {}: {}", network, addr, internal::ErrorText(ec))));
  RefillReserve();
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      retry_delay = base::Duration::zero();
      Accepted(fd, peer);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if ((err == EMFILE || err == ENFILE) && !reserve.empty()) {
      // Out of descriptors: one from the reserve lets this client in.
      ::close(reserve.back());
      reserve.pop_back();
      continue;
    }
    if (IsTemporaryAcceptError(err)) {
      LogOnce(fmt::format("http: Accept error: accept {} {}: accept4: {}; retrying", network, addr,
                          base::ErrnoText(err)));
      // Out of descriptors and the like: pause, as Go does (5 ms, doubling
      // up to 1 s), rather than spin on a listener that stays readable.
      retry_delay = retry_delay == base::Duration::zero() ? base::milliseconds(5)
                                                          : std::min<base::Duration>(retry_delay * 2, base::seconds(1));
      retry_timer.expires_after(retry_delay);
      retry_timer.async_wait([self = shared_from_this()](const ErrorCode& tec) {
        if (!tec) self->OnAcceptReady({});
      });
      return;
    }
    return FailServe(base::Error::Wrapping(
        fmt::format("accept {} {}: accept4: {}", network, addr, base::ErrnoText(err)), base::ErrnoError(err)));
  }
  StartAccept();
}

void Server::Impl::Accepted(int fd, const sockaddr_storage& peer) {
  if (options.max_connections > 0 && open_count->load() >= options.max_connections) {
    // Over the cap: closed at once, so that the waiting clients do not hold
    // the backlog and their descriptors.
    if (!cap_logged) {
      cap_logged = true;
      options.logf("http: %d connections open on %s %s, the most allowed: refusing new ones", options.max_connections,
                   network, addr);
    }
    ::close(fd);
    return;
  }
  cap_logged = false;
  auto lease = std::make_shared<ConnectionLease>(open_count);
  std::string remote = "@";
  if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
    remote = internal::FormatSockaddr(reinterpret_cast<const sockaddr*>(&peer));
    int on = 1;
    int idle = kKeepAliveSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  Socket socket(asio::make_strand(internal::IoContext()));
  ErrorCode ec;
  int family = peer.ss_family == AF_UNSPEC ? AF_UNIX : peer.ss_family;
  socket.assign(asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(remote), std::move(lease));
  {
    std::lock_guard lock(mu);
    if (closed) return;  // the connection closes as it is dropped
    conns.emplace(conn.get(), conn);
  }
  asio::post(conn->Executor(), [conn] { conn->Start(); });
}

void Server::Impl::FailServe(base::Error err) {
  {
    std::lock_guard lock(mu);
    if (!serve_done) {
      serve_error = std::move(err);
      serve_done = true;
    }
  }
  cv.notify_all();
  DoCloseListener();
}

void Server::Impl::DoCloseListener() {
  if (listener_closed) return;
  listener_closed = true;
  ErrorCode ec;
  retry_timer.cancel();
  acceptor.close(ec);
  if (unlink_on_close) ::unlink(addr.c_str());
}

void Server::Impl::CloseListener() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(strand, [self = shared_from_this(), done] {
    self->DoCloseListener();
    done->set_value();
  });
  // Closed before returning, so that no new client gets in afterwards; an
  // I/O thread (a context callback) must not wait for the pool.
  if (!internal::OnIoThread()) finished.wait();
}

void Server::Impl::CloseAll() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu);
    closed = true;
    serve_done = true;
    for (auto& [ptr, conn] : conns) open.push_back(conn);
  }
  cv.notify_all();
  CloseListener();
  for (auto& conn : open) asio::post(conn->Executor(), [conn] { conn->Close(); });
}

Server::Server(Listener listener, std::shared_ptr<const Router> router, ServerOptions options) {
  int fd = std::exchange(listener.fd_, -1);
  bool unlink = std::exchange(listener.unlink_on_close_, false);
  impl_ = std::make_shared<Impl>(fd, listener.network_, listener.addr_, unlink, std::move(router), std::move(options));
}

Server::~Server() {
  Close();
  std::vector<base::Context> running;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, h] : impl_->handlers) running.push_back(h.ctx);
  }
  for (const base::Context& ctx : running) ctx.Cancel();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] {
    for (const auto& [id, h] : impl_->handlers) {
      if (!h.abandoned) return false;
    }
    return true;
  });
}

const std::string& Server::Addr() const { return impl_->addr; }

std::size_t Server::OpenConnections() const { return impl_->open_count->load(); }

base::Status Server::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    if (impl->serve_called) return base::Fail("http: Serve called twice", base::ErrorKind::kInvalid);
    impl->serve_called = true;
    if (impl->setup_error) return base::Fail(*impl->setup_error);
    if (impl->closed) return base::Fail(ServerClosed());
  }
  asio::post(impl->strand, [impl] { impl->StartAccept(); });
  std::unique_lock lock(impl->mu);
  impl->cv.wait(lock, [&] { return impl->serve_done; });
  if (impl->serve_error) return base::Fail(*impl->serve_error);
  return base::Fail(ServerClosed());
}

base::Status Server::Shutdown(base::Duration limit) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->serve_done = true;
    impl_->shutting_down = true;
    for (auto& [ptr, conn] : impl_->conns) open.push_back(conn);
  }
  impl_->cv.notify_all();
  impl_->CloseListener();
  for (auto& conn : open) asio::post(conn->Executor(), [conn] { conn->CloseIfIdle(); });
  open.clear();

  const base::SteadyTime until = limit >= base::hours(24 * 365) ? base::SteadyTime::max() : base::SteadyNow() + limit;
  {
    std::unique_lock lock(impl_->mu);
    for (;;) {
      if (impl_->conns.empty()) return {};
      base::SteadyTime now = base::SteadyNow();
      if (now >= until) break;
      impl_->cv.wait_until(lock, std::min(until, now + base::hours(24)));
    }
    // The handlers still running on connections of the server's care are
    // abandoned: CloseAll closes their connections and so ends their
    // contexts, but nobody waits for them, whatever they are doing.
    for (auto& [id, h] : impl_->handlers) {
      if (impl_->conns.contains(h.conn)) h.abandoned = true;
    }
  }
  impl_->CloseAll();
  return base::Fail("context deadline exceeded", base::ErrorKind::kDeadline);
}

void Server::Close() { impl_->CloseAll(); }

}  // namespace pellora::net
