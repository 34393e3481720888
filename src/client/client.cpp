/*
 * Sends one HTTP/1.1 request over a Unix domain socket and reads the answer, without an HTTP
 * library. Do calls Exchange, which builds the request as one string and hands it to a fresh
 * Exchanger; that connects, sends and receives, in this order, on a nonblocking socket. A step
 * that would block goes to Wait, which watches the socket, the time limit and the context
 * together. Received bytes gather in buf_, from which the head and then the body are cut. Exchange
 * returns an answer whatever its code, while Do turns a code outside 200 to 299 into an error.
 */
#include "client/client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/context.h"
#include "base/format.h"

namespace pellora::client {
namespace {

// The placeholder host of every request URL; never resolved, since every
// connection goes to the socket.
constexpr std::string_view kHost = "pellora";
// At most this much of an answer is read.
constexpr std::size_t kMaxAnswer = std::size_t{64} << 20;

// Owns one descriptor and closes it when destroyed. Copying is deleted because two owners would
// close the same number twice, and by the second time it may belong to another file. A negative
// value means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Go's method spelling in its URL errors: "Get", "Post".
std::string GoMethod(std::string_view method) {
  // The first character stays as given, so the method has to arrive in capitals to come out as
  // "Get".
  std::string m(method);
  for (std::size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

// One request on one connection: the socket, the wake pipe that the
// context's end writes to, and the time limit.
class Exchanger {
 public:
  // The limit is fixed as a point in time here, so connect, send and receive share it: with a
  // timeout of 5 s, 2 s spent connecting leave 3 s for the rest.
  Exchanger(const base::Context& ctx, base::Duration timeout, std::string what)
      : ctx_(ctx), limit_(base::SteadyNow() + timeout), what_(std::move(what)) {}

  // To be called once per object, since buf_ and limit_ are not reset. A context that has already
  // ended fails here, before a descriptor is opened.
  std::expected<Answer, base::Error> Run(const std::string& socket_path, const std::string& request) {
    if (auto err = ctx_.Err()) return std::unexpected(Wrap(*err));
    int p[2];
    if (::pipe(p) != 0) return std::unexpected(Wrap(base::ErrnoError(errno)));
    // Both ends get an owner before anything else can return, so the early exits below close them.
    wake_r_ = std::make_unique<Fd>(p[0]);
    wake_w_ = std::make_unique<Fd>(p[1]);
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    int wfd = p[1];
    // A byte in the pipe makes a poll in progress return at once. The write end is nonblocking so
    // that the callback cannot hang. on_done is a local and ends with Run, while the pipe is a
    // member and closes later with the Exchanger; the other way round, the callback could write to
    // a closed or reused descriptor.
    base::ScopedOnDone on_done(ctx_, [wfd] {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wfd, &b, 1);
    });

    if (auto st = Connect(socket_path); !st) return std::unexpected(st.error());
    if (auto st = Send(request); !st) return std::unexpected(st.error());
    return Receive();
  }

 private:
  base::Error Wrap(const base::Error& e) const { return base::Error::Wrapping(what_ + ": " + e.Message(), e); }

  // Waits until the socket is ready for `events`; the context's end or the
  // time limit is the error.
  base::Status Wait(short events) {
    // Limits are worked out anew each round, because poll can come back with the socket not ready:
    // on a signal, on the wake byte, or at the end of a capped wait.
    for (;;) {
      auto now = base::SteadyNow();
      auto until = limit_;
      if (auto d = ctx_.Deadline(); d && *d < until) until = *d;
      if (auto err = ctx_.Err()) return base::Fail(Wrap(*err));
      if (now >= until) {
        // The context may have ended since the check above. Its own error goes first, then its
        // deadline, and the client's timeout is reported when neither applies, so callers can tell
        // the kinds apart.
        if (auto err = ctx_.Err()) return base::Fail(Wrap(*err));
        if (auto d = ctx_.Deadline(); d && *d <= now)
          return base::Fail(Wrap(base::Error("context deadline exceeded", base::ErrorKind::kDeadline)));
        return base::Fail(base::Error(what_ + " (Client.Timeout exceeded while awaiting headers)",
                                      base::ErrorKind::kTimeout));
      }
      // Rounded up: with 0.3 ms left, rounding down would give poll a wait of 0 and spin until the
      // limit.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd fds[2] = {{sock_, events, 0}, {wake_r_->get(), POLLIN, 0}};
      // The cap keeps the value within an int. 1 << 30 ms is about 12 days; a longer wait just
      // goes round the loop again.
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(ms, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(Wrap(base::ErrnoError(errno)));
      }
      if (fds[1].revents != 0) continue;  // the context ended: reported above
      // Error and hang-up flags count as ready too; the caller's next call on the socket then
      // brings out the actual error.
      if (fds[0].revents != 0) return {};
    }
  }

  base::Status Connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto dial_error = [&](int e) {
      return base::Error::Wrapping(base::Sprintf("%s: dial unix %s: connect: %s", what_, path, base::ErrnoText(e)),
                                   base::ErrnoError(e));
    };
    // One byte must stay free for the terminating zero, which the zeroed addr supplies. On Linux
    // sun_path has 108 bytes, so 107 characters are the longest path.
    if (path.size() >= sizeof(addr.sun_path)) return base::Fail(dial_error(EINVAL));
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail(Wrap(base::ErrnoError(errno)));
    // sock_fd_ owns the descriptor; sock_ below is a plain copy of the number for the system
    // calls.
    sock_fd_ = std::make_unique<Fd>(fd);
    sock_ = fd;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return {};
    if (errno != EINPROGRESS && errno != EAGAIN) return base::Fail(dial_error(errno));
    if (auto st = Wait(POLLOUT); !st) return st;
    // Being writable says that the connection attempt is over, not that it worked. SO_ERROR holds
    // the outcome, 0 for success.
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(dial_error(err));
    return {};
  }

  base::Status Send(std::string_view data) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, a server that has closed its end would raise SIGPIPE and by default
      // end the process; with it the call fails with EPIPE.
      ssize_t n = ::send(sock_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // send may accept part of the data, so the view shrinks by what was taken and the loop
        // goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto st = Wait(POLLOUT); !st) return st;
        continue;
      }
      return base::Fail(Wrap(base::ErrnoError(errno)));
    }
    return {};
  }

