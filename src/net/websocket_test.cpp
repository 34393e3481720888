/*
 * Runs WebSocket connections end to end, with a real server inside the test process. The fixture's
 * routes run on server threads, and each test talks to them either through DialWebSocket or
 * through a raw connection that writes and reads frames byte by byte, where the exact bytes
 * matter. What the server side saw comes back through outcome_, which handlers fill and tests wait
 * on. A test therefore sets read_limit_ and starts the server before it dials, and checks the
 * client's view first and the server's afterwards. The two suites at the end need no running
 * server: they cover failed dials and a response that has no connection to take over.
 */
#include "net/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "net/router.h"
#include "net/server.h"
#include "net/server_test_util.h"
#include "net/tls_test_util.h"

namespace pellora::net {
namespace {

using base::Context;
using base::ErrorKind;
using nettest::kPatience;
using nettest::RawConn;
using nettest::RunningServer;
using nettest::TempDir;
using std::chrono::milliseconds;
using testing::HasSubstr;

// Write limit for tests that are not about time-outs. It is generous because a write that passes
// its limit closes the connection, and a slow machine would then fail the test.
constexpr base::Duration kFrameLimit = std::chrono::seconds(10);

// What the last server-side connection ended with.
class Outcome {
 public:
  // Called on a handler's thread. A later call replaces the text, and set_ is not cleared, so once
  // one connection has reported, Wait returns at once with the newest text.
  void Set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    set_ = true;
    cv_.notify_all();
  }
  // Blocks until a handler has reported, for at most kPatience. The predicate covers a Set that
  // came before the wait as well as spurious wake-ups. On time-out the placeholder text is
  // returned, so a comparison fails with a readable message and the test does not hang.
  std::string Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return set_; });
    return set_ ? text_ : "(never ended)";
  }

 private:
  // Guards set_ and text_, which handler threads write and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  std::string text_;
};

