/*
 * Runs the HTTP client against small servers living in the test's own process, on loopback TCP or
 * a unix socket, and checks both the bytes it sends and the answer or error it reports. A stub
 * server accepts on one thread and serves each connection on a thread of its own: the request is
 * parsed, logged, then given to a handler that writes raw reply bytes. Handlers thus run beside
 * the test body, so results pass between them through atomics, promises or a mutex. Whatever a
 * handler captures is declared before its stub, whose destructor ends the connections and joins
 * the threads.
 */
#include "net/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/port_testing.h"
#include "net/curl_api.h"
#include "net/tls_test_util.h"

namespace pellora::net {
namespace {

namespace fs = std::filesystem;
using base::Context;
using base::ErrorKind;
using std::chrono::milliseconds;
using testing::HasSubstr;

// ---- A tiny HTTP/1.1 server on plain sockets ------------------------------

struct StubRequest {
  std::string method;
  // The middle part of the request line exactly as it was sent, so escapes such as "%20" can be
  // compared undecoded.
  std::string target;
  std::string version;
  Header header;
  // As many bytes as Content-Length announced; empty when that header is absent.
  std::string body;
};

// Writes all of `data`; false when the peer is gone.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE raised
    // otherwise would end the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits until the peer closes the connection or 20 s pass; true when it closed.
bool WaitForClose(int fd) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Polling in slices of 100 ms lets the loop look at the clock again even when the peer stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Bytes that still arrive are thrown away. A receive of 0 is an orderly close, and an error
    // such as a reset counts as closed too; only an interrupted call is tried again.
    if (n == 0 || (n < 0 && errno != EINTR)) return true;
  }
  return false;
}

// Takes header lines without their line ends and adds Content-Length itself, so the client knows
// where the body stops and the connection can stay open. With no headers and the body "ok" it
// sends "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok".
void Respond(int fd, std::string_view status_line, const std::vector<std::string>& headers, std::string_view body) {
  std::string out = std::string(status_line) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  SendAll(fd, out);
}

// Reads one request; false at the end of the connection.
bool ReadRequest(int fd, std::string& buffer, StubRequest& req) {
  std::size_t end;
  char chunk[65536];
  // `buffer` belongs to the connection, not to this call: it may already hold the next request's
  // first bytes. The whole buffer is searched again after a receive because the blank line can be
  // split between two of them.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // The four bytes of the blank line are left out of `head`, so its last header line has no line
  // end of its own.
  std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // The target lies between the first and the last space. For "GET /path?q=1 HTTP/1.1" these are
  // at 3 and 13, so the target starts at 4 and is 13 - 3 - 1 = 9 bytes long.
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  // Callers pass the same object again for the next request; without this reset, Add would append
  // the new fields to the old ones.
  req = StubRequest();
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = request_line.substr(sp2 + 1);
  // `pos` stands on the line end before a header line, hence the + 2 below. A head without any
  // header lines has `line_end` at npos and skips the loop.
  for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Removes the spaces after the colon. For an empty value find_first_not_of gives npos, and
      // erasing npos characters leaves "", which is what the "X-Empty" check relies on.
      value.erase(0, value.find_first_not_of(' '));
      req.header.Add(line.substr(0, colon), value);
    }
    pos = next;
  }
  std::size_t length = req.header.Has("Content-Length") ? std::stoul(req.header.Get("Content-Length")) : 0;
  // Part or all of the body may have come in together with the head, so only what is still lacking
  // is received.
  while (buffer.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  req.body = buffer.substr(0, length);
  // Anything behind the body is the start of the next request and stays for the next call.
  buffer.erase(0, length);
  return true;
}

// Accepts connections on 127.0.0.1 or a unix socket and runs `on_connection`
// for each on its own thread. Every descriptor is close-on-exec.
class StubServer {
 public:
  using OnConnection = std::function<void(int fd)>;
  using OnRequest = std::function<void(const StubRequest&, int fd)>;

