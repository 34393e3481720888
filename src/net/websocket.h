// net::WebSocket: one RFC 6455 connection, accepted from an HTTP handler or
// dialled, with a blocking interface over an asynchronous connection: one
// thread may read while another writes. Thread-safe (concurrent readers, or
// concurrent writers, take turns).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/client.h"  // net::Header

namespace pellora::net {

class ResponseWriter;
class ServerRequest;

enum class MessageKind { kText, kBinary };

struct Message {
  MessageKind kind = MessageKind::kText;
  std::string data;
};

// Close codes of RFC 6455.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseNoStatus = 1005;  // a close frame without a code
inline constexpr int kCloseMessageTooBig = 1009;

struct WebSocketOptions {
  // The largest message Read accepts; a longer one closes the connection
  // with status 1009 and fails the read. Zero: no limit.
  std::size_t read_limit = 32768;
};

class WebSocket {
 public:
  struct State;
  // Made by AcceptWebSocket and DialWebSocket.
  explicit WebSocket(std::shared_ptr<State> state);
  // Closes at once (CloseNow) if still open.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole message, text or binary. Pings are answered while a read
  // waits. Errors when the peer closes (kind kClosed, with its status code in
  // the text; a close with a code RFC 6455 does not allow is answered 1002),
  // on a message over the limit, or on a broken connection; when `ctx` ends
  // first the connection is closed and ctx's error returned. A deadline for
  // the first message (or any one) is a context with a time-out:
  //   ws->Read(ctx.WithTimeout(base::seconds(10)))
  // closes the connection when nothing whole arrived in time.
  base::Result<Message> Read(const base::Context& ctx);

  // Writes `data` as one message of `kind`, within the time limit `limit`
  // (none when zero). When the limit passes first the connection is closed
  // and the error has kind kDeadline; when `ctx` ends first, the connection
  // is closed and ctx's error returned.
  base::Status Write(const base::Context& ctx, std::string_view data, MessageKind kind,
                     base::Duration limit);

  // Sends a ping and waits for its pong, all within `limit` (none when
  // zero). The pong is taken by a Read, so another thread must be reading
  // meanwhile. When the limit passes first the connection is closed and the
  // error has kind kDeadline; when `ctx` ends first, the connection is
  // closed and ctx's error returned.
  base::Status Ping(const base::Context& ctx, base::Duration limit);

  // The close handshake: sends a close frame with `code` and `reason`, waits
  // (at most 5 s) for the peer's, then closes the connection.
  base::Status Close(int code, std::string_view reason);
  // Closes the connection at once, without a close handshake. Never blocks;
  // pending reads and writes fail.
  void CloseNow();

  // Changes the largest message Read accepts, for the frames that arrive
  // from now on (also under a read already waiting). A server may read under
  // a small limit until it trusts the peer and then lift it:
  //   AcceptWebSocket(r, w, {.read_limit = 64 << 10});  // not yet paired
  //   ... ws->SetReadLimit(kFullLimit);                  // paired now
  // A longer message closes the connection with status 1009 and fails the
  // read. Thread-safe.
  void SetReadLimit(std::size_t limit);
  std::size_t ReadLimit() const;

  // The user id of the process at the other end of a unix-socket
  // connection (SO_PEERCRED); none on TCP or when it cannot be read.
  std::optional<unsigned> PeerUid() const;

 private:
  std::shared_ptr<State> state_;
};

// Upgrades the request of a handler to a WebSocket (no subprotocol, no
// compression), as Go's coder/websocket Accept does. A request that is not a
// valid upgrade is answered (426, 405 or 400) and fails; so is one whose Origin
// header names a host other than the request's Host (403; an absent Origin is
// allowed; hosts compare with their ports, ignoring case). On success the
// connection leaves the HTTP server: the handler owns it and the server's
// Shutdown does not wait for it.
base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(const ServerRequest& request, ResponseWriter& w,
                                                         const WebSocketOptions& options = {});

// The host (with its port) of an Origin header's URL: "http://Host:8791"
// gives "Host:8791"; "" when it names none. The handshake compares it with
// the request's Host, ignoring case.
std::string OriginHost(std::string_view origin);

struct DialOptions {
  // When set, the connection goes to this unix socket; the URL then gives
  // only the Host header and the request path.
  std::string unix_socket;
  Header header;  // extra header fields of the handshake request
  WebSocketOptions websocket;
};

// Connects to "ws://host:port/path?query" or "wss://..." and performs the
// handshake under `ctx`. Over wss:// the peer's certificate must lead to a
// trusted root (SSL_CERT_FILE's when set, else the system's) and name the
// URL's host. Errors read "websocket dial URL: ..." ("connect: connection
// refused", "expected handshake response status code 101 but got 403",
// "tls: failed to verify certificate: self-signed certificate").
base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, std::string_view url,
                                                       const DialOptions& options = {});

}  // namespace pellora::net