// Routes: /ws echoes every message with its kind; /drop reads one message and
// closes at once; /flood writes one huge message under a short limit.
class WebSocketTest : public testing::Test {
 protected:
  // Builds a new router on each call. Most handlers capture `this` to reach outcome_ and
  // read_limit_, so the fixture must outlive every server that serves these routes.
  std::shared_ptr<Router> Routes() {
    auto router = std::make_shared<Router>();
    EXPECT_TRUE(router->Handle("GET /ws", [this](ResponseWriter& w, ServerRequest& r) {
      // read_limit_ is read when the upgrade arrives, so a test changes it before dialling; a
      // connection already open keeps the limit it was accepted with.
      auto ws = AcceptWebSocket(r, w, WebSocketOptions{.read_limit = read_limit_});
      // AcceptWebSocket has already answered a refused request, so the handler has nothing left to
      // send.
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->Read(r.ctx);
        // Every ordinary end of a connection comes through here: a peer's close, a message over
        // the limit or an ended context all make Read fail, and the error text becomes the
        // outcome.
        if (!m) return outcome_.Set(m.error().Message());
        auto st = (*ws)->Write(r.ctx, m->data, m->kind, kFrameLimit);
        if (!st) return outcome_.Set(st.error().Message());
      }
    }));
    EXPECT_TRUE(router->Handle("GET /drop", [this](ResponseWriter& w, ServerRequest& r) {
      auto ws = AcceptWebSocket(r, w);
      if (!ws) return;
      auto m = (*ws)->Read(r.ctx);
      (*ws)->CloseNow();
      // Reported after CloseNow, so a test that sees this outcome knows the server has already
      // dropped the connection.
      outcome_.Set(m ? "read " + m->data : m.error().Message());
    }));
    // /pair reads under a small limit until the message "pair", then under
    // a large one, echoing each message.
    EXPECT_TRUE(router->Handle("GET /pair", [this](ResponseWriter& w, ServerRequest& r) {
      auto ws = AcceptWebSocket(r, w, WebSocketOptions{.read_limit = 1000});
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->Read(r.ctx);
        if (!m) return outcome_.Set(m.error().Message());
        // The limit is raised before "pair" is echoed. A client that has received the echo can
        // therefore send a long message at once, with no race against the old limit of 1000.
        if (m->data == "pair") (*ws)->SetReadLimit(1 << 20);
        if (!(*ws)->Write(r.ctx, m->data, m->kind, kFrameLimit)) return;
      }
    }));
    // Accepts the upgrade but never calls Read, so pings stay unanswered. The wait keeps the
    // connection open for up to 2 s, well beyond the 200 ms the ping test allows; on return the
    // WebSocket's destructor closes it.
    EXPECT_TRUE(router->Handle("GET /mute", [](ResponseWriter& w, ServerRequest& r) {
      auto ws = AcceptWebSocket(r, w);
      if (ws) r.ctx.WaitFor(std::chrono::seconds(2));
    }));
    EXPECT_TRUE(router->Handle("GET /flood", [this](ResponseWriter& w, ServerRequest& r) {
      auto ws = AcceptWebSocket(r, w);
      if (!ws) return;
      // 64 << 20 is 67108864 bytes, far more than socket buffers take in, so the write has to
      // block when the client does not read.
      std::string huge(64 << 20, 'x');
      auto st = (*ws)->Write(r.ctx, huge, MessageKind::kBinary, milliseconds(300));
      // The suffix carries the error's kind along in the text, so that one string comparison in
      // the test checks both message and kind.
      outcome_.Set(st ? "written" : st.error().Message() + (st.error().Is(ErrorKind::kDeadline) ? " [deadline]" : ""));
    }));
    return router;
  }

  void StartTCP() {
    // Port 0 lets the system choose a free port, so parallel test runs do not collide; URL and the
    // raw connections ask the server for the real address.
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    server_ = std::make_unique<RunningServer>(std::move(*l), Routes());
  }

  std::string URL(const std::string& path = "/ws") { return "ws://" + server_->Addr() + path; }

  // A failed dial is recorded here and gives nullptr, so callers check the pointer with
  // ASSERT_TRUE before they use it.
  std::unique_ptr<WebSocket> Dial(const std::string& path = "/ws", DialOptions options = {}) {
    auto ws = DialWebSocket(Context::Background(), URL(path), options);
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? std::move(*ws) : nullptr;
  }

  // 4 MiB, because the echo tests send messages of 3 MiB, which the default limit of 32768 bytes
  // would refuse.
  std::size_t read_limit_ = 4 << 20;
  Outcome outcome_;
  // Declared last and so destroyed first, while outcome_ and read_limit_, which the handlers use,
  // still exist.
  std::unique_ptr<RunningServer> server_;
};

// The opening handshake on a raw connection; the response's status.
int RawHandshake(RawConn& c, const std::string& host, const std::string& extra = "",
                 const std::string& path = "/ws") {
  // `extra` must consist of whole header lines, each ending in CRLF, since the blank line that
  // ends the head follows it directly.
  c.Send("GET " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n");
  // Zero is no HTTP status, so a head that never arrives fails any comparison the caller makes.
  if (!c.FillUntil("\r\n\r\n")) return 0;
  // Takes the head alone, up to and including its blank line. A response body or first frames that
  // arrived with it stay in the buffer for the next read.
  std::string head = c.Take(c.Buffer().find("\r\n\r\n") + 4);
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
  return std::atoi(head.substr(9, 3).c_str());
}

// A masked client frame (the zero mask, so the payload goes as it is).
std::string ClientFrame(int opcode, const std::string& payload) {
  std::string f;
  // The high bit marks the final fragment, so each frame is a whole message: opcode 0x1 gives the
  // byte 0x81.
  f.push_back(static_cast<char>(0x80 | opcode));
  // Here the high bit says that the frame is masked, as RFC 6455 demands of clients, and the low
  // seven bits hold the length: "after" gives 0x85. Lengths 126 and 127 would announce a longer
  // length field, which this helper does not write.
  f.push_back(static_cast<char>(0x80 | payload.size()));  // payloads under 126 bytes
  f.append(4, '\0');
  return f + payload;
}

// The default opcode -1 lies outside the four-bit range of real opcodes, so a frame that could not
// be read never matches an expected one.
struct Frame {
  int opcode = -1;
  std::string payload;
};

// One unmasked server frame with a payload under 126 bytes.
Frame ReadFrame(RawConn& c) {
  // Fill waits for bytes without consuming them; only the Take calls below do that. The second
  // Fill therefore counts the two header bytes again, as in 2 + 5 for the frame of a five-byte
  // text.
  if (!c.Fill(2)) return {};
  // Masking with 0x0f drops the final-fragment bit: 0x81 becomes opcode 0x1.
  int opcode = static_cast<unsigned char>(c.Buffer()[0]) & 0x0f;
  std::size_t len = static_cast<unsigned char>(c.Buffer()[1]) & 0x7f;
  if (!c.Fill(2 + len)) return {};
  c.Take(2);
  return Frame{opcode, c.Take(len)};
}

TEST_F(WebSocketTest, EchoesTextAndBinaryMessages) {
  StartTCP();
  // The client needs the higher limit too, because the 3 MiB message comes back through its own
  // Read.
  auto ws = Dial("/ws", DialOptions{.websocket = {.read_limit = 4 << 20}});
  ASSERT_TRUE(ws);
  struct Case {
    MessageKind kind;
    std::string data;
  };
  // The length is given explicitly because the data starts with a zero byte, at which the
  // constructor for C strings would stop and give an empty string.
  std::string binary("\x00\x01\xff\xfe", 4);
  for (const Case& c : std::vector<Case>{
           {MessageKind::kText, R"({"type":"hello"})"},
           {MessageKind::kBinary, binary},
           {MessageKind::kText, ""},
           {MessageKind::kBinary, std::string(3 << 20, 'a')},  // many reads and writes of the socket
       }) {
    SCOPED_TRACE(c.data.size());
    // The echo route reads a whole message before it writes, so this one thread can finish writing
    // 3 MiB before it starts to read without the two sides blocking each other.
    ASSERT_TRUE(ws->Write(Context::Background(), c.data, c.kind, kFrameLimit));
    auto m = ws->Read(Context::Background());
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->data, c.data);
  }
}