  static std::unique_ptr<StubServer> Tcp(OnConnection on_connection) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // below finds out which it chose. Tests can therefore run side by side without agreeing on
    // ports.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The constructor is private, so make_unique cannot reach it. It also starts the accepting
    // thread, which never reads `port_`, so setting the port afterwards does not race with it.
    auto server = std::unique_ptr<StubServer>(new StubServer(fd, std::move(on_connection)));
    server->port_ = ntohs(addr.sin_port);
    return server;
  }

  static std::unique_ptr<StubServer> Unix(const std::string& path, OnConnection on_connection) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zero from `addr{}` still ends the
    // string.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind creates the socket file. The stub does not remove it; the test's temporary directory
    // does.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return std::unique_ptr<StubServer>(new StubServer(fd, std::move(on_connection)));
  }

  // HTTP stubs: each request of a connection is recorded and handed to
  // `on_request`, which writes the reply to the descriptor.
  static std::unique_ptr<StubServer> HttpTcp(OnRequest on_request) {
    // The log is made before the server because the connection handler needs it as soon as the
    // accepting thread starts. The handler and the server then share ownership of the same log.
    auto log = std::make_shared<RequestLog>();
    auto server = Tcp(Http(log, std::move(on_request)));
    server->log_ = log;
    return server;
  }
  static std::unique_ptr<StubServer> HttpUnix(const std::string& path, OnRequest on_request) {
    auto log = std::make_shared<RequestLog>();
    auto server = Unix(path, Http(log, std::move(on_request)));
    server->log_ = log;
    return server;
  }

  // Stops in a fixed order: the accepting thread first, so that no connection can be added any
  // more, then the open connections, then the descriptors those threads were using.
  ~StubServer() {
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      // shutdown wakes a handler blocked in poll or recv but leaves the descriptor open, since
      // closing it is the job of the connection's own thread.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Runs outside the lock: a finishing connection thread takes `mu_` to remove its descriptor,
    // so joining it with the lock held would deadlock.
    connections_.clear();  // joins
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // Stays 0 for a stub on a unix socket.
  int Port() const { return port_; }
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy taken under the lock, so a test can look through it while connection threads go
  // on recording.
  std::vector<StubRequest> Requests() {
    std::lock_guard lock(log_->mu);
    return log_->requests;
  }
  // Counts connections, not requests: several requests over one kept-open connection add 1, and a
  // connection that never sends anything adds 1 as well.
  int Accepted() const { return accepted_; }

 private:
  StubServer(int fd, OnConnection on_connection) : listen_fd_(fd), on_connection_(std::move(on_connection)) {
    // Listening begins before the factory function returns, so a client may connect at once even
    // if the accepting thread has not run yet; the kernel queues the connection.
    EXPECT_EQ(::listen(fd, 64), 0);
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    // Started in the body, not in the initialiser list, because the thread uses the pipe made
    // above and members declared after `acceptor_`, which must exist by then.
    acceptor_ = std::thread([this] { Accept(); });
  }

  void Accept() {
    for (;;) {
      // Waits for a new connection and for the wake pipe together. With no time limit on poll, the
      // destructor's byte in the pipe is what ends an idle wait.
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // Looked at before accepting, so a connection that is still queued at shutdown is not taken
      // on.
      if (p[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      // Guards `open_` against connection threads that are finishing at this moment. The
      // descriptor is listed before its thread starts, so the thread finds it when it comes to
      // remove it.
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] {
        on_connection_(fd);
        std::lock_guard lock(mu_);
        // Removed and closed under one lock. Otherwise the destructor could shut down a number
        // that was already closed and perhaps given to another file.
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  struct RequestLog {
    std::mutex mu;
    std::vector<StubRequest> requests;
  };

  // Turns a request handler into a connection handler by reading requests until the client closes,
  // so a kept-open connection is served too. The closure holds its own reference to the log.
  static OnConnection Http(std::shared_ptr<RequestLog> log, OnRequest on_request) {
    return [log, on_request](int fd) {
      std::string buffer;
      StubRequest req;
      while (ReadRequest(fd, buffer, req)) {
        {
          // Recorded before the reply is written, so once the client has its answer, Requests()
          // already contains the request. The lock is let go before the handler runs, as handlers
          // may block for seconds.
          std::lock_guard lock(log->mu);
          log->requests.push_back(req);
        }
        on_request(req, fd);
      }
    };
  }

  int listen_fd_;
  int port_ = 0;
  // A pipe: the destructor writes to [1], and the accepting thread polls [0].
  int wake_[2] = {-1, -1};
  OnConnection on_connection_;
  std::thread acceptor_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  // Connections whose handler has not finished, guarded by `mu_`; the destructor shuts these down.
  std::vector<int> open_;
  // Never null, so Requests() also works on a stub made straight from Tcp or Unix; there it just
  // stays empty.
  std::shared_ptr<RequestLog> log_ = std::make_shared<RequestLog>();
  // Finished threads stay in the list until the destructor clears it, and a jthread joins when
  // destroyed.
  std::vector<std::jthread> connections_;
};

// A stub whose requests all go to `on_request`.
struct HttpStub {
  explicit HttpStub(StubServer::OnRequest on_request) : server(StubServer::HttpTcp(std::move(on_request))) {}
  HttpStub(const std::string& unix_path, StubServer::OnRequest on_request)
      : server(StubServer::HttpUnix(unix_path, std::move(on_request))) {}
  StubServer* operator->() const { return server.get(); }

  std::unique_ptr<StubServer> server;
};

void AnswerOK(const StubRequest&, int fd) { Respond(fd, "HTTP/1.1 200 OK", {}, "ok"); }

// Answers nothing until the client goes away.
void Hang(const StubRequest&, int fd) { WaitForClose(fd); }

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}


// A directory of its own under /tmp, deleted with its contents at the end. Tests declare it before
// the stub whose socket lies in it, so the stub goes first. The short path also matters, as a unix
// socket address has room for only about a hundred characters.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pellora-client-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// ---- Header ---------------------------------------------------------------

TEST(HeaderTest, NamesIgnoreCase) {
  Header h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Multi", "a");
  h.Add("x-multi", "b");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_THAT(h.Values("X-MULTI"), testing::ElementsAre("a", "b"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_FALSE(h.Has("missing"));

  // Set replaces both earlier fields, whichever spelling they were added with, and leaves a single
  // one.
  h.Set("X-MULTI", "c");
  EXPECT_THAT(h.Values("x-multi"), testing::ElementsAre("c"));
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  ASSERT_EQ(h.Fields().size(), 1u);
  // The remaining field carries the spelling given to Set, not the "X-Multi" of the first Add.
  EXPECT_EQ(h.Fields()[0].first, "X-MULTI");
}

// ---- Requests and answers -------------------------------------------------

TEST(ClientTest, GetReadsStatusHeadersAndBody) {
  HttpStub stub([](const StubRequest&, int fd) {
    // The second "x-multi" value has spaces on both sides; the client must trim it to "b" and keep
    // it apart from the first.
    Respond(fd, "HTTP/1.1 200 OK", {"Content-Type: text/plain", "X-Multi: a", "x-multi:  b  "}, "hello");
  });
  Client client;
  auto resp = client.Do(Context::Background(), Get(stub->URL("/path?q=1&r=%20")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->header.Get("content-type"), "text/plain");
  EXPECT_THAT(resp->header.Values("X-MULTI"), testing::ElementsAre("a", "b"));
  EXPECT_EQ(resp->body, "hello");
  EXPECT_FALSE(resp->truncated);

  auto reqs = stub->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/path?q=1&r=%20");
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
  EXPECT_EQ(reqs[0].header.Get("Host"), "127.0.0.1:" + std::to_string(stub->Port()));
  // Like Go's client, and unlike curl's defaults: nothing the caller did not ask for.
  EXPECT_FALSE(reqs[0].header.Has("Accept"));
  EXPECT_FALSE(reqs[0].header.Has("Content-Type"));
  EXPECT_FALSE(reqs[0].header.Has("Content-Length"));
}

TEST(ClientTest, PostSendsBodyAndHeaders) {
  HttpStub stub([](const StubRequest&, int fd) { Respond(fd, "HTTP/1.1 201 Created", {}, "{}"); });
  Client client;
  Request req;
  req.method = "POST";
  req.url = stub->URL("/v1/speech");
  req.header.Add("Authorization", "Bearer sk-test");
  req.header.Add("Content-Type", "application/json");
  // curl takes a line "Name:" with nothing behind it as a request to drop that header, so an empty
  // value needs its own treatment to reach the server.
  req.header.Add("X-Empty", "");
  // Large enough that curl would otherwise ask "Expect: 100-continue" and
  // stall on a server that does not answer it.
  req.body = "{\"text\":\"" + std::string(300000, 'x') + "\"}";
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, "201 Created");

  auto reqs = stub->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/speech");
  EXPECT_EQ(reqs[0].header.Get("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(reqs[0].header.Has("X-Empty"));
  EXPECT_EQ(reqs[0].header.Get("X-Empty"), "");
  EXPECT_FALSE(reqs[0].header.Has("Expect"));
  // The body is 9 + 300000 + 2 = 300011 bytes, more than one 64 KiB receive can hold, so this also
  // covers sending in several pieces.
  EXPECT_EQ(reqs[0].body, req.body);
}

TEST(ClientTest, MethodsAndEmptyBodies) {
  HttpStub stub(AnswerOK);
  Client client;
  struct Case {
    std::string method;
    std::string body;
    std::string content_length;  // "" when the header must be absent
  } cases[] = {
      {"POST", "", "0"},  // Go sends Content-Length: 0 for a body-less POST
      {"PUT", "data", "4"},
      {"DELETE", "", ""},
      {"PATCH", "{}", "2"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = stub->URL("/m");
    req.body = c.body;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << c.method << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, "ok");
    // The cases share one stub and run one after another, so the newest log entry belongs to the
    // current case.
    StubRequest got = stub->Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    // Get gives "" for a missing header, which is how the DELETE case states that there must be
    // none.
    EXPECT_EQ(got.header.Get("Content-Length"), c.content_length) << c.method;
    EXPECT_FALSE(got.header.Has("Content-Type")) << c.method;
  }

  Request head;
  head.method = "HEAD";
  head.url = stub->URL("/h");
  auto resp = client.Do(Context::Background(), head);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  // The stub answers HEAD like the others, with "Content-Length: 2" and "ok"; the client must not
  // wait for a body or report one.
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(stub->Requests().back().method, "HEAD");
}

TEST(ClientTest, NonSuccessStatusIsAnAnswer) {
  struct Case {
    std::string status_line;
    int code;
    std::string status;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 503 Service Unavailable", 503, "503 Service Unavailable"},
      {"HTTP/1.1 299 Something Local", 299, "299 Something Local"},
      {"HTTP/1.1 302 Found", 302, "302 Found"},  // redirects are not followed
      {"HTTP/1.0 200", 200, "200"},              // Go keeps the line as it is
  };
  for (const auto& c : cases) {
    // A new stub for each case, so the request count at the end belongs to that case alone.
    HttpStub stub([&](const StubRequest&, int fd) {
      Respond(fd, c.status_line, {"Location: /elsewhere"}, "{\"reason\":\"BadDeviceToken\"}");
    });
    auto resp = Client().Do(Context::Background(), Get(stub->URL("/")));
    ASSERT_TRUE(resp.has_value()) << c.status_line << ": " << resp.error().Message();
    EXPECT_EQ(resp->status_code, c.code);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, "{\"reason\":\"BadDeviceToken\"}");
    // The answers all name another location on the same stub. Had the client followed the 302, a
    // second request would be in the log.
    EXPECT_EQ(stub->Requests().size(), 1u);
  }
}

TEST(ClientTest, InterimAnswerIsSkipped) {
  HttpStub stub([](const StubRequest&, int fd) {
    // An interim answer has a head but no body. Its fields must not leak into the final Response,
    // nor its status replace the real one.
    SendAll(fd, "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n");
    Respond(fd, "HTTP/1.1 200 OK", {"X-Final: yes", "X-Folded: one", "  two"}, "done");
  });
  auto resp = Client().Do(Context::Background(), Get(stub->URL("/")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_FALSE(resp->header.Has("X-Interim"));
  EXPECT_EQ(resp->header.Get("X-Final"), "yes");
  // A header line that starts with a space continues the one before it; the line end and the
  // indentation become one space, so "one" and "  two" give "one two".
  EXPECT_EQ(resp->header.Get("X-Folded"), "one two");
  EXPECT_EQ(resp->body, "done");
}

TEST(ClientTest, MultipartFormLikeGo) {
  HttpStub stub(AnswerOK);
  Request req;
  req.method = "POST";
  req.url = stub->URL("/accounts/a/ai/run/flux-2");
  req.header.Add("Content-Type", "text/plain");  // replaced by the form's own
  // The members are name, filename, content type and data. The image part has no type and a quote
  // in its file name, and its data holds a zero byte and a line end, so its length of 7 is given
  // explicitly; a plain literal would stop at the zero.
  req.form = {
      {"prompt", "", "", "a \"round\" lantern"},
      {"width", "", "", "512"},
      {"image", "in\"put.png", "", std::string("\x89PNG\0\r\n", 7)},
      {"meta", "m.json", "application/json", "{}"},
  };
  auto resp = Client().Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();

  StubRequest got = stub->Requests().at(0);
  // One value means that the caller's "text/plain" was replaced; a server given two could pick the
  // wrong one and miss the boundary.
  ASSERT_EQ(got.header.Values("Content-Type").size(), 1u);
  std::string type = got.header.Get("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  // Sixty hex digits, that is thirty random bytes, as Go's multipart writer makes it.
  EXPECT_THAT(boundary, testing::MatchesRegex("[0-9a-f]{60}"));
  // The boundary is random, so the expected body is built from the one just received. Quotes are
  // escaped with a backslash in the file name but stay as they are in the data, and the closing
  // delimiter has two more dashes.
  std::string want = "--" + boundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n"
                     "a \"round\" lantern\r\n--" + boundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"width\"\r\n\r\n"
                     "512\r\n--" + boundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"image\"; filename=\"in\\\"put.png\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     std::string("\x89PNG\0\r\n", 7) + "\r\n--" + boundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"meta\"; filename=\"m.json\"\r\n"
                     "Content-Type: application/json\r\n\r\n"
                     "{}\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(got.body, want);

  // Each request gets a fresh boundary.
  ASSERT_TRUE(Client().Do(Context::Background(), req).has_value());
  EXPECT_NE(stub->Requests().at(1).header.Get("Content-Type"), type);
}

TEST(ClientTest, BodyCap) {
  const std::string big(100000, 'z');
  HttpStub stub([&](const StubRequest&, int fd) { Respond(fd, "HTTP/1.1 200 OK", {}, big); });
  Client client;
  // The caps lie around the body's 100000 bytes. At exactly that size everything is kept and
  // nothing is marked truncated, so a full buffer alone must not count as truncation; one byte
  // more changes nothing. A cap of 0 keeps no bytes, yet the answer still succeeds and is marked
  // truncated.
  struct Case {
    std::size_t cap;
    std::size_t kept;
    bool truncated;
  } cases[] = {{1000, 1000, true}, {big.size(), big.size(), false}, {big.size() + 1, big.size(), false}, {0, 0, true}};
  for (const auto& c : cases) {
    Request req = Get(stub->URL("/big"));
    req.max_body = c.cap;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << c.cap << ": " << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->body.size(), c.kept) << c.cap;
    EXPECT_EQ(resp->truncated, c.truncated) << c.cap;
  }
}

TEST(ClientTest, BaseURLJoining) {
  HttpStub stub(AnswerOK);
  // The slashes at the end of the base and the start of the path must come out as one: a base
  // ending in "//" with "v1/models" gives "/v1/models". An empty path adds no slash, so "/api"
  // stays "/api". The base of the last case is reserved for documentation, so only a client that
  // ignores it can reach the stub.
  struct Case {
    std::string base;
    std::string url;
    std::string target;
  } cases[] = {
      {stub->URL(), "/v1/models", "/v1/models"},
      {stub->URL("/"), "/v1/models", "/v1/models"},
      {stub->URL("//"), "v1/models", "/v1/models"},
      {stub->URL("/api/"), "/accounts/x?y=1", "/api/accounts/x?y=1"},
      {stub->URL("/api"), "", "/api"},
      // An absolute URL ignores the base.
      {"http://192.0.2.1:9", stub->URL("/direct"), "/direct"},
  };
  for (const auto& c : cases) {
    ClientOptions options;
    options.base_url = c.base;
    auto resp = Client(options).Do(Context::Background(), Get(c.url));
    ASSERT_TRUE(resp.has_value()) << c.base << " + " << c.url << ": " << resp.error().Message();
    EXPECT_EQ(stub->Requests().back().target, c.target) << c.base << " + " << c.url;
  }
}

TEST(ClientTest, RequestsThatCannotBeSent) {
  HttpStub stub(AnswerOK);
  struct Case {
    std::string name;
    Request req;
    std::string error;
  } cases[] = {
      {"no base URL", Get("/status"), "Get \"/status\": unsupported protocol scheme \"\""},
      {"other scheme", Get("ftp://127.0.0.1/x"), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"bad method", {.method = "GE T", .url = stub->URL("/")}, ""},
      {"line break in a value", Get(stub->URL("/")), ""},
      {"bad header name", Get(stub->URL("/")), ""},
      {"body and form", {.method = "POST", .url = stub->URL("/"), .body = "x", .form = {{"a", "", "", "b"}}}, ""},
      {"line break in a part",
       {.method = "POST", .url = stub->URL("/"), .form = {{"a\r\nX-Evil: 1", "", "", "b"}}},
       ""},
  };
  // The error's first word is the method with one capital and the rest in lower case, so "GE T"
  // becomes "Ge t", while the quoted method keeps its spelling. These indices follow the order of
  // the table above.
  cases[2].error = "Ge t \"" + stub->URL("/") + "\": net/http: invalid method \"GE T\"";
  // Sent as it is, this value would put a second header line on the wire, so the request must be
  // refused.
  cases[3].req.header.Add("X-Token", "abc\r\nX-Evil: 1");
  cases[3].error = "Get \"" + stub->URL("/") + "\": net/http: invalid header field value for \"X-Token\"";
  cases[4].req.header.Add("Bad Name", "x");
  cases[4].error = "Get \"" + stub->URL("/") + "\": net/http: invalid header field name \"Bad Name\"";
  for (auto& c : cases) {
    auto resp = Client().Do(Context::Background(), c.req);
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_TRUE(resp.error().Is(ErrorKind::kInvalid)) << c.name;
    // An empty text means that only the error's kind is checked for that case.
    if (!c.error.empty()) {
      EXPECT_EQ(resp.error().Message(), c.error) << c.name;
    }
  }
  // All of these requests are turned down before a connection is opened, not after the server has
  // seen something.
  EXPECT_EQ(stub->Accepted(), 0);
}

// ---- Unix socket ----------------------------------------------------------

TEST(ClientTest, UnixSocket) {
  TempDir dir;
  std::string path = dir / "pellora.sock";
  HttpStub stub(path, [](const StubRequest&, int fd) {
    Respond(fd, "HTTP/1.1 200 OK", {"Content-Type: application/json"}, "{\"ok\":true}\n");
  });
  Client client = Client::Unix(path, std::chrono::seconds(10));
  EXPECT_EQ(client.Options().base_url, "http://unix");
  Request req;
  req.method = "POST";
  req.url = "/status?verbose=1";
  req.header.Set("Content-Type", "application/json");
  req.body = "{}";
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "{\"ok\":true}\n");
  auto reqs = stub->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/status?verbose=1");
  // The Host header comes from the base URL, although the connection goes to the socket file and
  // the name "unix" is not looked up.
  EXPECT_EQ(reqs[0].header.Get("Host"), "unix");
  EXPECT_EQ(reqs[0].body, "{}");
}

TEST(ClientTest, MissingSocketIsUnavailable) {
  TempDir dir;
  std::string path = dir / "pellora.sock";
  Request req;
  req.method = "POST";
  req.url = "/status";
  auto resp = Client::Unix(path, std::chrono::seconds(10)).Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  // The message shows the joined URL, not the bare path the caller passed, and names the socket
  // file that was tried.
  EXPECT_EQ(resp.error().Message(),
            "Post \"http://unix/status\": dial unix " + path + ": connect: no such file or directory");
  EXPECT_TRUE(resp.error().Is(ErrorKind::kUnavailable));
  // The system's error number is kept beside the kind, so a caller can tell a missing socket from
  // a refused one; both are kUnavailable.
  EXPECT_EQ(resp.error().Errno(), ENOENT);
}

TEST(ClientTest, StaleSocketIsRefused) {
  TempDir dir;
  std::string path = dir / "pellora.sock";
  // A socket file whose listener is gone, as a dead daemon leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind alone creates the file. Nobody listens on it, and closing the descriptor does not remove
  // it, so a later connect finds the file but is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  auto resp = Client::Unix(path, std::chrono::seconds(10)).Do(Context::Background(), Get("/status"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Get \"http://unix/status\": dial unix " + path + ": connect: connection refused");
  EXPECT_TRUE(resp.error().Is(ErrorKind::kUnavailable));
}

// ---- Failures of the exchange ---------------------------------------------

TEST(ClientTest, RefusedConnection) {
  // The exact "connection refused" text depends on nothing listening on this port while the test
  // runs.
  int port = base::ClosedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto resp = Client().Do(Context::Background(), Get(url));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(resp.error().Is(ErrorKind::kUnavailable));
  EXPECT_EQ(resp.error().Errno(), ECONNREFUSED);
}

TEST(ClientTest, ServerClosesWithoutAnswer) {
  // The request has been read in full by now, so the client sees its connection end without a
  // single byte of an answer.
  HttpStub stub([](const StubRequest&, int fd) { ::shutdown(fd, SHUT_RDWR); });
  auto resp = Client().Do(Context::Background(), Get(stub->URL("/")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Message(), testing::StartsWith("Get \"" + stub->URL("/") + "\": "));
  // The last part is curl's own wording; only the method and URL in front follow Go's form.
  EXPECT_THAT(resp.error().Message(), HasSubstr("Empty reply from server"));
}

TEST(ClientTest, TimeLimit) {
  HttpStub stub(Hang);
  ClientOptions options;
  options.timeout = milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto resp = Client(options).Do(Context::Background(), Get(stub->URL("/slow")));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  // No byte of an answer arrived, hence "while awaiting headers"; the next test stops in the
  // middle of a body and expects the other wording.
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + stub->URL("/slow") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_TRUE(resp.error().Is(ErrorKind::kTimeout));
  // 250 ms leaves some slack below the limit of 300. The upper bound of 10 s lies under the 20 s
  // the stub is willing to wait, so it must be the client that gave up.
  EXPECT_GE(elapsed, milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(ClientTest, TimeLimitWhileReadingBody) {
  HttpStub stub([](const StubRequest&, int fd) {
    // Promises 100 bytes and sends 7, so the client has a complete head and keeps waiting for the
    // rest. The part it has is not returned as a success.
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    WaitForClose(fd);
  });
  ClientOptions options;
  options.timeout = milliseconds(300);
  auto resp = Client(options).Do(Context::Background(), Get(stub->URL("/")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Message(), HasSubstr("while reading body"));
  EXPECT_TRUE(resp.error().Is(ErrorKind::kTimeout));
}

TEST(ClientTest, CancelAbortsTransferInFlight) {
  std::promise<void> arrived;
  std::promise<bool> closed;
  HttpStub stub([&](const StubRequest&, int fd) {
    arrived.set_value();
    closed.set_value(WaitForClose(fd));
  });
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([&] {
    // Cancels only once the server has the whole request, so this really interrupts a running
    // transfer; a context that ends before sending is tested separately.
    arrived.get_future().wait();
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = Client().Do(ctx, Get(stub->URL("/poll")));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Get \"" + stub->URL("/poll") + "\": context canceled");
  EXPECT_TRUE(resp.error().Is(ErrorKind::kCanceled));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  // The connection is closed, not left behind.
  auto closed_future = closed.get_future();
  // The server's thread may notice the close a little after Do has returned, so its result is
  // waited for. It is true when the stub saw the connection end and false when its own 20 s ran
  // out.
  ASSERT_EQ(closed_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(closed_future.get());
}

TEST(ClientTest, ContextDeadline) {
  HttpStub stub(Hang);
  // The context ends after 300 ms, long before the client's limit of 30 s, so the error must have
  // the context's kind and must not mention Client.Timeout.
  Context ctx = Context::Background().WithTimeout(milliseconds(300));
  ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  auto start = std::chrono::steady_clock::now();
  auto resp = Client(options).Do(ctx, Get(stub->URL("/wait")));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Get \"" + stub->URL("/wait") + "\": context deadline exceeded");
  EXPECT_TRUE(resp.error().Is(ErrorKind::kDeadline));
  EXPECT_GE(elapsed, milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(ClientTest, EndedContextSendsNothing) {
  HttpStub stub(AnswerOK);
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto resp = Client().Do(ctx, Get(stub->URL("/")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Get \"" + stub->URL("/") + "\": context canceled");
  EXPECT_TRUE(resp.error().Is(ErrorKind::kCanceled));
  // Gives the accepting thread time to count a connection, if one was made after all; checking at
  // once could miss it.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(stub->Accepted(), 0);
}

// ---- Sockets and threads --------------------------------------------------

TEST(ClientTest, SocketIsCloseOnExec) {
  std::atomic<int> checked{0};
  std::atomic<bool> cloexec{false};
  HttpStub stub([&](const StubRequest&, int fd) {
    // Find the client's end of this connection among our own descriptors.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    // Client and server share one process, so the client's socket is among these entries. It is
    // certain to be open now, because the client is still waiting for the answer sent after the
    // loop.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      int candidate = std::atoi(entry.path().filename().c_str());
      sockaddr_in local{};
      socklen_t local_len = sizeof local;
      // Fails for descriptors that are not sockets, such as files and pipes, which are skipped
      // this way.
      if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
      // The client's end is the socket whose local port equals the port the server sees as its
      // peer.
      if (local.sin_family != AF_INET || local.sin_port != peer.sin_port || candidate == fd) continue;
      ++checked;
      cloexec = (::fcntl(candidate, F_GETFD) & FD_CLOEXEC) != 0;
    }
    AnswerOK(StubRequest(), fd);
  });
  ASSERT_TRUE(Client().Do(Context::Background(), Get(stub->URL("/"))).has_value());
  // Exactly one match is required. With none, the flag would not have been tested at all; with
  // several, it might belong to another socket.
  EXPECT_EQ(checked, 1);
  EXPECT_TRUE(cloexec);
}

TEST(ClientTest, ConcurrentRequestsShareOneClient) {
  // Sends the target back as the body, so an answer handed to the wrong thread shows up as a
  // mismatch.
  HttpStub stub([](const StubRequest& req, int fd) { Respond(fd, "HTTP/1.1 200 OK", {}, req.target); });
  ClientOptions options;
  options.base_url = stub->URL();
  options.timeout = std::chrono::seconds(30);
  const Client client(options);
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  {
    // The inner block ends by joining the threads, so the count is final when compared: 8 threads
    // with 10 requests give 80.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop changes it while the threads run; the rest is shared by
      // reference and outlives them.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          auto resp = client.Do(Context::Background(), Get(path));
          if (resp && resp->body == path) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, kThreads * kEach);
}

// ---- TLS ------------------------------------------------------------------

// A TLS listener with a self-signed certificate for 127.0.0.1, which the
// system's store does not trust. It records the ALPN protocols offered and
// whether any request bytes arrived.
class SelfSignedTLS {
 public:
  SelfSignedTLS() {
    ctx_ = cert_.ServerContext();
    // OpenSSL takes a plain function pointer, so the lambda captures nothing and gets the object
    // through `arg`. The object must therefore stay at one address while the server runs.
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void* arg) {
          auto* self = static_cast<SelfSignedTLS*>(arg);
          std::lock_guard lock(self->mu_);
          // The offer is a row of names, each behind a byte with its length. For "h2" and
          // "http/1.1" it is 12 bytes long: the length 2 is at 0, the length 8 at 3, and the next
          // step lands on 12 and ends the loop. The client's first choice is then accepted by
          // pointing into its own list.
          for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
            self->offered_.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
          }
          *out = in + 1;
          *outlen = in[0];
          return SSL_TLSEXT_ERR_OK;
        },
        this);
    server_ = StubServer::Tcp([this](int fd) {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buf[256];
        // Set only after a completed handshake and at least one byte of application data, so it
        // tells whether the client went on talking to a server it should refuse.
        if (SSL_read(ssl, buf, sizeof buf) > 0) got_request_ = true;
      }
      // SSL_set_fd does not hand over the descriptor, so this leaves it open for the stub to
      // close.
      SSL_free(ssl);
    });
  }
  ~SelfSignedTLS() {
    // The server has to go first: its threads use the context, the mutex and the list of offers.
    // Left to the members' own order, the last two would be destroyed before it.
    server_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(server_->Port()) + "/3/device/x"; }
  std::vector<std::string> Offered() {
    std::lock_guard lock(mu_);
    return offered_;
  }
  bool GotRequest() const { return got_request_; }

 private:
  nettest::TestCertificate cert_{""};
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<StubServer> server_;
  std::mutex mu_;
  std::vector<std::string> offered_;
  std::atomic<bool> got_request_{false};
};

TEST(ClientTest, UntrustedCertificateIsRefused) {
  for (bool http2 : {false, true}) {
    SelfSignedTLS tls;
    ClientOptions options;
    options.http2 = http2;
    options.timeout = std::chrono::seconds(30);
    Request req;
    req.method = "POST";
    req.url = tls.URL();
    req.body = "{\"aps\":{}}";
    auto resp = Client(options).Do(Context::Background(), req);
    ASSERT_FALSE(resp.has_value()) << "http2=" << http2;
    EXPECT_THAT(resp.error().Message(), testing::StartsWith("Post \"" + tls.URL() + "\": "));
    EXPECT_THAT(resp.error().Message(), HasSubstr("certificate"));
    // The request's body must not leave the client before the certificate has been checked.
    EXPECT_FALSE(tls.GotRequest());
    // HTTP/2 is offered only when asked for.
    if (http2) {
      // The offer is part of the client's first message, ahead of the certificate, so it is
      // recorded even though the handshake fails. The order matters too, as the client's
      // preference comes first.
      EXPECT_THAT(tls.Offered(), testing::ElementsAre("h2", "http/1.1"));
    } else {
      EXPECT_THAT(tls.Offered(), testing::ElementsAre("http/1.1"));
    }
  }
}

// ---- Loading libcurl ------------------------------------------------------

bool CurlMapped() {
  // Linux lists the files mapped into a process here, so a library loaded at run time shows up by
  // its path. A failed read counts as not loaded.
  auto maps = base::ReadFile("/proc/self/maps");
  return maps && maps->find("/libcurl.so") != std::string::npos;
}

TEST(CurlLoadTest, LoadedOnFirstRequestOnly) {
  // In a fresh copy of this test program (the threadsafe style re-runs it
  // with only this test), so no earlier test has loaded libcurl.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code tells what went wrong: 2 when libcurl was there before any request, 3
  // when the request was answered, 4 when libcurl was still not loaded afterwards. A refused
  // connection is enough, since the library is needed even to try. _Exit leaves without running
  // destructors or exit handlers.
  EXPECT_EXIT(
      {
        if (CurlMapped()) std::_Exit(2);
        std::string closed = "http://127.0.0.1:" + std::to_string(base::ClosedPort()) + "/";
        auto resp = Client().Do(Context::Background(), Get(closed));
        std::_Exit(resp.has_value() ? 3 : CurlMapped() ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CurlLoadTest, MissingLibraryIsAClearError) {
  auto api = internal::LoadCurl("libcurl-missing.so.4");
  ASSERT_FALSE(api.has_value());
  // Only the start is compared; what the loader adds after it is left open.
  EXPECT_THAT(api.error().Message(),
              testing::StartsWith("libcurl is not installed: libcurl-missing.so.4: cannot open shared object file"));
  EXPECT_TRUE(api.error().Is(ErrorKind::kUnavailable));
}


// ---- Streaming answers ----------------------------------------------------

// The body's parts are handed on as they arrive: the second part is sent
// only after the reader has the first, and the end of the body reads as 0.
TEST(ClientStreamTest, BodyArrivesInParts) {
  std::promise<void> firstRead;
  // A std::function must be copyable and a plain future is not, so the handler gets a shared one.
  auto firstReadDone = firstRead.get_future().share();
  HttpStub stub([firstReadDone](const StubRequest&, int fd) {
    // There is no Content-Length, so the body lasts until the server shuts down its sending side.
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/connect+json\r\nConnection: close\r\n\r\nfirst");
    // The wait is limited so that a failed check, which leaves the test before the promise is set,
    // cannot hold up the stub's destructor for good.
    firstReadDone.wait_for(std::chrono::seconds(20));
    SendAll(fd, "second");
    ::shutdown(fd, SHUT_WR);
  });
  Request req;
  req.method = "POST";
  req.url = stub->URL("/stream");
  req.body = "x";
  // Must return while the body is unfinished, or the second part would never be sent in time. The
  // Client here is a temporary, so the stream also has to work after its client is gone.
  auto stream = Client().Open(Context::Background(), req);
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ((*stream)->Head().status_code, 200);
  EXPECT_EQ((*stream)->Head().header.Get("content-type"), "application/connect+json");
  char buf[64];
  auto n = (*stream)->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "first");
  firstRead.set_value();
  std::string rest;
  for (;;) {
    // The buffer is smaller than the six bytes of "second", so what does not fit has to be kept
    // for the following Read.
    auto k = (*stream)->Read(buf, 3);
    ASSERT_TRUE(k) << k.error().Message();
    if (*k == 0) break;
    rest.append(buf, *k);
  }
  EXPECT_EQ(rest, "second");
}

// Close from another thread ends a read that waits for more; so does the
// end of the stream's context.
TEST(ClientStreamTest, CloseAndContextEndAWaitingRead) {
  HttpStub stub([](const StubRequest&, int fd) {
    // A head and no body: Open can return, and the Read after it has nothing to give and blocks.
    SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    WaitForClose(fd);
  });
  Request req;
  req.url = stub->URL("/");
  {
    auto stream = Client().Open(Context::Background(), req);
    ASSERT_TRUE(stream) << stream.error().Message();
    // Declared after the stream, so it is joined before the stream is destroyed; a stream has to
    // outlive any call to Close.
    std::jthread closer([&] {
      // Usually Read is already blocked when Close comes. Should Close win the race, Read must
      // fail with the same kind, so the test does not hang on the timing.
      std::this_thread::sleep_for(milliseconds(100));
      (*stream)->Close();
    });
    char buf[8];
    auto n = (*stream)->Read(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(ErrorKind::kClosed));
  }
  {
    // The 200 ms cover the whole stream: Open finishes well within them, and the Read that follows
    // is ended by the same context.
    Context ctx = Context::Background().WithTimeout(milliseconds(200));
    auto stream = Client().Open(ctx, req);
    ASSERT_TRUE(stream) << stream.error().Message();
    char buf[8];
    auto n = (*stream)->Read(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(ErrorKind::kDeadline)) << n.error().Message();
  }
  // Nothing listening: Do's error.
  req.url = "http://127.0.0.1:" + std::to_string(base::ClosedPort()) + "/";
  // Without a connection there is no stream to report the failure later, so Open itself returns
  // the error.
  auto refused = Client().Open(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kUnavailable));
}

}  // namespace
}  // namespace pellora::net
