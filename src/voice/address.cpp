/*
 * Takes a URL apart and decides from its scheme and host whether a request may carry an API key.
 * setKey asks MayCarryKey, which works on what parseURL returns, so a URL that does not parse gets
 * no key. The functions share no state.
 */
#include "voice/address.h"

#include <algorithm>

#include "base/strings.h"
#include "net/client.h"

namespace pellora::voice {

std::optional<urlParts> parseURL(std::string_view raw) {
  // The cast keeps bytes from 0x80 up from comparing as negative, so UTF-8 text passes while
  // control characters are refused.
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  // Cut before the authority is read, so a '/' or '@' in the query or fragment is not taken for
  // part of it.
  raw = raw.substr(0, raw.find('#'));
  raw = raw.substr(0, raw.find('?'));
  urlParts u;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = base::ToLower(raw.substr(0, i));
      raw.remove_prefix(i + 1);
    }
    break;
  }
  if (u.scheme.empty() && base::Contains(raw.substr(0, raw.find('/')), ":")) return std::nullopt;
  if (!base::HasPrefix(raw, "//")) {
    u.path = std::string(raw);
    return u;
  }
  raw.remove_prefix(2);
  const std::size_t slash = raw.find('/');
  std::string_view authority = raw.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(raw.substr(slash));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  u.authority = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  if (base::HasPrefix(host, "[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    // "[::1]:9" gives close 4, host "::1" and port ":9"; the colon comes off below.
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) port.remove_prefix(1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

bool MayCarryKey(std::string_view url) {
  const auto u = parseURL(url);
  if (!u || u->host.empty()) return false;
  if (u->scheme == "https") return true;
  // A backslash or a blank could make the client read another host than
  // the one checked here.
  if (u->scheme != "http" || url.find_first_of("\\ ") != std::string_view::npos) return false;
  // Only to hosts the HTTP client never sends through a proxy: a proxy
  // would see the key in the clear.
  return net::NeverProxied(u->host);
}

// Looks at request.url, so the URL must be set before the call. A refused key raises no error: the
// request simply lacks the header.
void setKey(net::Request& request, const std::string& name, const std::string& value) {
  if (MayCarryKey(request.url)) request.header.Set(name, value);
}

}  // namespace pellora::voice