TEST_F(WebSocketTest, DialsOverAUnixSocket) {
  TempDir dir;
  auto l = ListenUnix(dir.File("app.sock"));
  ASSERT_TRUE(l);
  server_ = std::make_unique<RunningServer>(std::move(*l), Routes());
  // The URL's host only fills the Host header here, as the connection goes to the socket file. The
  // query must not keep the request from matching the /ws route.
  auto ws = DialWebSocket(Context::Background(), "ws://localhost/ws?presence=away",
                          DialOptions{.unix_socket = dir.File("app.sock")});
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write(Context::Background(), "over unix", MessageKind::kText, kFrameLimit));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "over unix");
}

TEST_F(WebSocketTest, MessageOverTheLimitClosesWith1009) {
  read_limit_ = 1000;
  StartTCP();
  auto ws = Dial();
  ASSERT_TRUE(ws);
  // Exactly 1000 bytes is still accepted; the message of 1001 bytes further down, on the same
  // connection, is the first size to be refused.
  ASSERT_TRUE(ws->Write(Context::Background(), std::string(1000, 'k'), MessageKind::kBinary, kFrameLimit));
  auto at_limit = ws->Read(Context::Background());
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->data.size(), 1000u);

  ASSERT_TRUE(ws->Write(Context::Background(), std::string(1001, 'k'), MessageKind::kBinary, kFrameLimit));
  // The write of the long message succeeds, since the bytes merely leave the client. The refusal
  // shows up at this read, as the close frame the server sent.
  auto over = ws->Read(Context::Background());
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Message(), HasSubstr("received close frame: status 1009"));
  EXPECT_TRUE(over.error().Is(ErrorKind::kClosed));
  EXPECT_EQ(outcome_.Wait(), "websocket read: message over the limit of 1000 bytes (closed with status 1009)");
}

