// net::Server: an HTTP/1.1 server on one listener (a unix socket or TCP),
// with keep-alive, a thread per request and a context per request that ends
// when the client goes away or the server shuts down; its request and
// response types; Go's http.Error and the local API's JSON answer.
// Server is thread-safe; Listener, ServerRequest and ResponseWriter are plain
// values for one thread at a time (not synchronised).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "net/client.h"  // net::Header, shared by both sides of HTTP

namespace pellora::net {

class Router;
namespace internal {
class Hijacker;
struct WriterAccess;
}  // namespace internal

// One request as a handler sees it, close to Go's *http.Request. The body has
// been read whole (under the route's or server's size limit) before the
// handler runs.
class ServerRequest {
 public:
  std::string method;       // "GET"
  std::string request_uri;  // the request target as sent: "/uploads/a%20b?x=1"
  std::string path;         // the path, unescaped: "/uploads/a b"
  std::string raw_path;     // the path as sent: "/uploads/a%20b"
  std::string raw_query;    // what follows "?", as sent: "x=1"
  std::string proto = "HTTP/1.1";
  std::string host;         // the Host header, or the host of an absolute target
  Header header;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:50312"; "@" on a unix socket, as Go has it
  // Ends when the client goes away, the server shuts down or the handler
  // returns.
  base::Context ctx = base::Context::Background();
  // What a caller in this process attached to a request it runs through a
  // handler itself (the daemon marks requests forwarded from a satellite);
  // empty for every request read from a listener.
  std::any attached;

