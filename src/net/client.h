// net::Client: outbound HTTP/1.1 (and HTTP/2 over TLS when asked) with
// certificates verified against the system's store (or the file named by
// SSL_CERT_FILE, as Go has it), over TCP or through one
// unix socket. Each request runs under a base::Context and the client's time
// limit. A Client is immutable once made: Do may be called from many threads
// at once. Header, Request and Response are plain values (not synchronised).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellora::base {
class Context;
}

namespace pellora::net {

class BodyStream;

// Header fields in the order they were added. Names compare without regard
// to ASCII case, as HTTP's do; a name may appear more than once.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field called `name` with one field.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;      // empty for a plain field
  std::string content_type;  // empty: none for a field, "application/octet-stream" for a file
  std::string data;
};

// How many bytes of a response body are kept unless a request says otherwise.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{64} << 20;

struct Request {
  std::string method = "GET";
  // An absolute http or https URL, or a path with any query ("/status?x=1")
  // that is joined to the client's base URL.
  std::string url;
  Header header;
  std::string body;
  // When not empty, the body is a multipart/form-data body of these parts in
  // order, with a random boundary, and the Content-Type header is set to
  // match; `body` must then be empty.
  std::vector<FormPart> form;
  // At most this many bytes of the response body are read; the rest is
  // left unread and the response marked truncated (Go's io.LimitReader).
  std::size_t max_body = kDefaultMaxBody;
};

struct Response {
  int status_code = 0;
  // The status line's code and reason as Go's Response.Status has it:
  // "200 OK", "404 Not Found"; HTTP/2, which has no reason phrase, gets the
  // standard one.
  std::string status;
  Header header;
  std::string body;
  bool truncated = false;  // the body was longer than the request's max_body
};

struct ClientOptions {
  // Joined with a request's path: trailing "/" removed, then the path.
  // Defaults to "http://unix" when `unix_socket` is set.
  std::string base_url;
  // When set, every connection goes to this unix socket whatever the URL's
  // host, and no proxy is used.
  std::string unix_socket;
  // The whole request (connecting, sending, waiting for the answer and
  // reading it); zero means no limit, as in Go.
  base::Duration timeout{0};
  // Ask for HTTP/2 on TLS connections; plain http stays HTTP/1.1.
  bool http2 = false;
};

// `segment` escaped as one URL path segment, as Go's url.PathEscape.
std::string PathEscape(std::string_view segment);

// Whether requests to `host` (a URL's host; an IPv6 address with or without
// its brackets) never go through a proxy, whatever the environment says:
// "localhost" in any letter case, an IPv4 address in 127.0.0.0/8 written as
// four decimal parts, and ::1 (in any of its IPv6 spellings). Nothing else: not 0.0.0.0, ::, nor an IPv4
// address written in IPv6 form.
bool NeverProxied(std::string_view host);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // The client of a local service on a unix socket (base URL "http://unix").
  static Client Unix(std::string socket_path, base::Duration timeout);

  // Sends `request` and reads the answer. A status outside 2xx is still a
  // response; errors are failures to make the exchange, worded as Go's
  // client words them, with the method and URL in front:
  //   Post "http://unix/status": dial unix /x/pellora.sock: connect: no such file or directory
  // Kinds: kUnavailable when nothing accepts the connection (refused,
  // missing socket, unknown host), kTimeout when the client's time limit
  // passes, the context's own kind (kCanceled, kDeadline) when `ctx` ends
  // first, kInvalid for a request that cannot be sent.
  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;

  // Sends `request` and returns once the answer's head has come: its
  // status and header fields are known, and the body is handed on by the
  // stream as it arrives, without a cap (`max_body` is not applied). Errors
  // as Do's. The context bounds the whole stream: ending it ends the body.
  base::Result<std::unique_ptr<BodyStream>> Open(const base::Context& ctx, const Request& request) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
};

// The body of an answer as it arrives (Client::Open). One thread reads it;
// Close may be called from any thread, also while Read blocks, and ends the
// transfer. The stream must outlive every call to Close.
class BodyStream {
 public:
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // The answer's status code, status text and header fields (Response's,
  // with an empty body).
  const Response& Head() const { return head_; }

  // Blocks until some of the body is there and copies up to `n` bytes of it
  // into `buf`; 0 at the end of the body. Fails when the transfer failed or
  // the context ended (Do's errors), or after Close (kind kClosed).
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  void Close();

  struct State;

 private:
  friend class Client;
  BodyStream(std::unique_ptr<State> state, base::Context ctx);
  std::unique_ptr<State> state_;
  base::Context ctx_;
  Response head_;
};

}  // namespace pellora::net