TEST_F(WebSocketTest, ReadLimitChangesAfterTheUpgrade) {
  StartTCP();
  // 5000 bytes is over the route's first limit of 1000, under its raised limit of 1 << 20, and
  // under the client's default of 32768, which applies to the echo.
  const std::string big(5000, 'b');
  auto unpaired = Dial("/pair");
  ASSERT_TRUE(unpaired);
  ASSERT_TRUE(unpaired->Write(Context::Background(), std::string(1001, 'b'), MessageKind::kText, kFrameLimit));
  auto refused = unpaired->Read(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("received close frame: status 1009"));
  EXPECT_EQ(outcome_.Wait(), "websocket read: message over the limit of 1000 bytes (closed with status 1009)");

  // A new connection starts again at the limit of 1000: SetReadLimit acts on one WebSocket and not
  // on the route.
  auto paired = Dial("/pair");
  ASSERT_TRUE(paired);
  ASSERT_TRUE(paired->Write(Context::Background(), "pair", MessageKind::kText, kFrameLimit));
  // Waiting for this echo matters: it is sent after the handler has raised the limit, so the long
  // message below cannot arrive too early.
  ASSERT_TRUE(paired->Read(Context::Background()));
  ASSERT_TRUE(paired->Write(Context::Background(), big, MessageKind::kText, kFrameLimit));
  auto echoed = paired->Read(Context::Background());
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->data, big);
}

// An upgraded connection still counts for its server until it closes.
TEST_F(WebSocketTest, UpgradedConnectionsCountUntilClosed) {
  StartTCP();
  auto ws = Dial();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write(Context::Background(), "x", MessageKind::kText, kFrameLimit));
  // The completed round trip proves that the upgrade is over and the handler is running before the
  // connections are counted.
  ASSERT_TRUE(ws->Read(Context::Background()));
  EXPECT_EQ(server_->server().OpenConnections(), 1u);
  ws->CloseNow();
  outcome_.Wait();
  auto until = std::chrono::steady_clock::now() + kPatience;
  // Polls because the handler reports its outcome before it returns and destroys its WebSocket, so
  // the count may reach zero slightly after Wait does.
  while (server_->server().OpenConnections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(server_->server().OpenConnections(), 0u);
}

TEST_F(WebSocketTest, OriginMustNameTheRequestHost) {
  StartTCP();
  const std::string host = server_->Addr();
  struct Case {
    std::string host, origin;
    int status;
    std::string body;
  };
  // `host` is only the Host header sent; every case connects to the same server. The third case
  // differs from its Origin in letter case and is accepted, while the fifth names the same address
  // with another port and is refused.
  for (const Case& c : std::vector<Case>{
           {host, "", 101, ""},
           {host, "http://" + host, 101, ""},
           {"LocalHost:8791", "https://localhost:8791", 101, ""},
           {host, "http://evil.example", 403,
            "request Origin \"http://evil.example\" is not authorized for Host \"" + host + "\"\n"},
           {host, "http://127.0.0.1:1", 403,
            "request Origin \"http://127.0.0.1:1\" is not authorized for Host \"" + host + "\"\n"},
           {host, "null", 403, "request Origin \"null\" is not a valid URL with a host\n"},
       }) {
    SCOPED_TRACE(c.host + " " + c.origin);
    RawConn conn(server_->Network(), server_->Addr());
    int status = RawHandshake(conn, c.host, c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n");
    EXPECT_EQ(status, c.status);
    if (c.status == 403) {
      // RawHandshake has taken the head only, so the refusal's body is the next thing in the
      // buffer.
      ASSERT_TRUE(conn.Fill(c.body.size()));
      EXPECT_EQ(conn.Take(c.body.size()), c.body);
    }
  }

  Header foreign;
  foreign.Set("Origin", "http://evil.example");
  auto refused = DialWebSocket(Context::Background(), URL(), DialOptions{.header = foreign});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "websocket dial " + URL() + ": expected handshake response status code 101 but got 403");
}

