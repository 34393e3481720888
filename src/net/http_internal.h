// Private to src/net: URL escaping as Go's net/url does it, and access to the
// parts of a ResponseWriter that the server and the WebSocket upgrade share.
// Pure functions: thread-safe.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/server.h"

namespace pellora::net::internal {

// Go's url.PathUnescape: "%XX" escapes decoded, "+" kept; nullopt on a
// malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Go's url.QueryUnescape: as PathUnescape, and "+" is a space.
std::optional<std::string> QueryUnescape(std::string_view s);
// Go's url.PathEscape of a whole path (URL.EscapedPath): "/" and the
// characters "$&+,:;=@" stay, "?" and the rest outside [A-Za-z0-9-_.~] are
// escaped.
std::string EscapePath(std::string_view path);
// Go's url.ParseQuery, without its error: pairs in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// ASCII case-insensitive equality, as HTTP compares names and tokens.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Whether a comma-separated field `name` of `h` lists `token` (any case).
bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token);
// Go's http.StatusText: "Not Found" for 404, "" for codes it does not know.
std::string StatusText(int code);
// Whether `s` is a non-empty HTTP token (a valid method or header name).
bool IsToken(std::string_view s);

// "127.0.0.1:8791" or "[::1]:8791" of an IPv4 or IPv6 socket address.
std::string FormatSockaddr(const sockaddr* sa);

struct WriterAccess {
  static void SetHijacker(ResponseWriter& w, std::shared_ptr<Hijacker> h) { w.hijacker_ = std::move(h); }
  static const std::shared_ptr<Hijacker>& GetHijacker(const ResponseWriter& w) { return w.hijacker_; }
  static void MarkHijacked(ResponseWriter& w) { w.hijacked_ = true; }
};

}  // namespace pellora::net::internal
