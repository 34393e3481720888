/*
 * Checks how requests are routed and answered without opening a socket. Most router tests register
 * patterns whose handlers echo a name and path values, push a request through Serve, and compare
 * the status, headers and body left in the ResponseWriter. Others look at Router::Find directly,
 * or at the error Handle returns for a pattern it refuses. The last tests leave the router out and
 * check query parsing and the JSON and error helpers on plain request and response objects. Each
 * test builds its own objects, so no state passes between tests.
 */
#include "net/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::net {
namespace {

using testing::HasSubstr;

// Dispatches a request through the router, as the server would.
ResponseWriter Serve(const Router& router, std::string method, std::string target) {
  ServerRequest r;
  r.method = std::move(method);
  r.request_uri = target;
  std::size_t q = target.find('?');
  // Without a "?", q is npos and substr(0, npos) takes the whole target. "/static?v=2" gives
  // raw_path "/static" and raw_query "v=2". Both stay escaped, because the router must split on
  // the raw "/" before it unescapes.
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  ResponseWriter w;
  router.ServeHTTP(w, r);
  return w;
}

// A handler that answers with its own name and the request's path values.
Handler Named(std::string name, std::vector<std::string> wildcards = {}) {
  // Name and wildcards are captured by copy, since the router keeps the handler long after the
  // arguments of Named are gone. With wildcards a and b, a request for "/s/1/x/2" writes "two a=1
  // b=2".
  return [name, wildcards](ResponseWriter& w, ServerRequest& r) {
    std::string body = name;
    for (const auto& wc : wildcards) body += " " + wc + "=" + r.PathValue(wc);
    w.Write(body);
  };
}

TEST(RouterTest, UnknownPathIsNotFoundAsGoWritesIt) {
  Router router;
  // ASSERT rather than EXPECT: if a route were missing, the checks below would fail for the wrong
  // reason.
  ASSERT_TRUE(router.Handle("GET /health", Named("health")));
  ResponseWriter w = Serve(router, "GET", "/nowhere");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
}

TEST(RouterTest, KnownPathWithOtherMethodIs405WithAllow) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /health", Named("health")));
  ASSERT_TRUE(router.Handle("PUT /thing", Named("put")));
  ASSERT_TRUE(router.Handle("DELETE /thing", Named("delete")));
  ASSERT_TRUE(router.Handle("POST /uploads/{name}", Named("upload")));
  struct Case {
    std::string method, path, allow;
  };
  // A GET pattern puts HEAD in the Allow list too, since it answers both. "DELETE, PUT" comes out
  // in that order although PUT was registered first, so the list does not follow registration
  // order.
  for (const Case& c : std::vector<Case>{
           {"POST", "/health", "GET, HEAD"},
           {"GET", "/thing", "DELETE, PUT"},
           {"GET", "/uploads/a.png", "POST"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    ResponseWriter w = Serve(router, c.method, c.path);
    EXPECT_EQ(w.Status(), 405);
    EXPECT_EQ(w.Headers().Get("Allow"), c.allow);
    EXPECT_EQ(w.Body(), "Method Not Allowed\n");
  }
}

TEST(RouterTest, GetAnswersHeadUnlessHeadHasItsOwnRoute) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /status", Named("get status")));
  ASSERT_TRUE(router.Handle("GET /card", Named("get card")));
  ASSERT_TRUE(router.Handle("HEAD /card", Named("head card")));
  // The handler's body is still in the ResponseWriter for a HEAD request, which lets the test see
  // which route ran. SerializeResponse in the server is what leaves it off the wire.
  EXPECT_EQ(Serve(router, "HEAD", "/status").Body(), "get status");
  EXPECT_EQ(Serve(router, "HEAD", "/card").Body(), "head card");
  EXPECT_EQ(Serve(router, "GET", "/card").Body(), "get card");
}

TEST(RouterTest, WildcardsMatchUnescapedSegments) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /uploads/{name}", Named("upload", {"name"})));
  ASSERT_TRUE(router.Handle("/files/{rest...}", Named("files", {"rest"})));
  ASSERT_TRUE(router.Handle("/s/{a}/x/{b}", Named("two", {"a", "b"})));
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // {name} takes exactly one non-empty segment, so both "/uploads/a/b" and "/uploads/" are 404,
  // whereas {rest...} spans several segments and may be empty. The bytes %C3%A9 are the UTF-8 form
  // of "é".
  for (const Case& c : std::vector<Case>{
           {"/uploads/a%20b.png", 200, "upload name=a b.png"},
           // Split on the raw "/" first: an escaped slash stays in the segment.
           {"/uploads/a%2Fb", 200, "upload name=a/b"},
           {"/uploads/caf%C3%A9", 200, "upload name=café"},
           {"/uploads/a/b", 404, "404 page not found\n"},
           {"/uploads/", 404, "404 page not found\n"},
           {"/files/a/b%20c/d", 200, "files rest=a/b c/d"},
           {"/files/", 200, "files rest="},
           {"/s/1/x/2", 200, "two a=1 b=2"},
       }) {
    SCOPED_TRACE(c.path);
    ResponseWriter w = Serve(router, "GET", c.path);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(RouterTest, MostSpecificPatternWins) {
  Router router;
  // These patterns overlap yet may stand together, because in each overlapping pair one is more
  // specific. The literal "d" matters: "/a/b/{rest...}" would conflict with "/a/{x}/c", as both
  // match "/a/b/c" and neither is narrower.
  for (const char* p : {"/", "/a/", "/a/{x}", "/a/b", "/a/{x}/c", "/m", "GET /m", "/a/b/d/{rest...}"}) {
    ASSERT_TRUE(router.Handle(p, Named(p))) << p;
  }
  struct Case {
    std::string method, path, pattern;
  };
  // "/a/b/c" shows that a literal match on one segment must not end the search: "/a/b" covers just
  // two segments, so the router has to fall back to {x}=b to reach "/a/{x}/c". "/a/q/z" fits
  // neither and lands in the subtree "/a/". POST "/m" skips "GET /m" for the pattern without a
  // method.
  for (const Case& c : std::vector<Case>{
           {"GET", "/zzz", "/"},
           {"GET", "/a/", "/a/"},
           {"GET", "/a/q", "/a/{x}"},
           {"GET", "/a/b", "/a/b"},
           {"GET", "/a/q/c", "/a/{x}/c"},
           {"GET", "/a/b/c", "/a/{x}/c"},
           {"GET", "/a/q/z", "/a/"},
           {"GET", "/a/b/d/e", "/a/b/d/{rest...}"},
           {"GET", "/m", "GET /m"},
           {"HEAD", "/m", "GET /m"},
           {"POST", "/m", "/m"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(Serve(router, c.method, c.path).Body(), c.pattern);
    // Dispatching and Find must agree, because the server takes the handler and limits from Find
    // while these tests mostly go through ServeHTTP.
    EXPECT_EQ(router.Find(c.method, c.path).pattern, c.pattern);
  }
}

TEST(RouterTest, SubtreesAndRedirects) {
  Router router;
  ASSERT_TRUE(router.Handle("/static/", Named("static")));
  ASSERT_TRUE(router.Handle("GET /{$}", Named("root only")));
  struct Case {
    std::string target;
    int status;
    std::string body_or_location;
  };
  // "/other" is 404 because "/{$}" matches the root alone, where a plain "/" would have caught it.
  // Redirects carry the query along, so "/static/./a?q=1" keeps its "?q=1".
  for (const Case& c : std::vector<Case>{
           {"/static/", 200, "static"},
           {"/static/css/site.css", 200, "static"},
           {"/", 200, "root only"},
           {"/other", 404, ""},
           // Only the subtree is registered: "/static" moves to "/static/".
           {"/static", 301, "/static/"},
           {"/static?v=2", 301, "/static/?v=2"},
           // Unclean paths move to their clean form.
           {"/x/../static/a", 301, "/static/a"},
           {"//static/a", 301, "/static/a"},
           {"/static/./a?q=1", 301, "/static/a?q=1"},
       }) {
    SCOPED_TRACE(c.target);
    ResponseWriter w = Serve(router, "GET", c.target);
    EXPECT_EQ(w.Status(), c.status);
    // The last column is the body for a 200 and the Location for a 301. For the 404 case it is
    // empty and not compared.
    if (c.status == 200) {
      EXPECT_EQ(w.Body(), c.body_or_location);
    }
    if (c.status == 301) {
      EXPECT_EQ(w.Headers().Get("Location"), c.body_or_location);
      EXPECT_EQ(w.Body(), "<a href=\"" + c.body_or_location + "\">Moved Permanently</a>.\n\n");
    }
  }
}

TEST(RouterTest, BadPatternsAreRefused) {
  struct Case {
    std::string pattern, error;
  };
  // Offsets count bytes from the start of the pattern: in "/a/{x" the "{" that opens the bad
  // segment is at 3. The expected texts are matched as substrings, so some cases leave out the
  // "parsing ..." prefix.
  for (const Case& c : std::vector<Case>{
           {"", "parsing \"\": empty pattern"},
           {"GET", "parsing \"GET\": at offset 0: host/path missing /"},
           {"/a/{x", "parsing \"/a/{x\": at offset 3: bad wildcard segment (must end with '}')"},
           {"/a/x{y}", "bad wildcard segment (must start with '{')"},
           {"/{a}/{a}", "duplicate wildcard name \"a\""},
           {"/{x...}/b", "{...} wildcard not at end"},
           {"/{$}/b", "{$} not at end"},
           {"/{}", "empty wildcard"},
           {"/{1x}", "bad wildcard name \"1x\""},
           {"G(T /x", "invalid method \"G(T\""},
           {"GET /a/../b", "non-CONNECT pattern with unclean path can never match"},
           {"example.com/x", "patterns with a host are not supported"},
       }) {
    SCOPED_TRACE(c.pattern);
    Router router;
    auto st = router.Handle(c.pattern, Named("x"));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_TRUE(st.error().Is(base::ErrorKind::kInvalid));
  }
  Router router;
  // The pattern is valid here, so the refusal comes from the null handler.
  EXPECT_FALSE(router.Handle("/x", nullptr));
}

TEST(RouterTest, ConflictingPatternsAreRefused) {
  struct Case {
    std::string first, second;
    bool conflict;
  };
  // "/a/" and "/a/{x...}" conflict because a trailing slash matches the same subtree as a final
  // multi-segment wildcard.
  for (const Case& c : std::vector<Case>{
           {"/a/{x}", "/a/{y}", true},             // the same requests
           {"GET /a/{x}", "/a/b", true},           // each more specific in one way
           {"/a/b/{rest...}", "/a/{x}/c", true},   // both match /a/b/c
           {"GET /x", "GET /x", true},
           {"GET /x", "HEAD /x", false},           // HEAD is more specific than GET
           {"GET /x", "POST /x", false},           // disjoint methods
           {"/a/{x}", "/a/{x}/", false},           // disjoint paths
           {"/a/", "/a/{x...}", true},
       }) {
    SCOPED_TRACE(c.first + " vs " + c.second);
    Router router;
    // The first pattern must be accepted on its own, so that a refusal below can come only from
    // the pair.
    ASSERT_TRUE(router.Handle(c.first, Named("1")));
    auto st = router.Handle(c.second, Named("2"));
    EXPECT_EQ(!st, c.conflict);
    if (!st) {
      // The message names the newly added pattern first and the one already registered second.
      EXPECT_THAT(st.error().Message(),
                  HasSubstr("pattern \"" + c.second + "\" conflicts with pattern \"" + c.first + "\""));
    }
  }
}

TEST(RouterTest, FindReportsRouteBodyLimitAndValues) {
  Router router;
  ASSERT_TRUE(router.Handle("POST /uploads/{name}", Named("up"), RouteOptions{.body_limit = 1024}));
  ASSERT_TRUE(router.Handle("POST /say", Named("say")));
  // Find takes the path still escaped and unescapes the values itself: "x%2Ey" comes back as
  // "x.y".
  Router::Match up = router.Find("POST", "/uploads/x%2Ey");
  EXPECT_EQ(up.body_limit, std::optional<std::size_t>(1024));
  ASSERT_EQ(up.path_values.size(), 1u);
  EXPECT_EQ(up.path_values[0], (std::pair<std::string, std::string>{"name", "x.y"}));
  // An unset limit is reported as nullopt rather than a number, which is the server's cue to apply
  // its own body_limit.
  EXPECT_EQ(router.Find("POST", "/say").body_limit, std::nullopt);
  EXPECT_EQ(router.Find("POST", "/none").pattern, "");
}

TEST(RouterTest, RequestWithOnlyAnUnescapedPathIsRouted) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /uploads/{name}", Named("up", {"name"})));
  ServerRequest r;
  r.method = "GET";
  // raw_path stays empty, so the router has to work from the unescaped path. The "?" here is part
  // of the name and must not be taken for the start of a query.
  r.path = "/uploads/a b?c";
  ResponseWriter w;
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.Body(), "up name=a b?c");
}

TEST(QueryTest, ParsedAsGoParsesQueries) {
  struct Case {
    std::string raw, key, value;
  };
  // The first value wins for a repeated key, and keys are unescaped as well as values ("%41" is
  // "A"). A bad escape costs just its own pair, so "ok" survives next to "bad=%zz". An absent key
  // and a key without a value both give "", so a caller cannot tell them apart.
  for (const Case& c : std::vector<Case>{
           {"a=1&b=2&a=3", "a", "1"},
           {"a=1&b=2&a=3", "b", "2"},
           {"x=a+b%20c", "x", "a b c"},
           {"%41=B", "A", "B"},
           {"flag", "flag", ""},
           {"bad=%zz&ok=1", "ok", "1"},
           {"bad=%zz&ok=1", "bad", ""},
           {"semi=1;x=2&y=3", "semi", ""},  // a pair with ";" is dropped
           {"semi=1;x=2&y=3", "y", "3"},
           {"&&k=v&", "k", "v"},
           {"", "k", ""},
       }) {
    SCOPED_TRACE(c.raw + " " + c.key);
    ServerRequest r;
    r.raw_query = c.raw;
    EXPECT_EQ(r.Query(c.key), c.value);
  }
}

TEST(ResponseTest, WriteJSONKeepsTheStatusSetBefore) {
  ResponseWriter plain;
  // No status has been set, so it defaults to 200. WriteJSON ends the body with a newline, which
  // counts towards its length.
  WriteJSON(plain, R"({"ok":true})");
  EXPECT_EQ(plain.Status(), 200);
  EXPECT_EQ(plain.Body(), "{\"ok\":true}\n");
  EXPECT_EQ(plain.Headers().Get("Content-Type"), "application/json");

  ResponseWriter created;
  created.WriteHeader(201);
  created.WriteHeader(500);  // the first status wins, as in Go
  WriteJSON(created, "[]");
  EXPECT_EQ(created.Status(), 201);
  EXPECT_EQ(created.Body(), "[]\n");
}

TEST(ResponseTest, HttpErrorAsGoWritesIt) {
  ResponseWriter w;
  // Headers set for an answer that was then given up: a length of 99 would not fit the 17-byte
  // error text, so HttpError must remove it and replace the content type.
  w.Headers().Set("Content-Length", "99");
  w.Headers().Set("Content-Type", "application/json");
  HttpError(w, "text is required", 400);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "text is required\n");
  EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.Headers().Has("Content-Length"));
}

}  // namespace
}  // namespace pellora::net