TEST_F(WebSocketTest, RequestsThatAreNotUpgradesAreAnswered) {
  StartTCP();
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // Each request gets one check further than the one before: Connection, Upgrade, version, key.
  // The first three also lack later fields, so their answers pin the order of the checks. The
  // second shows that Upgrade is found within a list of Connection values.
  for (const Case& c : std::vector<Case>{
           {"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 426,
            "WebSocket protocol violation: Connection header \"\" does not contain Upgrade\n"},
           {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n\r\n", 426,
            "WebSocket protocol violation: Upgrade header \"h2c\" does not contain websocket\n"},
           {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 8\r\n\r\n",
            400, "unsupported WebSocket protocol version (only 13 is supported): \"8\"\n"},
           {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: c2hvcnQ=\r\n\r\n",
            400,
            "WebSocket protocol violation: invalid Sec-WebSocket-Key \"c2hvcnQ=\", must be a 16 byte base64 "
            "encoded string\n"},
       }) {
    SCOPED_TRACE(c.body);
    RawConn conn(server_->Network(), server_->Addr());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(WebSocketTest, PingsAreAnswered) {
  StartTCP();
  RawConn c(server_->Network(), server_->Addr());
  ASSERT_EQ(RawHandshake(c, server_->Addr()), 101);
  // The handler never sees the ping: its pending Read answers with a pong (opcode 0xA) that
  // carries the same payload, and goes on waiting.
  ASSERT_TRUE(c.Send(ClientFrame(0x9, "are you there")));
  Frame pong = ReadFrame(c);
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "are you there");
  // And the connection carries messages as before.
  ASSERT_TRUE(c.Send(ClientFrame(0x1, "after")));
  // This being the very next frame shows that the ping was not echoed as a message.
  Frame echo = ReadFrame(c);
  EXPECT_EQ(echo.opcode, 0x1);
  EXPECT_EQ(echo.payload, "after");
}

TEST_F(WebSocketTest, PingWaitsForThePongWithinItsLimit) {
  StartTCP();
  auto ws = Dial();
  ASSERT_TRUE(ws);
  // The pong is taken by a read, so one waits meanwhile.
  std::thread reader([&] { (void)ws->Read(Context::Background()); });
  // Two pings in a row under a single pending Read: taking a pong does not make that Read return,
  // so it is there for the second one as well.
  EXPECT_TRUE(ws->Ping(Context::Background(), std::chrono::seconds(10)));
  EXPECT_TRUE(ws->Ping(Context::Background(), std::chrono::seconds(10)));
  // The reader waits without a time limit, and closing the connection is what lets join return.
  ws->CloseNow();
  reader.join();

  // A peer that never reads never answers a ping.
  auto mute = Dial("/mute");
  ASSERT_TRUE(mute);
  // With a reader running on this side, a missing pong can only be the peer's doing.
  std::thread muteReader([&] { (void)mute->Read(Context::Background()); });
  auto st = mute->Ping(Context::Background(), milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline)) << st.error().Message();
  // Returns because the ping that ran out of time closed the connection, which fails the pending
  // read.
  muteReader.join();
}

// Close codes RFC 6455 allows are echoed; others are answered 1002.
TEST_F(WebSocketTest, InvalidCloseCodesAreAnswered1002) {
  StartTCP();
  // 1000, 3000 and 4999 may appear in a close frame. 999, 5000 and 65535 lie outside the permitted
  // ranges, and 1004 and 1015 are reserved. Each pair needs its own connection, since the close
  // ends it.
  for (auto [sent, answered] : std::vector<std::pair<int, int>>{
           {1000, 1000}, {4999, 4999}, {3000, 3000}, {5000, 1002}, {65535, 1002}, {1004, 1002}, {1015, 1002}, {999, 1002}}) {
    SCOPED_TRACE(sent);
    RawConn c(server_->Network(), server_->Addr());
    ASSERT_EQ(RawHandshake(c, server_->Addr()), 101);
    // The code goes in network byte order: 1000 is 0x03E8 and is sent as 0x03, 0xE8. The check of
    // the reply puts the two bytes together in the same way.
    std::string code{static_cast<char>(sent >> 8), static_cast<char>(sent & 0xff)};
    ASSERT_TRUE(c.Send(ClientFrame(0x8, code)));
    Frame reply = ReadFrame(c);
    EXPECT_EQ(reply.opcode, 0x8);
    ASSERT_GE(reply.payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(reply.payload[0]) << 8) | static_cast<unsigned char>(reply.payload[1]), answered);
    EXPECT_TRUE(c.WaitClosed());
    outcome_.Wait();
  }
}

// A client that sends its first frames right behind its upgrade, without
// waiting for the answer: the server read them with the request, and they
// are still the first messages the handler reads.
TEST_F(WebSocketTest, FramesSentBehindTheUpgradeAreReadFirst) {
  StartTCP();
  RawConn c(server_->Network(), server_->Addr());
  // One Send carries the request and both frames, so the frames can reach the server along with
  // the head, before the upgrade is done.
  ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: " + server_->Addr() +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                     ClientFrame(0x1, "first") + ClientFrame(0x1, "second")));
  ASSERT_TRUE(c.FillUntil("\r\n\r\n"));
  // Echoes may already follow the head in the buffer, so exactly the head is taken.
  std::string head = c.Take(c.Buffer().find("\r\n\r\n") + 4);
  ASSERT_EQ(head.substr(9, 3), "101");
  for (const char* text : {"first", "second"}) {
    Frame echo = ReadFrame(c);
    EXPECT_EQ(echo.opcode, 0x1);
    EXPECT_EQ(echo.payload, text);
  }
}

