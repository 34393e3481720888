/*
 * Drives net::Server and its listener functions over real sockets, so that wire format, connection
 * closing and timing are checked as a client sees them. A typical test opens a listener on a free
 * port or in a temporary directory, moves it into a RunningServer with a router, then sends
 * hand-written request bytes through RawConn and compares the parsed answer. Tests of handler
 * lifetime capture promises and flags by reference in their handlers, so these locals are declared
 * before the server and must outlive the handler. The descriptor tests change a limit of the whole
 * process and have to put it back before they end.
 */
#include "net/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/router.h"
#include "net/server_test_util.h"

namespace pellora::net {
namespace {

using base::ErrorKind;
using nettest::kPatience;
using nettest::RawConn;
using nettest::RawResponse;
using nettest::RunningServer;
using nettest::TempDir;
using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::StartsWith;

// `extra` takes whole header lines, each with its own CRLF, because the last "\r\n" here is the
// blank line that ends the header. No Connection field is sent, so an HTTP/1.1 connection stays
// open unless `extra` asks for a close.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// The length is computed from `body`, so an empty body goes out as "Content-Length: 0" and two
// results can be joined into one pipelined write. `extra` follows the same rule as in Get:
// complete lines with their CRLF.
std::string Post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

// One request on a fresh connection.
std::optional<RawResponse> RoundTrip(RunningServer& s, const std::string& request, bool head = false) {
  // The connection is local and ends with the call, so a test that needs keep-alive must hold a
  // RawConn of its own. An empty result stands for a failed connect or send as well as for an
  // answer that could not be read. `head` tells the reader not to wait for the body that
  // Content-Length announces.
  RawConn c(s.Network(), s.Addr());
  if (!c.Connected() || !c.Send(request)) return std::nullopt;
  return c.ReadResponse(head);
}

// The routes most tests use.
std::shared_ptr<Router> TestRoutes() {
  auto r = std::make_shared<Router>();
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so cannot be
  // used in a function that returns the router.
  EXPECT_TRUE(r->Handle("GET /health", [](ResponseWriter& w, ServerRequest&) { WriteJSON(w, R"({"ok":true})"); }));
  EXPECT_TRUE(r->Handle("GET /uploads/{name}", [](ResponseWriter& w, ServerRequest& req) {
    w.Write("name=" + req.PathValue("name") + " path=" + req.path + " raw=" + req.raw_path + " q=" + req.Query("q"));
  }));
  EXPECT_TRUE(r->Handle("POST /echo", [](ResponseWriter& w, ServerRequest& req) {
    w.Headers().Set("X-Method", req.method);
    w.WriteHeader(201);
    w.Write(req.body);
  }));
  EXPECT_TRUE(r->Handle("/who", [](ResponseWriter& w, ServerRequest& req) {
    // The field is looked up in lower case while RequestFields sends it as "X-CUSTOM", so the
    // value comes back only if names are compared without regard to case.
    w.Write(req.remote_addr + "|" + req.host + "|" + req.header.Get("x-custom") + "|" + req.proto);
  }));
  return r;
}

// Runs each TEST_P of the suite once per parameter, with a new fixture and so a new server each
// time. `dir_` is declared before `server_` and is therefore destroyed after it: the directory
// still exists while the server goes down and its socket file is removed.
class ServerOnBothNetworks : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, so test runs do not collide. Tests have to take the
    // real address from the server's Addr().
    auto listener = GetParam() == "unix" ? ListenUnix(dir_.File("api.sock")) : ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().Message();
    server_ = std::make_unique<RunningServer>(std::move(*listener), TestRoutes());
  }
  TempDir dir_;
  std::unique_ptr<RunningServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Networks, ServerOnBothNetworks, testing::Values("unix", "tcp"));

