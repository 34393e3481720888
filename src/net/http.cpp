// The request and response types of the server, and Go's URL escaping.

#include <cstdint>

#include "base/format.h"
#include "net/http_internal.h"
#include "net/server.h"

namespace pellora::net {

namespace internal {
namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for all other characters, so Unescape can
// test both digits by their sign before it joins them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The shared worker of PathUnescape and QueryUnescape; `query` decides only whether "+" becomes a
// space. It decodes in a single pass, so "%2541" gives "%41" and not "A". The decoded bytes are
// not checked: the result can hold a NUL, a "/" or invalid UTF-8.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there. For the text "%4", i is 0 and i + 2 equals the size 2, so the
      // whole string is refused instead of being read past its end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 << 4 | 15 = 47, the byte "/".
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Plain ASCII ranges, independent of the locale. Bytes from 0x80 up never count, so EscapePath
// escapes them and IsToken refuses them.
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Works byte by byte, so the two bytes of a UTF-8 "é" become "%C3%A9". "%" is not among the kept
// characters: pass a decoded path, because an escaped "%20" would come out as "%2520".
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // The cast keeps c >> 4 between 0 and 15; a negative char would index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    bool keep = IsAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A pair that cannot be decoded is dropped and the others stay: "a=1&b=%zz&c" gives ("a", "1") and
// ("c", ""). Repeated keys are all kept, in their order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested before decoding, so a raw ";" drops the pair while an escaped "%3B" passes as data.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Only the first "=" separates, so "a=b=c" is the key "a" with the value "b=c". Without "=",
    // eq is npos and the whole pair is the key.
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding comes after the splitting, so an escaped "%26" or "%3D" ends up in the key or value
    // and does not separate anything.
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// Folds only A to Z; all other bytes, including those of UTF-8 text, must be identical.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Goes through each value of the field and each comma-separated item in it. The item is compared
// whole after its blanks are trimmed: "keep-alive, Upgrade" lists "upgrade", but "upgrades" would
// not.
bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const std::string& value : h.Values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (EqualFoldAscii(item, token)) return true;
    }
  }
  return false;
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Case is left alone, so "get" is as good a token as "GET". Blanks, control bytes and separators
// such as ":" or "/" make it false.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace internal

// Gives "" both for an unknown name and for one whose value is empty; a caller cannot tell them
// apart.
std::string ServerRequest::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

// Overwrites the value of a known name instead of adding a second entry, since PathValue stops at
// the first match and would not see a later one.
void ServerRequest::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

// Parses raw_query again on each call and takes the first match: for "a=1&a=2" the key "a" gives
// "1". A missing key and an empty value both give "".
std::string ServerRequest::Query(std::string_view key) const {
  for (auto& [k, v] : internal::ParseQuery(raw_query)) {
    if (k == key) return v;
  }
  return "";
}

// Checks the method and the raw target before it fills the request, so a failure returns an error
// and no half-built request.
base::Result<ServerRequest> NewRequest(std::string_view method, std::string_view target, std::string body) {
  if (method.empty() || !internal::IsToken(method)) {
    return base::Fail("net/http: invalid method " + base::Quote(method), base::ErrorKind::kInvalid);
  }
  if (target.empty() || target[0] != '/') {
    return base::Fail("parse " + base::Quote(target) + ": not a path", base::ErrorKind::kInvalid);
  }
  // Looks at the raw target, so a literal space or newline is refused while its escaped form
  // passes and is decoded into path. The unsigned cast lets bytes from 0x80 up through.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return base::Fail("parse " + base::Quote(target) + ": invalid control character in URL", base::ErrorKind::kInvalid);
    }
  }
  ServerRequest r;
  r.method = std::string(method);
  r.request_uri = std::string(target);
  r.host = "link";
  // The first "?" ends the path: "/a?b=1?c" has the path "/a" and the query "b=1?c".
  std::size_t q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  r.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  // Only the path is decoded here; raw_query stays escaped until Query parses it. raw_path still
  // tells "%2F" from "/", which path no longer does.
  auto path = internal::PathUnescape(r.raw_path);
  if (!path) return base::Fail("parse " + base::Quote(target) + ": invalid URL escape", base::ErrorKind::kInvalid);
  r.path = std::move(*path);
  r.body = std::move(body);
  return r;
}

ResponseWriter::ResponseWriter() = default;
ResponseWriter::~ResponseWriter() = default;
ResponseWriter::ResponseWriter(ResponseWriter&&) noexcept = default;
ResponseWriter& ResponseWriter::operator=(ResponseWriter&&) noexcept = default;

// The first accepted status stays; later calls do nothing. 0 in status_ means none was chosen yet,
// and codes below 200 or above 999 are ignored.
void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0 || status < 200 || status > 999) return;
  status_ = status;
}

// The first write fixes the status at 200 when none was chosen, even if `data` is empty, so
// WriteHeader has to come before it. The data is appended to body_.
void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

// Expects text that is already JSON and does not check it. The status becomes 200 unless the
// caller chose one before.
void WriteJSON(ResponseWriter& w, std::string_view encoded_json) {
  w.Headers().Set("Content-Type", "application/json");
  w.Write(encoded_json);
  w.Write("\n");
}

// A Content-Length set for another body would not fit the message, so it is removed. If a status
// was already chosen, `code` has no effect and the message is appended to what was written.
void HttpError(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.Headers();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(message);
  w.Write("\n");
}

}  // namespace pellora::net