TEST_F(WebSocketTest, CloseHandshake) {
  StartTCP();
  auto ws = Dial();
  ASSERT_TRUE(ws);
  // Close returns once the server's Read has answered the close frame; that same Read then fails
  // with the code and reason checked below.
  EXPECT_TRUE(ws->Close(kCloseNormal, "bye"));
  EXPECT_EQ(outcome_.Wait(), "websocket read: received close frame: status 1000 and reason \"bye\"");
  auto after = ws->Write(Context::Background(), "x", MessageKind::kText, kFrameLimit);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrorKind::kClosed));
}

TEST_F(WebSocketTest, CloseNowDropsTheConnectionWithoutHandshake) {
  StartTCP();
  RawConn c(server_->Network(), server_->Addr());
  ASSERT_EQ(RawHandshake(c, server_->Addr(), "", "/drop"), 101);
  ASSERT_TRUE(c.Send(ClientFrame(0x1, "last words")));
  EXPECT_EQ(outcome_.Wait(), "read last words");
  // The end of the connection is awaited before the buffer is checked, so that nothing can still
  // arrive afterwards.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(c.Buffer().empty());  // no close frame was sent
}

TEST_F(WebSocketTest, CloseNowFromAnotherThreadEndsAPendingRead) {
  StartTCP();
  auto ws = Dial();
  ASSERT_TRUE(ws);
  auto read = std::async(std::launch::async, [&] { return ws->Read(Context::Background()); });
  // A time-out is the wanted result: it shows that the read is still waiting when CloseNow is
  // called.
  EXPECT_EQ(read.wait_for(milliseconds(100)), std::future_status::timeout);  // nothing to read yet
  ws->CloseNow();
  // Bounded, because get on its own would wait without limit if CloseNow failed to wake the read.
  ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
  auto m = read.get();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "websocket read: use of closed network connection");
  EXPECT_TRUE(m.error().Is(ErrorKind::kClosed));
  EXPECT_THAT(outcome_.Wait(), HasSubstr("websocket read: "));  // the server saw the connection end
}

TEST_F(WebSocketTest, ReadEndsWithItsContext) {
  StartTCP();
  auto ws = Dial();
  ASSERT_TRUE(ws);
  // Nothing was sent, so the echo route stays silent and only the context can end this read.
  auto m = ws->Read(Context::Background().WithTimeout(milliseconds(100)));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "websocket read: context deadline exceeded");
  EXPECT_TRUE(m.error().Is(ErrorKind::kDeadline));
  // As in Go's library, the connection does not survive a cancelled read.
  EXPECT_FALSE(ws->Write(Context::Background(), "x", MessageKind::kText, kFrameLimit));
}