  // Reads more of the answer into buf_; false at the end of the stream.
  std::expected<bool, base::Error> ReadMore() {
    // Appending may move buf_ to new memory, so a string_view into buf_ must not be used after a
    // call to this method.
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
      if (n > 0) {
        // The extra 65536 bytes leave room for the head and chunk framing, which share buf_ with
        // the body.
        if (buf_.size() + static_cast<std::size_t>(n) > kMaxAnswer + 65536)
          return std::unexpected(Wrap(base::Error("the answer is too long")));
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      // The end of the stream is not an error at this level. The callers decide: it is one inside
      // the head, a counted body or a chunk, and the normal end of a body without a stated length.
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = Wait(POLLIN); !st) return std::unexpected(st.error());
        continue;
      }
      return std::unexpected(Wrap(base::ErrnoError(errno)));
    }
  }

  // Reads up to the blank line after the headers, takes code, reason and body framing from them,
  // then reads the body in one of three ways: chunked, by Content-Length, or up to the end of the
  // connection.
  std::expected<Answer, base::Error> Receive() {
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      auto more = ReadMore();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(Wrap(base::Error("EOF")));
    }
    std::string_view head(buf_.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    Answer a;
    // "HTTP/1.1 200 OK"
    auto sp = status_line.find(' ');
    if (!status_line.starts_with("HTTP/") || sp == std::string_view::npos)
      return std::unexpected(Wrap(base::Error(base::Sprintf("malformed HTTP response %q", status_line))));
    // From "HTTP/1.1 200 OK" this leaves "200 OK": the code is the part before the blank, and the
    // reason starts at index 4. With a bare "200" or "200 " the reason is empty and StatusText
    // fills in.
    std::string_view rest = status_line.substr(sp + 1);
    std::string_view code_text = rest.substr(0, rest.find(' '));
    if (code_text.size() != 3 || !std::all_of(code_text.begin(), code_text.end(), ::isdigit))
      return std::unexpected(Wrap(base::Error(base::Sprintf("malformed HTTP status code %q", code_text))));
    a.code = std::stoi(std::string(code_text));
    std::string_view reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
    a.status = std::string(code_text) + " " + std::string(reason.empty() ? StatusText(a.code) : reason);

    // -1 means that no length was given, which is different from 0, a body known to be empty.
    long long length = -1;
    bool chunked = false;
    std::string_view fields = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!fields.empty()) {
      auto e = fields.find("\r\n");
      std::string_view field = fields.substr(0, e);
      fields = e == std::string_view::npos ? std::string_view() : fields.substr(e + 2);
      auto colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(field.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (name == "content-length") {
        length = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return std::unexpected(Wrap(base::Error("bad Content-Length")));
          length = length * 10 + (c - '0');
          // Checked after each digit, so the number cannot overflow however many digits come: the
          // largest value before a check is 67108864 * 10 + 9.
          if (length > static_cast<long long>(kMaxAnswer)) return std::unexpected(Wrap(base::Error("the answer is too long")));
        }
      } else if (name == "transfer-encoding") {
        std::string v(value);
        for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        chunked = v.find("chunked") != std::string::npos;
      }
    }
    // The views into the head dangle from here on; what is still needed was copied into `a`,
    // `length` and `chunked`. buf_ now starts at the first byte of the body.
    buf_.erase(0, head_end + 4);
    // HTTP defines these codes as having no body, so the framing headers are not consulted.
    // Waiting for bytes here could last until the time limit.
    bool no_body = a.code == 204 || a.code == 304 || (a.code >= 100 && a.code < 200);
    if (no_body) return a;
    // Chunked framing is tested before the length because HTTP lets it override a Content-Length
    // in the same answer.
    if (chunked) {
      auto body = Dechunk();
      if (!body) return std::unexpected(body.error());
      a.body = std::move(*body);
      return a;
    }
    if (length >= 0) {
      while (buf_.size() < static_cast<std::size_t>(length)) {
        auto more = ReadMore();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(Wrap(base::Error("unexpected EOF")));
      }
      // Bytes beyond the stated length are left out; the connection is not used again, so nothing
      // else will read them.
      a.body = buf_.substr(0, static_cast<std::size_t>(length));
      return a;
    }
    for (;;) {  // delimited by the end of the connection
      auto more = ReadMore();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    a.body = std::move(buf_);
    return a;
  }

  // Decodes chunks from the front of buf_, moving pos instead of erasing. For
  // "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1 and gives 5, pos becomes 3, five bytes are
  // copied, and pos moves on by 7 to 10, where the size 0 ends the body.
  std::expected<std::string, base::Error> Dechunk() {
    std::string body;
    std::size_t pos = 0;
    // Makes sure that at least n bytes lie beyond pos. An end of the stream before that is an
    // error, since the closing zero chunk has not been seen.
    auto need = [&](std::size_t n) -> base::Status {
      while (buf_.size() < pos + n) {
        auto more = ReadMore();
        if (!more) return base::Fail(more.error());
        if (!*more) return base::Fail(Wrap(base::Error("unexpected EOF")));
      }
      return {};
    };
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n", pos)) == std::string::npos) {
        // Asks for one byte more than is held, which forces at least one read before the line end
        // is looked for again.
        if (auto st = need(buf_.size() - pos + 1); !st) return std::unexpected(st.error());
      }
      std::size_t size = 0;
      std::string_view line(buf_.data() + pos, eol - pos);
      // A chunk extension after the semicolon is ignored: "1a;x=y" is read as 1a, that is 26.
      line = line.substr(0, line.find(';'));
      if (line.empty()) return std::unexpected(Wrap(base::Error("malformed chunked encoding")));
      for (char c : line) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return std::unexpected(Wrap(base::Error("malformed chunked encoding")));
        size = size * 16 + static_cast<std::size_t>(d);
        // Tested digit by digit, so that a long run of hex digits cannot overflow size.
        if (size > kMaxAnswer) return std::unexpected(Wrap(base::Error("the answer is too long")));
      }
      pos = eol + 2;
      // Trailer fields after the last chunk are not read; the connection is closed after this
      // exchange anyway.
      if (size == 0) return body;
      // The 2 covers the line end after the data. `line` points into buf_ and is not used past
      // this call, which may move the buffer.
      if (auto st = need(size + 2); !st) return std::unexpected(st.error());
      body.append(buf_, pos, size);
      if (body.size() > kMaxAnswer) return std::unexpected(Wrap(base::Error("the answer is too long")));
      pos += size + 2;
    }
  }

  base::Context ctx_;
  base::SteadyTime limit_;
  std::string what_;
  std::unique_ptr<Fd> wake_r_, wake_w_, sock_fd_;
  // -1 until Connect has opened the socket.
  int sock_ = -1;
  std::string buf_;
};

}  // namespace

