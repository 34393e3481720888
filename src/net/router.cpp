// Go 1.22's ServeMux: pattern parsing, precedence ("more specific") and
// conflicts, and dispatch with 404, 405 and the clean-path redirects.

#include "net/router.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/path.h"
#include "net/http_internal.h"

namespace pellora::net {
namespace {

// Go's segment: a literal (s), a single wildcard (wild, name in s), or a
// multi wildcard (wild and multi; an empty name for a trailing "/"). {$} is
// the literal "/" with `dollar` set: it matches only a trailing slash.
struct Segment {
  // For a literal this is the unescaped text, because MatchPath unescapes each path segment before
  // it compares.
  std::string s;
  bool wild = false;
  bool multi = false;
  bool dollar = false;
};

}  // namespace

// One registered pattern in parsed form. An empty method stands for every method, and text keeps
// the pattern as it was given, for error messages and Match::pattern.
struct Router::Route {
  std::string text;
  std::string method;
  std::vector<Segment> segments;
  Handler handler;
  RouteOptions options;

  // True for "/files/" and "/files/{p...}", false for "/files/{$}". Looking at the last segment is
  // enough, since ParsePattern refuses a multi wildcard anywhere else.
  bool EndsInMulti() const { return !segments.empty() && segments.back().multi; }
};

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// How the set of requests matched by a first pattern relates to that of a second. kOverlaps means
// they share some requests while each also matches some that the other does not.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

// The relation with its two sides swapped; the other three are symmetric.
Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Joins the relations of two parts of a pattern, such as successive segments, into one for both.
// For "/a/{x}" against "/{y}/b" the first segment is more specific and the second more general,
// giving kOverlaps: both match "/a/b" and neither contains the other.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      // Here r2 equals r1, or is kOverlaps or kDisjoint, and each of these decides the result
      // alone.
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareMethods(const Router::Route& p1, const Router::Route& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  // GET counts as more general than HEAD because MatchRoute falls back to GET routes for HEAD
  // requests. The two may therefore be registered on one path, and HEAD wins for its own requests.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& s1, const Segment& s2) {
  if (s1.multi && s2.multi) return Rel::kEquivalent;
  if (s1.multi) return Rel::kMoreGeneral;
  if (s2.multi) return Rel::kMoreSpecific;
  if (s1.wild && s2.wild) return Rel::kEquivalent;
  // A plain wildcard needs a non-empty segment, while {$} takes only the bare trailing slash, so
  // no path fits both. A multi wildcard, handled above, does cover {$}.
  if (s1.wild) return s2.s == "/" && !s2.wild ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (s2.wild) return s1.s == "/" && !s1.wild ? Rel::kDisjoint : Rel::kMoreSpecific;
  return s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Router::Route& p1, const Router::Route& p2) {
  const auto& a = p1.segments;
  const auto& b = p2.segments;
  // Without a multi wildcard each segment takes exactly one path segment, so patterns of different
  // lengths never match the same path.
  if (a.size() != b.size() && !p1.EndsInMulti() && !p2.EndsInMulti()) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  std::size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    rel = Combine(rel, CompareSegments(a[i], b[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (i == a.size() && i == b.size()) return rel;
  // One is longer: the shorter ends in a multi wildcard, which the longer's
  // remaining segments refine.
  if (a.size() < b.size() && p1.EndsInMulti()) return Combine(rel, Rel::kMoreGeneral);
  // For "/a/b/c" against "/a/" the loop compares "b" with the multi wildcard and gets
  // kMoreSpecific; the leftover "c" only narrows the first pattern further. When the shorter
  // pattern has no multi wildcard, as "/a" against "/a/", they are disjoint.
  if (b.size() < a.size() && p2.EndsInMulti()) return Combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

// Method and path are weighed together: "/a/b" against "GET /a/{x}" is more general by method but
// more specific by path, which makes kOverlaps, a conflict.
Rel Compare(const Router::Route& p1, const Router::Route& p2) {
  Rel rel = CompareMethods(p1, p2);
  if (rel == Rel::kDisjoint) return rel;
  return Combine(rel, ComparePaths(p1, p2));
}

bool IsWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Unsigned, so that bytes of multi-byte UTF-8 characters compare as 0x80 or above and pass as
    // letters even where char is signed.
    auto c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Go's cleanPath of ServeMux: rooted, cleaned, with a trailing slash kept.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = base::Clean(rooted);
  // Puts back the trailing slash, which tells a subtree from a single path in matching. The root
  // is left out, or it would become "//".
  if (rooted.back() == '/' && np != "/") np += "/";
  return np;
}

// Text with a malformed escape is kept as it stands, so matching has no error path.
std::string UnescapeOrKeep(std::string_view s) {
  auto u = internal::PathUnescape(s);
  return u ? std::move(*u) : std::string(s);
}

// Matches the (clean, escaped) `path` against one pattern's segments.
bool MatchPath(const Router::Route& r, std::string_view path, Values* values) {
  // rest is empty or starts with "/" at the top of each round, and each segment takes one "/text"
  // off it. A failed match may leave some entries in values, so callers pass a list they can
  // discard.
  std::string_view rest = path;
  for (const Segment& seg : r.segments) {
    if (seg.multi) {
      // A multi wildcard needs at least the slash: "/files/" matches "/files/" but not "/files".
      if (rest.empty()) return false;
      if (values && !seg.s.empty()) values->emplace_back(seg.s, UnescapeOrKeep(rest.substr(1)));
      return true;
    }
    if (rest.empty()) return false;
    if (rest == "/") {  // a trailing slash: only {$} takes it
      if (!seg.dollar) return false;
      rest = {};
      continue;
    }
    // Text follows the slash, so this is not the end of the path that {$} asks for.
    if (seg.dollar) return false;
    rest.remove_prefix(1);
    std::size_t slash = rest.find('/');
    // Cut at the slash first and unescape after, so an escaped slash stays inside its segment:
    // "/a%2Fb" gives one value, "a/b".
    std::string text = UnescapeOrKeep(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (seg.wild) {
      if (values) values->emplace_back(seg.s, std::move(text));
    } else if (seg.s != text) {
      return false;
    }
  }
  // Path left over means it goes deeper than the pattern: "/a" does not match "/a/b".
  return rest.empty();
}

// Go's exactMatch: the pattern matches the path itself, not a path below it.
bool ExactMatch(const Router::Route* r, std::string_view path) {
  if (r == nullptr) return false;
  if (!r->EndsInMulti()) return true;
  if (!path.empty() && path.back() != '/') return false;
  // Compares depth by counting slashes. "/tree/" has two segments, "tree" and the multi wildcard,
  // so the path "/tree/" with two slashes is exact and "/tree/x/" with three is not.
  return r->segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Parses "[METHOD ]/path" and stops at the first error. The fail lambda captures off by reference,
// so a message reports the offset current at that moment.
base::Result<Router::Route> ParsePattern(std::string_view s) {
  if (s.empty()) return base::Fail("empty pattern", base::ErrorKind::kInvalid);
  std::size_t off = 0;
  auto fail = [&](std::string why) {
    return base::Fail(fmt::format("at offset {}: {}", off, why), base::ErrorKind::kInvalid);
  };
  Router::Route p;
  p.text = std::string(s);
  std::string_view rest = s;
  std::size_t blank = s.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    p.method = std::string(s.substr(0, blank));
    rest = s.substr(blank + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!internal::IsToken(p.method)) return fail("invalid method " + base::Quote(p.method));
    off = p.method.size() + 1;
  }
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  if (slash != 0) {
    std::string_view host = rest.substr(0, slash);
    if (std::size_t brace = host.find('{'); brace != std::string_view::npos) {
      off += brace;
      return fail("host contains '{' (missing initial '/'?)");
    }
    return fail("patterns with a host are not supported");
  }
  // Find cleans the request path before it matches, so a pattern such as "GET /a//b" would never
  // see a path equal to it.
  if (!p.method.empty() && p.method != "CONNECT" && rest != CleanPath(rest)) {
    return fail("non-CONNECT pattern with unclean path can never match");
  }

  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    // rest is a suffix of s, so the difference in length is its offset. In "GET /a/{x" the second
    // segment leaves 2 of 9 characters, and the missing brace is reported at offset 7.
    off = s.size() - rest.size();
    if (rest.empty()) {
      p.segments.push_back(Segment{.wild = true, .multi = true});  // trailing slash
      break;
    }
    std::size_t end = rest.find('/');
    std::string_view seg = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back(Segment{.s = UnescapeOrKeep(seg)});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    // The segment starts with '{' and ends with '}', so it has at least two characters and the
    // subtraction cannot wrap.
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      p.segments.push_back(Segment{.s = "/", .dollar = true});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return fail("{...} wildcard not at end");
    if (name.empty()) return fail("empty wildcard");
    if (!IsWildcardName(name)) return fail("bad wildcard name " + base::Quote(name));
    // Names must differ within a pattern because ServeHTTP hands the values to the request by
    // name.
    if (!seen.emplace(name).second) return fail("duplicate wildcard name " + base::Quote(name));
    p.segments.push_back(Segment{.s = std::string(name), .wild = true, .multi = multi});
  }
  return p;
}

// Redirect puts a URL that includes the request's query inside a double-quoted attribute, where a
// raw quote would end the attribute and a raw "<" could start a tag.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Go's http.Redirect with 301 to `path` and the request's query.
Handler Redirect(std::string path) {
  return [path = std::move(path)](ResponseWriter& w, ServerRequest& r) {
    std::string url = path;
    if (!r.raw_query.empty()) url += "?" + r.raw_query;
    // Must be read before the type is set below, or the body test at the end would always find a
    // type and write nothing. HEAD gets the type but no body.
    bool had_type = w.Headers().Has("Content-Type");
    w.Headers().Set("Location", url);
    if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
      w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    }
    w.WriteHeader(301);
    if (!had_type && r.method == "GET") w.Write("<a href=\"" + HtmlEscape(url) + "\">Moved Permanently</a>.\n\n");
  };
}

}  // namespace

// Defined here, where Route is complete, since destroying the routes behind their unique_ptrs
// needs the full type.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Adds a route only after the pattern, the handler and the check against all earlier routes pass;
// a failure leaves routes_ as it was.
base::Status Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  auto parsed = ParsePattern(pattern);
  if (!parsed) {
    return base::Fail(fmt::format("parsing {}: {}", base::Quote(pattern), parsed.error().Message()),
                      base::ErrorKind::kInvalid);
  }
  if (!handler) return base::Fail("http: nil handler", base::ErrorKind::kInvalid);
  // "/a/b" beside "/a/{x}" is accepted, as one is more specific. "/{id}" beside "/{name}" is
  // refused as equivalent: wildcard names play no part in the comparison.
  for (const auto& other : routes_) {
    Rel rel = Compare(*parsed, *other);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      std::string why = rel == Rel::kEquivalent
                            ? fmt::format("{} matches the same requests as {}", parsed->text, other->text)
                            : fmt::format("{} and {} both match some requests, but neither is more specific",
                                          parsed->text, other->text);
      return base::Fail(fmt::format("pattern {} conflicts with pattern {}: {}", base::Quote(parsed->text),
                                    base::Quote(other->text), why),
                        base::ErrorKind::kInvalid);
    }
  }
  parsed->handler = std::move(handler);
  parsed->options = options;
  routes_.push_back(std::make_unique<Route>(std::move(*parsed)));
  return {};
}