TEST_F(WebSocketTest, WriteGivesUpAtItsDeadline) {
  StartTCP();
  RawConn c(server_->Network(), server_->Addr());
  ASSERT_EQ(RawHandshake(c, server_->Addr(), "", "/flood"), 101);
  // The client reads nothing, so the 64 MB message cannot be written in time.
  EXPECT_EQ(outcome_.Wait(), "websocket write: deadline exceeded [deadline]");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(WebSocketTest, OneReaderAndOneWriterAtOnce) {
  // The server reads on the handler's thread and writes from another.
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("GET /duplex", [](ResponseWriter& w, ServerRequest& r) {
    auto accepted = AcceptWebSocket(r, w);
    if (!accepted) return;
    WebSocket& ws = **accepted;
    // The writer thread uses these locals and `ws` by reference, so the handler must join it
    // before it returns.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool done = false;
    std::thread writer([&] {
      for (;;) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        // An empty queue after the wait means that `done` is set. Testing the queue and not `done`
        // lets messages still queued be written before the thread ends.
        if (queue.empty()) return;
        std::string next = std::move(queue.front());
        queue.pop_front();
        // Unlocked before the write, so that a slow write does not keep the reading loop from
        // queueing more.
        lock.unlock();
        if (!ws.Write(r.ctx, "echo " + next, MessageKind::kText, kFrameLimit)) return;
      }
    });
    for (;;) {
      // Read runs before the lock is taken; holding the lock while waiting for a message would
      // stop the writer.
      auto m = ws.Read(r.ctx);
      std::lock_guard lock(mu);
      if (!m) {
        done = true;
        cv.notify_all();
        break;
      }
      queue.push_back(std::move(m->data));
      cv.notify_all();
    }
    writer.join();
  }));
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  server_ = std::make_unique<RunningServer>(std::move(*l), router);
  auto ws = Dial("/duplex");
  ASSERT_TRUE(ws);

  constexpr int kMessages = 300;
  // The client writes and reads at the same time too, so both directions are busy on both ends.
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(ws->Write(Context::Background(), "m" + std::to_string(i), MessageKind::kText, kFrameLimit));
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    auto m = ws->Read(Context::Background().WithTimeout(kPatience));
    ASSERT_TRUE(m) << i << ": " << m.error().Message();
    // The order is fixed: one writer sends, and the server passes everything through one queue to
    // one writer, so reply i must belong to message i.
    ASSERT_EQ(m->data, "echo m" + std::to_string(i));
  }
  writer.join();
  EXPECT_TRUE(ws->Close(kCloseNormal, ""));
}

TEST_F(WebSocketTest, ShutdownLeavesUpgradedConnectionsAlone) {
  StartTCP();
  auto ws = Dial();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write(Context::Background(), "before", MessageKind::kText, kFrameLimit));
  ASSERT_TRUE(ws->Read(Context::Background()));

  auto begin = std::chrono::steady_clock::now();
  base::Status st = server_->server().Shutdown(kPatience);
  EXPECT_TRUE(st) << st.error().Message();
  // Had Shutdown waited for the open WebSocket, it would have used up its whole limit; half of
  // that leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kPatience / 2);  // it did not wait for the WebSocket
  ASSERT_TRUE(ws->Write(Context::Background(), "after", MessageKind::kText, kFrameLimit));
  auto m = ws->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "after");

  // Destroying the server ends the handler's context, which ends the
  // connection.
  server_.reset();
  EXPECT_FALSE(ws->Read(Context::Background().WithTimeout(kPatience)));
}

