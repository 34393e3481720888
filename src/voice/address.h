// The addresses of the speech services: URLs split into their parts, and
// whether a request to one may carry an API key. A key goes only over https,
// or in the clear to this machine itself (where the base-URL settings point
// at local stand-ins); never over plain http across a network. Pure
// functions: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"

namespace pellora::voice {

// The parts of a URL, split as Go's net/url splits them.
struct urlParts {
  std::string scheme;     // lower case
  std::string authority;  // host and port as written, after any user info
  std::string host;       // without brackets and port
  std::string port;
  std::string path;
};
// The parts of `raw`, or nullopt when it does not parse.
std::optional<urlParts> parseURL(std::string_view raw);

// Whether a key may be sent to `url`: https to any host, or plain http to
// the hosts the HTTP client never sends through a proxy (net::NeverProxied:
// localhost, 127.0.0.0/8, ::1; not 0.0.0.0, :: or ::ffff:127.0.0.1).
bool MayCarryKey(std::string_view url);
// Sets the header `name` to `value` on `request` when its URL may carry a
// key (MayCarryKey); leaves the request without it otherwise. The client
// never follows a redirect, so the key reaches no other address.
void setKey(net::Request& request, const std::string& name, const std::string& value);

}  // namespace pellora::voice
