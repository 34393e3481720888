// client::Client: the one client of the daemon's local API, HTTP/1.1 with
// JSON bodies over the unix socket in the state directory. It is on the
// start path of every short-lived role (a hook runs on every tool call), so
// it uses plain POSIX sockets and nothing else: no libcurl, no Asio, and
// this header pulls in no JSON. A Client is immutable once made: Do may be
// called from several threads at once.
//
// JSON bodies and answers go through client/json.h (in .cpp files only).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pellora::base {
class Context;
}

namespace pellora::client {

// The answer of a status outside 200 to 299: the code and the status line's
// code and reason ("404 Not Found"). Its text is "daemon returned " and
// Status; the daemon's own message in the body is kept apart in Body.
struct StatusError {
  int Code = 0;
  std::string Status;
  std::string Body;  // the answer's body, for callers that show the daemon's words
  std::string Error() const { return "daemon returned " + Status; }
};

// A failed call: the error to report, and the status error when the daemon
// answered (so callers can tell a refusal from a daemon that is not there).
struct Failure {
  base::Error error;
  std::optional<StatusError> status;

  explicit Failure(base::Error e) : error(std::move(e)) {}
  explicit Failure(StatusError s) : error(s.Error(), base::ErrorKind::kUnavailable), status(std::move(s)) {}
  const std::string& Message() const { return error.Message(); }
  // True when the call ended because a time limit passed (the caller's
  // deadline or the client's own limit).
  bool TimedOut() const { return error.Is(base::ErrorKind::kDeadline) || error.Is(base::ErrorKind::kTimeout); }
};

template <class T>
using Result = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

// One raw answer of the daemon.
struct Answer {
  int code = 0;
  std::string status;  // "200 OK"
  std::string body;
};

class Client {
 public:
  // `timeout` bounds the connection and each whole request alike. Never
  // fails: a missing socket shows only when a request is made.
  static Client New(std::string socket_path, base::Duration timeout);

  // One request: `method` and `route` (path and query, "/status"), the
  // header Content-Type (application/json unless given), and `body` as it
  // stands (empty: no body). The answer comes back whatever its status; a
  // transport failure (no socket, refused, a time limit, the context ended)
  // is the error.
  std::expected<Answer, base::Error> Exchange(const base::Context& ctx, std::string_view method,
                                              std::string_view route, std::string_view body,
                                              std::string_view content_type = "application/json") const;

  // Exchange, with a status outside 2xx turned into a StatusError; `out`,
  // when given, receives the body of a successful answer.
  Status Do(const base::Context& ctx, std::string_view method, std::string_view route, std::string_view body,
            std::string* out) const;

  const std::string& SocketPath() const { return socket_path_; }
  base::Duration Timeout() const { return timeout_; }

 private:
  Client(std::string socket_path, base::Duration timeout) : socket_path_(std::move(socket_path)), timeout_(timeout) {}
  std::string socket_path_;
  base::Duration timeout_;
};

// The reason phrase of an HTTP status code, "" for an unknown one.
std::string_view StatusText(int code);

}  // namespace pellora::client