TEST_P(ServerOnBothNetworks, AnswersRoutesOverTheWire) {
  auto ok = RoundTrip(*server_, Get("/health"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(ok->header.Get("Content-Type"), "application/json");
  // WriteJSON adds a line feed to the 11 bytes of {"ok":true}, which makes 12.
  EXPECT_EQ(ok->header.Get("Content-Length"), "12");
  EXPECT_EQ(ok->body, "{\"ok\":true}\n");

  auto missing = RoundTrip(*server_, Get("/nowhere"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing->body, "404 page not found\n");

  auto wrong_method = RoundTrip(*server_, Post("/health", "{}"));
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  // The route was registered for GET alone, yet HEAD is listed too because a GET route also
  // answers HEAD, as the next test shows.
  EXPECT_EQ(wrong_method->header.Get("Allow"), "GET, HEAD");

  auto echo = RoundTrip(*server_, Post("/echo", "hello body"));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(echo->header.Get("X-Method"), "POST");
  EXPECT_EQ(echo->body, "hello body");
}

TEST_P(ServerOnBothNetworks, HeadGetsTheHeaderOfGetWithoutBody) {
  RawConn c(server_->Network(), server_->Addr());
  ASSERT_TRUE(c.Send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is the one a GET would have had, 12, though no body follows. A reader that trusted
  // it would block, hence the `head` flag above.
  EXPECT_EQ(head->header.Get("Content-Length"), "12");
  EXPECT_EQ(head->header.Get("Content-Type"), "application/json");
  // The next answer on the connection follows at once: no body was sent.
  ASSERT_TRUE(c.Send(Get("/nowhere")));
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
}

TEST_P(ServerOnBothNetworks, PathValuesAndQueryAreUnescaped) {
  // The escaped slash must not split the segment: "a%20b%2Fc.png" matches the single wildcard
  // {name} and is unescaped afterwards to "a b/c.png". In the query "+" becomes a space and "%21"
  // becomes "!", so "x+y%21" reads "x y!", while raw_path keeps the bytes as sent.
  auto r = RoundTrip(*server_, Get("/uploads/a%20b%2Fc.png?q=x+y%21"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "name=a b/c.png path=/uploads/a b/c.png raw=/uploads/a%20b%2Fc.png q=x y!");
}

TEST_P(ServerOnBothNetworks, KeepAliveAndPipelining) {
  RawConn c(server_->Network(), server_->Addr());
  ASSERT_TRUE(c.Send(Get("/health")));
  auto first = c.ReadResponse();
  ASSERT_TRUE(first);
  // Staying open is the default of HTTP/1.1, so the server does not announce it. The closing
  // answer further down does carry the field.
  EXPECT_FALSE(first->header.Has("Connection"));
  // Two requests in one write: answered in order on the same connection.
  ASSERT_TRUE(c.Send(Post("/echo", "one") + Post("/echo", "two")));
  auto one = c.ReadResponse();
  auto two = c.ReadResponse();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "one");
  EXPECT_EQ(two->body, "two");
  ASSERT_TRUE(c.Send(Get("/health", "Connection: close\r\n")));
  auto last = c.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_P(ServerOnBothNetworks, RequestFields) {
  auto r = RoundTrip(*server_, "GET /who HTTP/1.1\r\nHost: example:1\r\nX-CUSTOM: v1\r\n\r\n");
  ASSERT_TRUE(r);
  // The kernel chooses the client's TCP port, so only the address up to the colon can be compared.
  // An unnamed unix client has no address and shows as "@".
  std::string remote = GetParam() == "unix" ? "@" : "127.0.0.1:";
  EXPECT_THAT(r->body, StartsWith(remote));
  EXPECT_THAT(r->body, testing::EndsWith("|example:1|v1|HTTP/1.1"));
}

// A field longer than the parser holds (64 KiB), though far below the
// header limit, is answered 431 like a header over the limit.
TEST_P(ServerOnBothNetworks, LongHeaderFieldsAre431) {
  // 65535 is one byte short of 64 KiB and is already refused, while the 60000 bytes sent at the
  // end are served; the edge lies between the two.
  for (std::size_t size : {65535u, 70000u, 500000u}) {
    SCOPED_TRACE(size);
    RawConn c(server_->Network(), server_->Addr());
    ASSERT_TRUE(c.Send(Get("/health", "X-Long: " + std::string(size, 'a') + "\r\n")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(c.WaitClosed());
  }
  // A long field the parser can hold is served.
  auto r = RoundTrip(*server_, Get("/health", "X-Long: " + std::string(60000, 'a') + "\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Lines may end in a bare LF, as Go's server accepts, in the request line,
// the fields and the blank line alike, also mixed with CRLF.
TEST_P(ServerOnBothNetworks, BareLineFeedsAreAccepted) {
  RawConn c(server_->Network(), server_->Addr());
  ASSERT_TRUE(c.Send("GET /health HTTP/1.1\nHost: x\n\n"));
  auto health = c.ReadResponse();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status_line, "HTTP/1.1 200 OK");
  // The header ends in "\r\n\n" here, a CRLF line followed by a bare LF blank line. A search for
  // "\r\n\r\n" alone would not find it and the server would wait for more. The four body bytes
  // must be counted from just after that last LF.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\nContent-Length: 4\r\n\nbody"));
  auto echo = c.ReadResponse();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 201);
  EXPECT_EQ(echo->body, "body");
  // Sent a byte at a time, the header is still found.
  std::string request = "GET /who HTTP/1.1\nHost: y\nX-Custom: z\n\n";
  for (char ch : request) ASSERT_TRUE(c.Send(std::string(1, ch)));
  auto who = c.ReadResponse();
  ASSERT_TRUE(who);
  EXPECT_THAT(who->body, testing::EndsWith("|y|z|HTTP/1.1"));
}

TEST(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), TestRoutes());
  RawConn c(s.Network(), s.Addr());
  // HTTP/1.0 closes by default, so the client has to ask for keep-alive and the server has to
  // confirm it in its answer. The second request, on the same connection, leaves the field out and
  // gets the default again.
  ASSERT_TRUE(c.Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = c.ReadResponse();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(kept->header.Get("Connection"), "keep-alive");
  ASSERT_TRUE(c.Send("GET /health HTTP/1.0\r\n\r\n"));
  auto closed = c.ReadResponse();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, MalformedRequestsGetGoAnswers) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), TestRoutes());
  struct Case {
    std::string request, status_line;
  };
  // The first three fail on the request line or its target, the fourth on the protocol version and
  // the last on header size. The refusal of HTTP/2.0 is itself written as HTTP/1.1, since the
  // status line cannot echo a version the server does not speak.
  for (const Case& c : std::vector<Case>{
           {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"GET /uploads/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
           {"GET / HTTP/1.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large"},
       }) {
    SCOPED_TRACE(c.status_line);
    RawConn conn(s.Network(), s.Addr());
    // The result is not checked: the server may refuse and close before the 1100000-byte field has
    // been sent completely, and the answer is what counts.
    conn.Send(c.request);
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, c.status_line);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    // "HTTP/1.1 " has 9 characters, so the expected body is the status text, for example "400 Bad
    // Request", without a line feed.
    EXPECT_EQ(r->body, c.status_line.substr(9));
    EXPECT_TRUE(conn.WaitClosed());
  }
}

TEST(ServerTest, AbsoluteFormTargetGivesHostAndPath) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), TestRoutes());
  // Scheme and authority have to be taken off the target before routing, or /uploads/{name} would
  // not match. The raw path lacks them as well.
  auto r = RoundTrip(s, "GET http://other:9/uploads/f?q=1 HTTP/1.1\r\nHost: ignored\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "name=f path=/uploads/f raw=/uploads/f q=1");
}

TEST(ServerTest, HandlerContextEndsWhenClientGoesAway) {
  std::promise<bool> cancelled;
  std::promise<void> started;
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("GET /mcp/wait", [&](ResponseWriter& w, ServerRequest& r) {
    started.set_value();
    // WaitFor yields true when the context ended and false when the time ran out, so a hang-up
    // that goes unnoticed makes the final check fail instead of blocking the test forever.
    cancelled.set_value(r.ctx.WaitFor(kPatience));  // a long poll
    w.Write("late");
  }));
  TempDir dir;
  auto listener = ListenUnix(dir.File("s"));
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), router);
  auto c = std::make_unique<RawConn>(s.Network(), s.Addr());
  ASSERT_TRUE(c->Send(Get("/mcp/wait")));
  // The client may hang up only once the handler is known to run. Otherwise the server could drop
  // the connection before starting it, and `cancelled` would never be set.
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  c.reset();  // the client hangs up
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(ServerTest, HandlerContextEndsWhenHandlerReturns) {
  std::promise<base::Context> seen;
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("GET /x", [&](ResponseWriter& w, ServerRequest& r) {
    EXPECT_FALSE(r.ctx.Done());
    // Copies the context out of the request, so that it can still be watched after the handler and
    // its request are gone.
    seen.set_value(r.ctx);
    w.Write("x");
  }));
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), router);
  ASSERT_TRUE(RoundTrip(s, Get("/x")));
  base::Context ctx = seen.get_future().get();
  // Waits instead of reading Done() at once, because the client may hold the answer before the
  // server has ended the context.
  EXPECT_TRUE(ctx.WaitFor(kPatience));
}