  // The value of the route's wildcard `name` ("" when there is none); the
  // router sets them, tests may too.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first value of `key` in the query, "" when absent. Parsed as Go's
  // url.ParseQuery: pairs split on "&", "+" is a space, pairs with a ";" or
  // a bad escape are skipped.
  std::string Query(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// A request to run through a handler in this process, as Go's
// http.NewRequest with a target of a path and a query on a placeholder
// host: the method must be an HTTP token and the target begin with "/" and
// escape its path validly. Errors (kind kInvalid) otherwise.
base::Result<ServerRequest> NewRequest(std::string_view method, std::string_view target, std::string body);

// What a handler answers: headers, a status and a body, buffered and sent
// when the handler returns. Made by the server for each request; made with
// the default constructor it only records, as Go's httptest.ResponseRecorder.
class ResponseWriter {
 public:
  ResponseWriter();
  ~ResponseWriter();
  ResponseWriter(ResponseWriter&&) noexcept;
  ResponseWriter& operator=(ResponseWriter&&) noexcept;

  // The response's header fields; Content-Length is the server's.
  net::Header& Headers() { return header_; }
  const net::Header& Headers() const { return header_; }
  // Sets the status; as in Go the first call wins, and a Write without one
  // means 200. Codes outside 200..999 are ignored.
  void WriteHeader(int status);
  void Write(std::string_view data);

  // The status as set, 200 when none was.
  int Status() const { return status_ == 0 ? 200 : status_; }
  bool WroteHeader() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  // The connection was taken over (by a WebSocket): nothing of this writer
  // is sent.
  bool Hijacked() const { return hijacked_; }

 private:
  friend struct internal::WriterAccess;
  net::Header header_;
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
  std::shared_ptr<internal::Hijacker> hijacker_;
};

using Handler = std::function<void(ResponseWriter&, ServerRequest&)>;

// Sets Content-Type "application/json" and writes `encoded_json` (one value
// already encoded) and a line feed. Sets no status: 200 unless set before.
void WriteJSON(ResponseWriter& w, std::string_view encoded_json);
// Go's http.Error: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", status `code`, `message` and "\n".
void HttpError(ResponseWriter& w, std::string_view message, int code);

// A listening socket, open and close-on-exec. Move-only; closed when dropped.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;

  const std::string& Network() const { return network_; }  // "tcp" or "unix"
  // The bound address: "127.0.0.1:43121", "[::1]:8791", or the socket path.
  const std::string& Addr() const { return addr_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Closes the socket; a unix listener also removes its socket file, as Go's
  // does.
  void Close();

 private:
  friend class Server;
  friend base::Result<Listener> ListenUnix(const std::string& path, bool owner_only);
  friend base::Result<Listener> ListenTCP(const std::string& address);
  int fd_ = -1;
  std::string network_;
  std::string addr_;
  bool unlink_on_close_ = false;
};

// A stream socket listening at `path`. The caller deals with a stale socket
// file and with the file's mode. Errors read as Go's:
// "listen unix /x/pellora.sock: bind: address already in use".
// With `owner_only` the socket file is created with mode 0600 (a restrictive
// umask around bind), so that it is never reachable by others.
base::Result<Listener> ListenUnix(const std::string& path, bool owner_only);
inline base::Result<Listener> ListenUnix(const std::string& path) { return ListenUnix(path, false); }
// Whether something accepts a connection on the unix socket at `path`
// within `timeout`; the connection is closed at once.
base::Status ProbeUnix(const std::string& path, base::Duration timeout);
// Whether a TCP connection to host:port (any of its addresses) opens within
// `limit`, or before `ctx` ends; the connection is closed at once.
bool ProbeTCP(const base::Context& ctx, const std::string& host, const std::string& port, base::Duration limit);
// Go's net.SplitHostPort: "host:port" or "[v6]:port" to its two texts.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Whether `host` is an IP address that is a loopback (127/8, ::1) or the
// unspecified address (0.0.0.0, ::).
bool IsLoopbackOrUnspecifiedIP(std::string_view host);
// A TCP socket with SO_REUSEADDR listening at "host:port" (port 0 picks a
// free port; an empty host listens on every address). Errors read as Go's:
// "listen tcp 127.0.0.1:8791: bind: address already in use".
base::Result<Listener> ListenTCP(const std::string& address);

// Raises the process's soft limit of open descriptors to its hard limit, so
// that many connections do not run it out early; call it once at start.
// Returns the limit now in force.
base::Result<std::uint64_t> RaiseDescriptorLimit();

struct ServerOptions {
  // The largest request body for routes that set none; unset means no limit.
  // A longer body is answered 413 and the connection closed.
  std::optional<std::size_t> body_limit;
  // Time allowed to read a request's header, counted from its first byte
  // (from the connection's start for the first request); zero means no limit.
  // This is also the deadline for a new connection's first request.
  base::Duration read_header_timeout{0};
  // The most connections open at once; 0 means no cap. A connection is
  // counted from its accept until its socket closes, also after a WebSocket
  // took it over (see OpenConnections). One accepted beyond the cap is
  // closed at once, and the cap being reached is logged.
  std::size_t max_connections = 0;
  // Descriptors held in reserve (opened on /dev/null): when the process has
  // run out of descriptors, one of them is given up so that a client can
  // still be accepted and served; the reserve fills up again once
  // descriptors are free. For a listener that must answer even then (the
  // local API): a few are enough.
  std::size_t reserve_descriptors = 0;
  // Where the server logs a failed accept (once per distinct error, as
  // "http: Accept error: accept unix /x/pellora.sock: accept4: too many open
  // files; retrying") and reaching max_connections. The default logger
  // unless set.
  base::LogFunc logf;
};

// Serves one listener with a router. Requests are read asynchronously on a
// small shared pool of I/O threads; each handler runs on a thread of its own,
// so handlers may block (long polls). A handler's context ends when its client
// disconnects, when Close is called, when Shutdown's limit passes, or when the
// handler returns. A handler may outlive the Server (see Shutdown): whatever
// its route's function uses must stay valid for as long as it runs.
class Server {
 public:
  Server(Listener listener, std::shared_ptr<const Router> router, ServerOptions options = {});
  // Closes, ends the contexts of every handler (also of upgraded
  // connections), and waits for the handlers to return, except for those
  // that Shutdown abandoned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listener's address.
  const std::string& Addr() const;
  // Connections open now: accepted and not yet closed, upgraded ones
  // included.
  std::size_t OpenConnections() const;

  // Accepts and serves connections until Shutdown or Close, then returns the
  // error "http: Server closed" (kind kClosed); returns another error when
  // accepting fails for good. Temporary accept errors (out of descriptors, an
  // aborted connection) are retried after a short pause. Call it once.
  base::Status Serve();

  // Stops accepting, closes idle connections, and waits up to `limit` for the
  // running requests to be answered. When the limit passes, ends the contexts
  // of the remaining handlers, closes their connections and returns "context
  // deadline exceeded" (kind kDeadline); those handlers are abandoned: not
  // awaited by the destructor either, they run on until they return, and
  // hold what of the server they use. Upgraded connections are neither
  // waited for nor closed.
  base::Status Shutdown(base::Duration limit);
  // Stops accepting, ends every handler's context and closes every connection
  // at once (upgraded ones excepted). Does not wait for handlers.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pellora::net