Client Client::New(std::string socket_path, base::Duration timeout) { return Client(std::move(socket_path), timeout); }

// Uses a new connection and a new Exchanger for each call, so calls share no buffer or socket. The
// Content-Length is the byte count of `body`, and is sent as 0 for an empty one.
std::expected<Answer, base::Error> Client::Exchange(const base::Context& ctx, std::string_view method,
                                                    std::string_view route, std::string_view body,
                                                    std::string_view content_type) const {
  std::string request;
  request.reserve(160 + route.size() + body.size());
  request.append(method).append(" ").append(route).append(" HTTP/1.1\r\nHost: ").append(kHost);
  request.append("\r\nContent-Type: ").append(content_type).append("\r\nContent-Length: ");
  request.append(std::to_string(body.size()));
  // Connection: close asks the server to hang up after the answer. Receive depends on this when
  // the answer has neither a length nor chunks, since the body then ends with the connection.
  request.append("\r\nConnection: close\r\n\r\n").append(body);
  std::string what = base::Sprintf("%s \"http://%s%s\"", GoMethod(method), kHost, route);
  Exchanger x(ctx, timeout_, std::move(what));
  return x.Run(socket_path_, request);
}

// Two failures end up in the error: an exchange that did not complete, and a complete answer such
// as a 404, which keeps its code, status and body in a StatusError. `out` is written on success
// alone and may be null when the body is of no interest.
Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view route, std::string_view body,
                  std::string* out) const {
  auto answer = Exchange(ctx, method, route, body);
  if (!answer) return std::unexpected(Failure(answer.error()));
  if (answer->code < 200 || answer->code > 299)
    return std::unexpected(Failure(StatusError{answer->code, answer->status, std::move(answer->body)}));
  if (out) *out = std::move(answer->body);
  return {};
}

// Supplies the reason when the server sends none. A code that is not listed gives an empty text,
// so an answer with a bare 418 gets the status "418 " with its trailing blank.
std::string_view StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace pellora::client