TEST(ServerTest, GracefulShutdownLetsRunningHandlersFinish) {
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("GET /slow", [&](ResponseWriter& w, ServerRequest& r) {
    started.set_value();
    // The wait runs its full 300 ms and gives false if Shutdown leaves the context alone, as it
    // must while its own limit has not passed. A context ended early would give true and fail the
    // check below.
    cancelled = r.ctx.WaitFor(milliseconds(300));
    w.Write("finished");
    finished = true;
  }));
  TempDir dir;
  auto listener = ListenUnix(dir.File("s"));
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), router);
  RawConn busy(s.Network(), s.Addr());
  RawConn idle(s.Network(), s.Addr());
  // One complete exchange turns this into an idle keep-alive connection, as opposed to a new one
  // still waiting for its first request.
  ASSERT_TRUE(idle.Send(Get("/nowhere")));
  ASSERT_TRUE(idle.ReadResponse());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);

  base::Status st = s.server().Shutdown(kPatience);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(finished);  // Shutdown waited for the handler
  EXPECT_FALSE(cancelled);

  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  // The request came in without "Connection: close"; the shutdown in progress makes the server
  // announce the close itself.
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(idle.WaitClosed());  // idle keep-alive connections are closed
  // The listener is gone, socket file and all.
  EXPECT_FALSE(RawConn(s.Network(), s.Addr()).Connected());
  EXPECT_FALSE(std::filesystem::exists(dir.File("s")));
  base::Status served = s.ServeResult();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "http: Server closed");
  EXPECT_TRUE(served.error().Is(ErrorKind::kClosed));
}

