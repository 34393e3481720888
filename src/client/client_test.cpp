// The local API client against a small server of the test's own on a unix
// socket: the request it sends, status errors, the answer's framings, the
// daemon that is not there, and time limits.
#include "client/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "client/json.h"
#include "client/stub_server_testing.h"

namespace pellora::client {
namespace {

using namespace std::chrono_literals;

// A fake daemon on a socket in a folder of its own.
class FakeDaemon {
 public:
  // `answer` maps the request's target to the raw bytes sent back, status line included. The
  // server's function holds `this`, so the object must stay where it was made.
  explicit FakeDaemon(std::function<std::string(const std::string&)> answer) {
    char tmpl[] = "/tmp/pellora-client-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/pellora.sock";
    server_.emplace(path_, [this, answer = std::move(answer)](const stub::Seen& s) {
      {
        // Last runs on the test's thread, hence the lock. The answer is made outside it, so a
        // handler that waits does not hold up Last.
        std::lock_guard lock(mu_);
        last_ = s;
      }
      return answer(s.target);
    });
  }
  ~FakeDaemon() {
    // The server goes first: its destructor joins the serving thread, which may still use mu_ and
    // last_. Only then is the folder removed.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  const std::string& Path() const { return path_; }
  stub::Seen Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::string dir_, path_;
  mutable std::mutex mu_;
  stub::Seen last_;
  std::optional<stub::StubServer> server_;
};

std::string Reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Thing {
  std::string name;
  int n = 0;
};
void to_json(json::Value& j, const Thing& v) {
  json::Writer w(j);
  w.Always("name", v.name);
  w.Always("n", v.n);
}
void from_json(json::Reader& r, Thing& v) {
  r.Read("name", v.name);
  r.Read("n", v.n);
}

// The answer has a member Thing lacks, `extra`, which decoding must pass over. The query has to
// reach the server as part of the target.
TEST(Client, SendsJSONAndDecodesTheAnswer) {
  FakeDaemon d([](const std::string&) { return Reply("200 OK", R"({"name":"b","n":2,"extra":true})"); });
  auto c = Client::New(d.Path(), 2s);
  Thing out;
  auto st = Call(c, base::Context::Background(), "POST", "/say?x=1", Thing{"a", 1}, &out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out.name, "b");
  EXPECT_EQ(out.n, 2);
  // The stub stores the request before it sends the answer, so once Call has returned, Last gives
  // this very request.
  auto req = d.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/say?x=1");
  EXPECT_NE(req.head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(req.body, R"({"name":"a","n":1})");
}

TEST(Client, GetWithoutBodyStillSaysJSON) {
  FakeDaemon d([](const std::string&) { return Reply("200 OK", ""); });
  auto c = Client::New(d.Path(), 2s);
  ASSERT_TRUE(Call(c, base::Context::Background(), "GET", "/status"));
  auto req = d.Last();
  EXPECT_NE(req.head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(req.head.find("Content-Length: 0\r\n"), std::string::npos);
  // An empty answer is fine when nothing is read, and the end of input
  // when something is.
  Thing out;
  // With `out` given, the same empty answer goes to DecodeAnswer and fails there. The daemon did
  // reply 200, so the failure holds no StatusError.
  auto st = Call(c, base::Context::Background(), "GET", "/status", NoBody{}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "EOF");
  EXPECT_FALSE(st.error().status);
}

// Do turns the 501 into a failure and Call returns it before decoding, so the plain text body is
// not parsed as JSON.
TEST(Client, StatusOutside2xxIsAStatusError) {
  FakeDaemon d([](const std::string&) {
    return Reply("501 Not Implemented", "not available in this version of pellora: GET /pair/devices\n");
  });
  auto c = Client::New(d.Path(), 2s);
  Thing out;
  auto st = Call(c, base::Context::Background(), "GET", "/pair/devices", NoBody{}, &out);
  ASSERT_FALSE(st);
  ASSERT_TRUE(st.error().status);
  EXPECT_EQ(st.error().status->Code, 501);
  EXPECT_EQ(st.error().status->Status, "501 Not Implemented");
  EXPECT_EQ(st.error().Message(), "daemon returned 501 Not Implemented");
  // The body keeps its line feed; trimming is left to whoever shows it.
  EXPECT_EQ(st.error().status->Body, "not available in this version of pellora: GET /pair/devices\n");
}

TEST(Client, ReadsChunkedAndCloseDelimitedAnswers) {
  {
    FakeDaemon d([](const std::string&) {
      // Three chunks of 5, 2 and 1 bytes join to {"n":42}. The second size line carries an
      // extension, ";x=y", which must not end up in the size or the body.
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"n\":\r\n2;x=y\r\n42\r\n1\r\n}\r\n0\r\n\r\n");
    });
    Thing out;
    ASSERT_TRUE(Call(Client::New(d.Path(), 2s), base::Context::Background(), "GET", "/x", NoBody{}, &out));
    EXPECT_EQ(out.n, 42);
  }
  {
    // Neither a length nor chunks: the body ends where the stub closes the connection.
    FakeDaemon d([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n{\"n\":7}"); });
    Thing out;
    ASSERT_TRUE(Call(Client::New(d.Path(), 2s), base::Context::Background(), "GET", "/x", NoBody{}, &out));
    EXPECT_EQ(out.n, 7);
  }
  {
    // 204 has no body whatever follows.
    FakeDaemon d([](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
    auto a = Client::New(d.Path(), 2s).Exchange(base::Context::Background(), "GET", "/pair/wait", "");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 204);
    EXPECT_EQ(a->body, "");
  }
}

TEST(Client, NoDaemonFailsAtOnceWithTheTransportError) {
  char tmpl[] = "/tmp/pellora-client-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto c = Client::New(dir + "/pellora.sock", 2s);
  auto start = std::chrono::steady_clock::now();
  auto st = c.Do(base::Context::Background(), "GET", "/status", "", nullptr);
  // Well under the client's limit of 2s, so the failure did not come from waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().status);
  EXPECT_NE(st.error().Message().find("connect: no such file or directory"), std::string::npos) << st.error().Message();

  // A socket file left by a dead daemon: connection refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir + "/pellora.sock").c_str());
  // Binding creates the socket file and closing the descriptor does not remove it. As nothing ever
  // listened on it, connecting now finds a file but is refused. This has to follow the first call,
  // which needs the file to be absent.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  st = c.Do(base::Context::Background(), "GET", "/status", "", nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("connection refused"), std::string::npos) << st.error().Message();
  std::filesystem::remove_all(dir);
}

TEST(Client, TimeLimitsAndCancellation) {
  // Declared before the daemon so that it outlives the serving thread, which reads it until the
  // daemon's destructor has joined that thread.
  std::atomic<bool> release{false};
  FakeDaemon d([&](const std::string&) {
    while (!release) std::this_thread::sleep_for(5ms);
    // An empty answer makes the stub write nothing, so it does not write to a client that has
    // already given up.
    return std::string();
  });
  {
    auto st = Client::New(d.Path(), 100ms).Do(base::Context::Background(), "GET", "/slow", "", nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().TimedOut()) << st.error().Message();
  }
  release = true;
  release = false;
  {
    // The reverse of the case above: the context's 100ms is shorter than the client's 10s and must
    // win, reported as kDeadline and no other kind.
    auto ctx = base::Context::Background().WithTimeout(100ms);
    auto st = Client::New(d.Path(), 10s).Do(ctx, "GET", "/slow", "", nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().error.Is(base::ErrorKind::kDeadline)) << st.error().Message();
  }
  release = true;
  release = false;
  {
    auto ctx = base::Context::Background().WithCancel();
    std::thread t([ctx] {
      std::this_thread::sleep_for(50ms);
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto st = Client::New(d.Path(), 10s).Do(ctx, "GET", "/mcp/wait", "", nullptr);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    t.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().error.Is(base::ErrorKind::kCanceled)) << st.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // Left true this time: the daemon's destructor joins the serving thread, which would otherwise
  // loop in the handler for good.
  release = true;
}

}  // namespace
}  // namespace pellora::client