// wss:// through a TLS front before the echo route: the peer's certificate
// must lead to a trusted root and name the host dialled, or the dial ends
// after TLS's handshake with nothing of the WebSocket's sent.
TEST_F(WebSocketTest, DialsOverTLSWithTheSystemsChecks) {
  StartTCP();
  TempDir dir;
  // Names the right address but is not the certificate the front shows, so trusting it must not
  // help the dial.
  nettest::TestCertificate other("IP:127.0.0.1");
  other.WritePEM(dir.File("other.pem"));
  // The cases vary trust and name separately. The certificates are self-signed, so "own" makes a
  // certificate its own trusted root. The last two cases are trusted but name another address or
  // host, and must fail on the name alone.
  struct Case {
    std::string alt_names;
    std::string host;
    std::string roots;    // SSL_CERT_FILE: "" for the system's, "other" for another certificate's
    std::string refusal;  // "" when the dial succeeds
  } cases[] = {
      {"IP:127.0.0.1", "127.0.0.1", "own", ""},
      {"DNS:localhost", "localhost", "own", ""},
      {"IP:127.0.0.1", "127.0.0.1", "", "tls: failed to verify certificate: self-signed certificate"},
      {"IP:127.0.0.1", "127.0.0.1", "other", "tls: failed to verify certificate: self-signed certificate"},
      {"IP:127.0.0.2", "127.0.0.1", "own", "tls: failed to verify certificate: IP address mismatch"},
      {"DNS:hub.example.com", "localhost", "own", "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alt_names + " " + c.host + " " + c.roots);
    nettest::TestCertificate cert(c.alt_names);
    cert.WritePEM(dir.File("own.pem"));
    nettest::TlsFront front(cert, server_->Addr());
    std::optional<nettest::TrustedRoots> roots;
    // Lives for one pass of the loop, so a case's roots do not carry over to the next. An empty
    // value creates nothing and leaves the system's roots in force.
    if (!c.roots.empty()) roots.emplace(dir.File(c.roots + ".pem"));
    // Only the port is taken from the front's address, after its last colon. The host comes from
    // the case, as it is the name the certificate is checked against.
    std::string url = "wss://" + c.host + ":" + front.Addr().substr(front.Addr().rfind(':') + 1) + "/ws";
    auto ws = DialWebSocket(Context::Background().WithTimeout(kPatience), url,
                            DialOptions{.websocket = {.read_limit = 4 << 20}});
    if (!c.refusal.empty()) {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().Message(), "websocket dial " + url + ": " + c.refusal);
      EXPECT_FALSE(front.Handshaken());
      continue;
    }
    ASSERT_TRUE(ws) << ws.error().Message();
    // A TLS record holds at most 16 KiB of data, so the 3 MiB message needs at least 192 of them
    // and checks that messages are put together across records.
    for (const std::string& data : {std::string("over tls"), std::string(3 << 20, 'a')}) {
      ASSERT_TRUE((*ws)->Write(Context::Background(), data, MessageKind::kBinary, kFrameLimit));
      auto m = (*ws)->Read(Context::Background().WithTimeout(kPatience));
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->data, data);
    }
    auto closed = (*ws)->Close(kCloseNormal, "");
    EXPECT_TRUE(closed) << closed.error().Message();
  }

  // A wss:// dial of a server that does not speak TLS (and drops a
  // connection whose header does not come within 100 ms).
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  RunningServer plain_server(std::move(*l), Routes(), ServerOptions{.read_header_timeout = milliseconds(100)});
  std::string plain_url = "wss://" + plain_server.Addr() + "/ws";
  auto plain = DialWebSocket(Context::Background().WithTimeout(kPatience), plain_url);
  ASSERT_FALSE(plain);
  // Only the prefix is compared, since the rest depends on how the TLS handshake happens to break
  // off.
  EXPECT_THAT(plain.error().Message(), testing::StartsWith("websocket dial " + plain_url + ": tls: "));
}

TEST(WebSocketDialTest, FailuresReadAsGo) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Copied before the listener closes. Having been bound a moment ago, the port is valid but now
  // has no listener, which gives a refused connection.
  std::string addr = l->Addr();
  l->Close();  // nobody listens there now
  auto refused = DialWebSocket(Context::Background(), "ws://" + addr + "/ws");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "websocket dial ws://" + addr + "/ws: dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(refused.error().Is(ErrorKind::kUnavailable));

  auto no_socket = DialWebSocket(Context::Background(), "ws://localhost/ws",
                                 DialOptions{.unix_socket = "/nonexistent/pellora.sock"});
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error().Message(),
            "websocket dial ws://localhost/ws: dial unix /nonexistent/pellora.sock: connect: no such file or directory");

  auto wrong_scheme = DialWebSocket(Context::Background(), "http://" + addr + "/ws");
  ASSERT_FALSE(wrong_scheme);
  EXPECT_TRUE(wrong_scheme.error().Is(ErrorKind::kInvalid));

  Context ended = Context::Background().WithCancel();
  // Cancelled before the dial starts, so the context has already ended when DialWebSocket receives
  // it.
  ended.Cancel();
  auto cancelled = DialWebSocket(ended, "ws://" + addr + "/ws");
  ASSERT_FALSE(cancelled);
}

TEST(WebSocketAcceptTest, RecorderCannotBeTakenOver) {
  // A complete and valid upgrade request, so that no check of the handshake refuses it and the
  // only obstacle is the plain ResponseWriter, which has no connection to hand over.
  ServerRequest r;
  r.method = "GET";
  r.request_uri = "/ws";
  r.host = "x";
  r.header.Set("Connection", "Upgrade");
  r.header.Set("Upgrade", "websocket");
  r.header.Set("Sec-WebSocket-Version", "13");
  r.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  ResponseWriter w;
  auto ws = AcceptWebSocket(r, w);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().Is(ErrorKind::kInvalid));
  EXPECT_FALSE(w.Hijacked());
}

}  // namespace
}  // namespace pellora::net