TEST(ServerTest, ShutdownLimitCancelsHandlersThatDoNotFinish) {
  std::promise<void> started;
  std::promise<std::optional<base::Error>> ended;
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("GET /mcp/wait", [&](ResponseWriter&, ServerRequest& r) {
    started.set_value();
    // The 60 seconds merely bound the wait. Shutdown's limit of 200 ms is what should end the
    // context.
    r.ctx.WaitFor(std::chrono::seconds(60));
    ended.set_value(r.ctx.Err());
  }));
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), router);
  RawConn c(s.Network(), s.Addr());
  ASSERT_TRUE(c.Send(Get("/mcp/wait")));
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);

  auto begin = std::chrono::steady_clock::now();
  base::Status st = s.server().Shutdown(milliseconds(200));
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline));
  // The lower bound shows that Shutdown used its whole limit before giving up on the handler.
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, kPatience);
  auto err = ended.get_future();
  ASSERT_EQ(err.wait_for(kPatience), std::future_status::ready);
  auto why = err.get();
  ASSERT_TRUE(why);
  // The two sides see different errors: Shutdown reports kDeadline because its limit passed, while
  // the handler's context was cancelled and reports kCanceled.
  EXPECT_TRUE(why->Is(ErrorKind::kCanceled));
  EXPECT_TRUE(c.WaitClosed());  // closed without an answer
  EXPECT_TRUE(c.Buffer().empty());
}

// A handler that ignores its context (a long parse of a huge body) does not
// hold shut-down beyond its limit: it is abandoned, and neither Shutdown nor
// the destructor waits for it. It runs on safely afterwards.
TEST(ServerTest, ShutdownAbandonsHandlersPastItsLimit) {
  // The handler uses these three by reference and outlives the server, so the test may not return
  // before the handler has finished with them. That is why it ends by waiting for `finished`.
  std::promise<void> started;
  std::promise<void> finished;
  std::atomic<bool> release{false};
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("POST /say", [&](ResponseWriter& w, ServerRequest& r) {
    started.set_value();
    while (!release) std::this_thread::sleep_for(milliseconds(5));  // deaf to r.ctx
    // Runs after the server object is gone. Reading the 100000-byte body and changing the response
    // headers here needs the request and the writer to be kept alive by the handler's side, not by
    // the Server.
    w.Write(r.body);
    w.Headers().Set("X-Late", r.header.Get("Host"));
    finished.set_value();
  }));
  TempDir dir;
  auto listener = ListenUnix(dir.File("api.sock"));
  ASSERT_TRUE(listener);
  auto s = std::make_unique<RunningServer>(std::move(*listener), router);
  RawConn c(s->Network(), s->Addr());
  ASSERT_TRUE(c.Send(Post("/say", std::string(100000, 'x'))));
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);

  auto begin = std::chrono::steady_clock::now();
  base::Status st = s->server().Shutdown(milliseconds(200));
  s.reset();  // the server is destroyed while its handler still runs
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline));
  // Covers Shutdown and the destructor together. A destructor that waited for the handler would
  // never come back, since `release` is set only further down.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(c.Buffer().empty());

  release = true;
  // `finished` is set inside the handler, so its thread still has some unwinding to do after this
  // wait; the short sleep gives it time for that.
  EXPECT_EQ(finished.get_future().wait_for(kPatience), std::future_status::ready);
  std::this_thread::sleep_for(milliseconds(50));  // the handler thread winds down
}