namespace {

// The most specific route of `method` ("" for those without one) matching
// `path`. Registration rules out conflicts, so the routes that match one path
// are ordered by specificity and the scan finds the most specific.
const Router::Route* BestOf(const std::vector<std::unique_ptr<Router::Route>>& routes, std::string_view method,
                            std::string_view path, Values* values) {
  const Router::Route* best = nullptr;
  // Kept aside until the scan ends, so the caller's list is written only on a match and holds the
  // winner's values alone.
  Values best_values;
  for (const auto& r : routes) {
    if (r->method != method) continue;
    Values v;
    if (!MatchPath(*r, path, &v)) continue;
    // Comparing paths is enough here, since the candidates share one method.
    if (best == nullptr || ComparePaths(*r, *best) == Rel::kMoreSpecific) {
      best = r.get();
      best_values = std::move(v);
    }
  }
  if (best && values) *values = std::move(best_values);
  return best;
}

// Go's matchMethodAndPath: the request's method first, then GET for HEAD,
// then the routes without a method.
const Router::Route* MatchRoute(const std::vector<std::unique_ptr<Router::Route>>& routes, std::string_view method,
                                std::string_view path, Values* values) {
  // Trying the method before the path's specificity is sound because Handle refuses pairs where
  // the two disagree, such as "GET /a/" beside "/a/b".
  if (!method.empty()) {
    if (const auto* r = BestOf(routes, method, path, values)) return r;
    if (method == "HEAD") {
      if (const auto* r = BestOf(routes, "GET", path, values)) return r;
    }
  }
  return BestOf(routes, "", path, values);
}

}  // namespace

