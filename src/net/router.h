// net::Router: Go 1.22's http.ServeMux. Routes are added with Handle before
// serving; afterwards the router is only read, and serving is thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/server.h"

namespace pellora::net {

struct RouteOptions {
  // The largest request body this route accepts; unset: the server's limit.
  std::optional<std::size_t> body_limit;
  // Runs when the request's header has been read, before its body is (and
  // before a "100 Continue"). When it sets a status, that answer goes out
  // at once, the body is never read, the connection closes, and the handler
  // does not run. It runs on an I/O thread, so it must not block; the
  // request has no body, path values or context yet.
  std::function<void(ResponseWriter&, const ServerRequest&)> before_body;
};

// Patterns are "[METHOD ]/path" as Go writes them:
//   "GET /uploads/{name}"  {name} is one non-empty path segment
//   "/files/{rest...}"     {rest...} is the rest of the path (may be empty)
//   "/static/"             a trailing "/" matches the whole subtree
//   "/{$}"                 only the path "/" itself
// A pattern without a method matches every method; GET also matches HEAD.
// The most specific matching pattern wins. Paths are matched segment by
// segment, each segment unescaped after splitting on the raw "/".
//
// Requests no pattern matches: a path that a pattern of another method
// matches is answered 405 "Method Not Allowed" with an Allow header listing
// those methods; others are answered 404 "404 page not found". A path that is
// not clean ("/a/../b", "//b") is redirected (301) to its clean form, and
// "/tree" to "/tree/" when only the subtree is registered, as Go does.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route. Errors (kind kInvalid) for a malformed pattern and for one
  // that conflicts with a registered pattern (both match some request and
  // neither is more specific), as Go's panics word them.
  base::Status Handle(std::string_view pattern, Handler handler, RouteOptions options = {});

  // Dispatches `r` by its method and raw path: sets its path values and runs
  // the matching handler, or answers 404, 405 or 301 as above.
  void ServeHTTP(ResponseWriter& w, ServerRequest& r) const;

  // What the router chose for a request: the handler to run (the route's, or
  // one that answers 404, 405 or 301), the route's body limit and early
  // answer, and the values of its wildcards.
  struct Match {
    Handler handler;
    std::optional<std::size_t> body_limit;
    std::function<void(ResponseWriter&, const ServerRequest&)> before_body;
    std::vector<std::pair<std::string, std::string>> path_values;
    std::string pattern;  // the matched pattern as written; "" when none
  };
  Match Find(std::string_view method, std::string_view raw_path) const;

  struct Route;

 private:
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace pellora::net