TEST(ServerTest, DestroyingTheServerEndsHandlersAndWaitsForThem) {
  std::promise<void> started;
  std::atomic<bool> returned{false};
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("GET /wait", [&](ResponseWriter&, ServerRequest& r) {
    started.set_value();
    r.ctx.WaitFor(std::chrono::seconds(60));
    returned = true;
  }));
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto s = std::make_unique<RunningServer>(std::move(*listener), router);
  RawConn c(s->Network(), s->Addr());
  ASSERT_TRUE(c.Send(Get("/wait")));
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  // Without a Shutdown before it, the destructor ends the context and waits for the handler.
  // `returned` is the handler's last act, so finding it true right after the reset shows that the
  // wait took place, long before the 60 seconds were over.
  s.reset();
  EXPECT_TRUE(returned);
}

// Two routes share one echo handler and differ in their limit alone: "/small" takes the server's
// 16 bytes and "/big" replaces them with its own 1000. The route's limit wins even though it is
// the larger one.
class BodyLimitTest : public testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    auto echo = [](ResponseWriter& w, ServerRequest& r) { w.Write(r.body); };
    ASSERT_TRUE(router->Handle("POST /small", echo));
    ASSERT_TRUE(router->Handle("POST /big", echo, RouteOptions{.body_limit = 1000}));
    auto listener = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    server_ = std::make_unique<RunningServer>(std::move(*listener), router, ServerOptions{.body_limit = 16});
  }
  std::unique_ptr<RunningServer> server_;
};

TEST_F(BodyLimitTest, BodiesWithinTheLimitArrive) {
  struct Case {
    std::string target;
    std::size_t size;
  };
  // The limits are inclusive: exactly 16 and exactly 1000 bytes pass, while the next test has 17
  // and 1001 refused. Size 0 checks that an empty body is not taken for a missing one.
  for (const Case& c : std::vector<Case>{{"/small", 16}, {"/small", 0}, {"/big", 1000}}) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    std::string body(c.size, 'b');
    auto r = RoundTrip(*server_, Post(c.target, body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(BodyLimitTest, LongerBodiesAre413) {
  struct Case {
    std::string name, request;
  };
  std::string chunked_head = "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunked case declares no total length, so it can be refused only by counting. Each chunk
  // size "a" is hexadecimal for 10; the first chunk fits within 16 bytes and the second brings the
  // sum to 20.
  for (const Case& c : std::vector<Case>{
           // Refused on the declared length, before any of the body is sent.
           {"declared", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n"},
           {"route limit", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n"},
           {"chunked", chunked_head + "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->Network(), server_->Addr());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(r->body, "http: request body too large\n");
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
}

TEST_F(BodyLimitTest, ExpectContinueIsAnswered) {
  RawConn c(server_->Network(), server_->Addr());
  ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The interim answer is read as a response of its own, before any body byte is sent. A client
  // that honours the Expect field would keep waiting without it.
  auto interim = c.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// A route's early answer goes out before the body is read (none of it is
// sent here, nor a "100 Continue"), and its handler does not run; a request
// it lets pass is served as usual.
TEST(ServerTest, AnEarlyAnswerComesBeforeTheBody) {
  std::atomic<int> handled{0};
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle(
      "/", [&](ResponseWriter& w, ServerRequest& r) {
        ++handled;
        w.Write(r.body);
      },
      RouteOptions{.before_body = [](ResponseWriter& w, const ServerRequest& r) {
        // Writing an answer here refuses the request. Leaving the writer untouched, as for
        // "/open", lets it go on to its body and handler.
        if (r.path != "/open") HttpError(w, "closed for now", 503);
      }}));
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), router);
  // Run with and without the Expect field. With it, the first response read must already be the
  // 503, which shows that no "100 Continue" went out before.
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    RawConn c(s.Network(), s.Addr());
    // Declares a million bytes and sends none, so a server that read the body first would have
    // nothing to answer with.
    ASSERT_TRUE(c.Send("POST /hook/stop HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n" + expect + "\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r->body, "closed for now\n");
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(handled, 0);
  auto passed = RoundTrip(s, Post("/open", "body"));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 200);
  EXPECT_EQ(passed->body, "body");
  EXPECT_EQ(handled, 1);
}

TEST(ServerTest, CurlTalksToTheUnixSocket) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("POST /say", [](ResponseWriter& w, ServerRequest& r) {
    WriteJSON(w, "{\"got\":\"" + r.body + "\",\"type\":\"" + r.header.Get("content-type") + "\"}");
  }));
  TempDir dir;
  auto listener = ListenUnix(dir.File("pellora.sock"));
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), router);
  // "2>&1" brings curl's own error text into `out`, where a failure message can show it.
  // --data-binary makes the request a POST, and the explicit Content-Type replaces the form type
  // curl would send by default. The host in the URL does not choose where to connect, since the
  // unix socket does.
  std::string cmd = "curl -sS --max-time 20 --unix-socket " + s.Addr() +
                    " -H 'Content-Type: text/plain' --data-binary hi http://localhost/say 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command and returns its exit status, so the output is read to its end
  // first; otherwise curl could be cut off while still writing.
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "{\"got\":\"hi\",\"type\":\"text/plain\"}\n");
}

TEST(ServerTest, HeaderTimeoutClosesSlowClients) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), TestRoutes(),
                  ServerOptions{.read_header_timeout = milliseconds(200)});
  RawConn slow(s.Network(), s.Addr());
  // The blank line is missing, so the header stays incomplete and the 200 ms run out.
  ASSERT_TRUE(slow.Send("GET /health HTTP/1.1\r\n"));
  EXPECT_TRUE(slow.WaitClosed());

  // The limit counts per request: an idle keep-alive connection is not cut
  // while it waits for the next request's first byte.
  RawConn kept(s.Network(), s.Addr());
  ASSERT_TRUE(kept.Send(Get("/health")));
  ASSERT_TRUE(kept.ReadResponse());
  // 400 ms is twice the limit: a timer started at the end of the previous answer would have closed
  // the connection by now.
  EXPECT_FALSE(kept.WaitClosed(milliseconds(400)));
  ASSERT_TRUE(kept.Send(Get("/health")));
  EXPECT_TRUE(kept.ReadResponse());
}