// Takes the escaped path and tries in order the subtree redirect, the clean-path redirect, the
// matched route, 405 and 404. Each outcome comes back as a handler, so the caller runs them alike.
Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  std::string path = CleanPath(raw_path);
  Values values;
  const Route* route = MatchRoute(routes_, method, path, &values);

  // "/tree" when only "/tree/" is registered: redirect to the subtree.
  if (!ExactMatch(route, path) && !path.ends_with('/')) {
    // This also applies when a wider route matched: with "/" and "/tree/" registered, "/tree"
    // matches "/" but not exactly, so it is redirected. A route "/{x}" matches it exactly and
    // prevents the redirect.
    std::string with_slash = path + "/";
    if (ExactMatch(MatchRoute(routes_, method, with_slash, nullptr), with_slash)) {
      return Match{.handler = Redirect(internal::EscapePath(CleanPath(UnescapeOrKeep(raw_path)) + "/"))};
    }
  }
  // An unclean path such as "/a//b" is redirected to "/a/b" even if no route matches it.
  if (path != raw_path) return Match{.handler = Redirect(path), .pattern = route ? route->text : ""};
  if (route) {
    return Match{.handler = route->handler,
                 .body_limit = route->options.body_limit,
                 .before_body = route->options.before_body,
                 .path_values = std::move(values),
                 .pattern = route->text};
  }

  // Gathers the methods that would have matched this path, with or without a trailing slash. The
  // set drops duplicates and sorts the Allow header: a POST to a path with PUT and GET routes gets
  // "GET, HEAD, PUT".
  std::set<std::string> methods;
  for (const auto& r : routes_) {
    if (r->method.empty()) continue;
    if (MatchPath(*r, path, nullptr) || (!path.ends_with('/') && MatchPath(*r, path + "/", nullptr))) {
      methods.insert(r->method);
    }
  }
  if (methods.contains("GET")) methods.insert("HEAD");
  if (!methods.empty()) {
    std::string allow;
    for (const std::string& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    return Match{.handler = [allow](ResponseWriter& w, ServerRequest&) {
      w.Headers().Set("Allow", allow);
      HttpError(w, "Method Not Allowed", 405);
    }};
  }
  return Match{.handler = [](ResponseWriter& w, ServerRequest&) { HttpError(w, "404 page not found", 404); }};
}

void Router::ServeHTTP(ResponseWriter& w, ServerRequest& r) const {
  // The escaped form is preferred because it still tells "%2F" from "/"; a decoded path is escaped
  // again, as Find expects.
  Match m = Find(r.method, r.raw_path.empty() ? internal::EscapePath(r.path) : r.raw_path);
  // The values must be set before the handler runs, since it receives only the writer and the
  // request.
  for (auto& [name, value] : m.path_values) r.SetPathValue(std::move(name), std::move(value));
  if (m.handler) m.handler(w, r);
}

}  // namespace pellora::net