TEST(ServerTest, ThrowingHandlerDropsTheConnection) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("GET /boom", [](ResponseWriter& w, ServerRequest&) {
    // The body is buffered until the handler returns. As the handler throws instead, these bytes
    // must not reach the client, and the connection closes with nothing received.
    w.Write("partial");
    throw std::runtime_error("boom");
  }));
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), router);
  RawConn c(s.Network(), s.Addr());
  ASSERT_TRUE(c.Send(Get("/boom")));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(c.Buffer().empty());
  EXPECT_TRUE(RoundTrip(s, Get("/nowhere")));  // the server goes on
}

TEST(ServerTest, ServeOnlyOnceAndNotAfterClose) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), TestRoutes());
  // An answered request proves that the first Serve is running, so the direct call below is
  // certain to be the second.
  ASSERT_TRUE(RoundTrip(s, Get("/health")));
  base::Status again = s.server().Serve();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kInvalid));

  auto other = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(other);
  Server closed(std::move(*other), TestRoutes());
  // Close comes before any Serve, which must then return the closed error at once instead of
  // accepting.
  closed.Close();
  base::Status st = closed.Serve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "http: Server closed");
}

TEST(ServerTest, TemporaryAcceptErrorsAreRetried) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), TestRoutes());
  ASSERT_TRUE(RoundTrip(s, Get("/health")));  // the pool and its descriptors are up

  // Leave room for the client's socket only, so that accept fails with
  // EMFILE until the limit is raised again.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // open returns the lowest free number, and the limit is one above the highest number that may be
  // opened. If this gives 20, then 0 to 19 are taken, and a limit of 21 leaves room for number 20
  // alone. The client's socket takes it, so the server's accept finds none.
  int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  RawConn c(s.Network(), s.Addr());
  // Connecting and sending succeed although accept fails, because the kernel completes the
  // handshake and queues the data for a listening socket by itself. The results are kept and
  // checked later, so that a failure cannot skip the restoring of the limit.
  bool connected = c.Connected();
  bool sent = c.Send(Get("/health"));
  std::this_thread::sleep_for(milliseconds(100));  // accept fails meanwhile
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected && sent);
  // The connection stayed in the listener's queue all the while and is served by a later retry,
  // without the client connecting again.
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Lowers the soft descriptor limit so that `room` more descriptors can be
// opened; restores it when dropped.
class TightDescriptors {
 public:
  // Uses the lowest free descriptor as the base: if that is 20, a room of 1 sets the limit to 21
  // and one more descriptor, number 20, can be opened. Descriptors that are already open keep
  // working under the lower limit.
  explicit TightDescriptors(int room) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(highest);
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(highest + room);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  // May run after an explicit Release; setting the same old limit a second time changes nothing.
  ~TightDescriptors() { Release(); }
  void Release() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  // Tests assert this first, because with a limit that could not be lowered they would pass
  // without ever running out of descriptors.
  bool ok_ = false;
};

// Collects what a server logs.
struct LogLines {
  // Guards `lines`, which the server fills from its own threads while the test reads.
  std::mutex mu;
  std::vector<std::string> lines;
  // The function holds a pointer to this object, so a LogLines must be declared before the server
  // that logs to it and stay in place while that server runs.
  base::LogFunc Func() {
    return base::LogFunc([this](std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    });
  }
  // Returns a copy made under the lock, so the caller can look through it while logging goes on.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(ServerTest, FailedAcceptsAreLoggedOncePerError) {
  LogLines log;
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), TestRoutes(), ServerOptions{.logf = log.Func()});
  ASSERT_TRUE(RoundTrip(s, Get("/health")));
  {
    TightDescriptors tight(1);  // the client's socket only
    ASSERT_TRUE(tight.ok());
    RawConn c(s.Network(), s.Addr());
    ASSERT_TRUE(c.Connected());
    std::this_thread::sleep_for(milliseconds(300));  // many retries fail meanwhile
    // Released before the request is sent and answered, since the waiting connection can be
    // accepted only once a descriptor is free.
    tight.Release();
    ASSERT_TRUE(c.Send(Get("/health")));
    ASSERT_TRUE(c.ReadResponse());
  }
  auto lines = log.Get();
  // Exactly one line for some 300 ms of failing retries: the same error is not logged again.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "http: Accept error: accept tcp " + s.Addr() + ": accept4: too many open files; retrying");
}

// With descriptors in reserve, a client is accepted and served while the
// process has none left.
TEST(ServerTest, ReservedDescriptorsServeWhenTheProcessRunsOut) {
  TempDir dir;
  auto listener = ListenUnix(dir.File("api.sock"));
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), TestRoutes(), ServerOptions{.reserve_descriptors = 2});
  ASSERT_TRUE(RoundTrip(s, Get("/health")));
  // The single free descriptor goes to the client's socket, so the server can accept only by
  // giving up one from its reserve. Being declared after `s`, this is dropped first, and the
  // server goes down under the full limit.
  TightDescriptors tight(1);
  ASSERT_TRUE(tight.ok());
  for (int i = 0; i < 2; ++i) {
    RawConn c(s.Network(), s.Addr());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(Get("/health")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
}

TEST(ServerTest, ConnectionsOverTheCapAreClosedAtOnce) {
  LogLines log;
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  RunningServer s(std::move(*listener), TestRoutes(), ServerOptions{.max_connections = 2, .logf = log.Func()});
  // Sends nothing at all and still takes one of the two places, because connections count from
  // their accept and not from their first request.
  auto first = std::make_unique<RawConn>(s.Network(), s.Addr());
  RawConn second(s.Network(), s.Addr());
  ASSERT_TRUE(second.Send(Get("/health")));  // both accepted and counted once answered
  ASSERT_TRUE(second.ReadResponse());
  EXPECT_EQ(s.server().OpenConnections(), 2u);

  RawConn third(s.Network(), s.Addr());
  // The server may have closed the connection already, so a failed send is no error here.
  third.Send(Get("/health"));
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_TRUE(third.Buffer().empty());
  ASSERT_EQ(log.Get().size(), 1u);
  EXPECT_EQ(log.Get()[0], "http: 2 connections open on tcp " + s.Addr() + ", the most allowed: refusing new ones");

  first.reset();  // room again once one closes
  // The server notices the hang-up in its own time, so the count is polled. A new client sent too
  // early would still meet a full server and be refused.
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (s.server().OpenConnections() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  auto r = RoundTrip(s, Get("/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServerTest, RaiseDescriptorLimitTakesTheHardLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Starts well below the hard limit so that there is something to raise. The minimum is needed
  // because setrlimit refuses a soft limit above the hard one, should that be less than 256.
  low.rlim_cur = std::min<rlim_t>(old.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(old.rlim_max));
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

TEST(ListenTest, UnixErrorsReadAsGo) {
  TempDir dir;
  std::string path = dir.File("taken.sock");
  auto first = ListenUnix(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Network(), "unix");
  EXPECT_EQ(first->Addr(), path);

  auto second = ListenUnix(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen unix " + path + ": bind: address already in use");
  // The system's error number stays available beside the Go-style text, so callers can recognise a
  // taken address without comparing strings.
  EXPECT_EQ(second.error().Errno(), EADDRINUSE);

  auto missing = ListenUnix(dir.File("no/such/dir.sock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "listen unix " + dir.File("no/such/dir.sock") + ": bind: no such file or directory");

  // A unix socket address holds about a hundred bytes (108 on Linux), so this 120-character name
  // cannot fit. It has to be refused, as a shortened path would create a socket somewhere else.
  std::string long_path = dir.File(std::string(120, 'x'));
  auto too_long = ListenUnix(long_path);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "listen unix " + long_path + ": bind: invalid argument");

  // Closing the listener removes its socket file, as Go's does.
  first->Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ListenTest, OwnerOnlySocketAndProbe) {
  TempDir dir;
  std::string path = dir.File("private.sock");
  // Nothing there, then something listening.
  EXPECT_FALSE(ProbeUnix(path, milliseconds(250)));
  auto l = ListenUnix(path, /*owner_only=*/true);
  ASSERT_TRUE(l);
  // The mask keeps just the nine permission bits. The comparison is exact, so any bit for group or
  // others fails it, as does an execute bit for the owner.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(ProbeUnix(path, milliseconds(250)));
  auto refused = ProbeUnix(path + ".none", milliseconds(250));
  ASSERT_FALSE(refused);
  // Only the start is compared; what follows is the system's reason for the failed connect.
  EXPECT_THAT(refused.error().Message(), StartsWith("dial unix " + path + ".none: connect: "));
}

TEST(ListenTest, HostPortAndLoopback) {
  struct Case {
    std::string addr, host, port;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:8791", "127.0.0.1", "8791"},
                                         {"[::1]:8791", "::1", "8791"},
                                         {":8791", "", "8791"},
                                         {"localhost:80", "localhost", "80"}}) {
    auto split = SplitHostPort(c.addr);
    ASSERT_TRUE(split) << c.addr;
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
  }
  // Without a colon the text is an error and is not taken for a bare port.
  EXPECT_FALSE(SplitHostPort("8791"));
  for (std::string_view host : {"127.0.0.1", "127.9.9.9", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackOrUnspecifiedIP(host)) << host;
  }
  // "localhost" is refused because the function judges address texts and resolves no names. The
  // empty host is not an address either, although ListenTCP takes it to mean every address.
  for (std::string_view host : {"100.64.0.7", "localhost", "", "192.168.1.2", "fe80::1"}) {
    EXPECT_FALSE(IsLoopbackOrUnspecifiedIP(host)) << host;
  }
}

TEST(ListenTest, TcpPicksAPortAndReportsErrorsAsGo) {
  auto any = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Network(), "tcp");
  ASSERT_THAT(any->Addr(), StartsWith("127.0.0.1:"));
  EXPECT_GT(std::stoi(any->Addr().substr(10)), 0);

  // SO_REUSEADDR does not allow a second bind while another socket is listening on the same
  // address and port, so this still fails.
  auto taken = ListenTCP(any->Addr());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "listen tcp " + any->Addr() + ": bind: address already in use");

  struct Case {
    std::string addr, error;
  };
  // These fail while the address is parsed, before a socket is bound, so the text reads "listen
  // tcp: ..." with no bound address after "tcp". 99999 is above 65535, the highest port.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
           {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
           {"127.0.0.1:http-alt", "listen tcp: lookup tcp/http-alt: unknown port"},
           {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
           {"[::1", "listen tcp: address [::1: missing ']' in address"},
       }) {
    SCOPED_TRACE(c.addr);
    auto l = ListenTCP(c.addr);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.error);
  }
}

TEST(ListenTest, SocketsAreCloseOnExec) {
  TempDir dir;
  auto unix_listener = ListenUnix(dir.File("s"));
  ASSERT_TRUE(unix_listener);
  auto tcp = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp);
  // Every descriptor the process has open now, listeners and accepted
  // connections included, must be close-on-exec.
  RunningServer s(std::move(*tcp), TestRoutes());
  RawConn c(s.Network(), s.Addr());
  ASSERT_TRUE(c.Send(Get("/health")));
  ASSERT_TRUE(c.ReadResponse());
  // Read through /proc rather than the descriptors themselves, which other
  // connections may be closing meanwhile.
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::string fd = entry.path().filename().string();
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A descriptor can be closed between the listing and this read, in which case the link is gone
    // and the entry is skipped. Files and pipes are passed over, as only sockets are checked here.
    if (ec || !target.starts_with("socket:")) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd);
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("flags:")) continue;
      unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      EXPECT_TRUE(flags & O_CLOEXEC) << "fd " << fd << " " << line;
      ++checked;
    }
  }
  EXPECT_GE(checked, 3);  // two listeners and the accepted connection at least
}

}  // namespace
}  // namespace pellora::net
