// Latency of a /health-like route on a unix socket under 200 concurrent
// clients, against its idle latency, with a server of net::Server, a Router
// and the JSON writer (no daemon). Each request opens its own connection, as
// the hooks and the command line do. Also prices the parts of a request on
// their own: starting a thread, the router's match, the JSON answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/marshal.h"
#include "net/router.h"
#include "net/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Builds the answer afresh on every call, so the route and the separate JSON timing in main pay
// for the same work.
std::string HealthBody() {
  pellora::json::Value body = pellora::json::Value::object();
  body["attending"] = false;
  body["clients"] = 0;
  body["goroutines"] = 42;
  body["ok"] = true;
  body["sessions_with_mcp"] = pellora::json::Value::array();
  body["started_at"] = "2026-12-17T01:00:00.123456789Z";
  return pellora::json::Marshal(body).value();
}

// One request on a new connection; its latency in microseconds, or a
// negative number on failure.
double OneRequest(const std::string& path) {
  // The clock starts before the socket exists, so the latency covers connecting, sending and
  // reading to the end of the answer.
  auto start = Clock::now();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The struct starts zeroed and the copy stops one byte short, so the path stays NUL-terminated.
  std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    ::close(fd);
    return -1;
  }
  // The read loop below ends when the server closes the connection, and the Connection: close
  // header asks for that. On a connection kept open, recv would go on waiting.
  static const std::string request = "GET /health HTTP/1.1\r\nHost: pellora\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  char buf[4096];
  std::size_t got = 0;
  // Bytes are counted but not parsed: any answer at all makes the request a success, and none
  // makes it a failure.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == 0) return -1;
  return Micros(Clock::now() - start).count();
}

// Latencies are in microseconds and cover successful requests; failures are only counted.
struct Figures {
  double median = 0, p99 = 0, per_second = 0;
  std::size_t failed = 0;
};

// Each client sends its next request when the last one has ended, so at most `clients` requests
// are open at once. The deadline is checked between requests, so one begun just before it still
// runs to its end.
Figures Measure(const std::string& path, int clients, std::chrono::seconds length) {
  std::mutex mu;
  std::vector<double> all;
  std::atomic<std::size_t> failed{0};
  auto until = Clock::now() + length;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      // Each thread gathers its own samples and takes the lock once, after its last request, so
      // the clients do not wait on each other while being timed.
      std::vector<double> mine;
      while (Clock::now() < until) {
        double us = OneRequest(path);
        if (us < 0) {
          ++failed;
        } else {
          mine.push_back(us);
        }
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  Figures f;
  f.failed = failed;
  // With no successful request the figures stay zero, and the indexing below never meets an empty
  // vector.
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.median = all[all.size() / 2];
  // The integer division keeps the index in range: 1000 samples give index 990, and 50 give 49,
  // the last one.
  f.p99 = all[all.size() * 99 / 100];
  f.per_second = static_cast<double>(all.size()) / static_cast<double>(length.count());
  return f;
}

// Mean time of one call in nanoseconds, with the loop's own small cost included.
template <class Fn>
double NanosEach(int n, Fn fn) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

}  // namespace

int main() {
  using namespace pellora;
  char tmpl[] = "/tmp/pellora-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/api.sock";

  auto router = std::make_shared<net::Router>();
  (void)router->Handle("GET /health", [](net::ResponseWriter& w, net::ServerRequest&) {
    net::WriteJSON(w, HealthBody());
  });
  // These routes are never requested; they give the router other patterns to hold beside /health
  // when its match is timed.
  for (const char* pattern : {"POST /hook/stop", "POST /say", "GET /status", "GET /uploads/{name}", "POST /reply"}) {
    (void)router->Handle(pattern, [](net::ResponseWriter&, net::ServerRequest&) {});
  }
  auto listener = net::ListenUnix(path);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  auto server = std::make_shared<net::Server>(std::move(*listener), router);
  // The lambda copies the shared pointer, so the serving thread holds the server alive by itself.
  std::thread serving([server] { (void)server->Serve(); });

  (void)Measure(path, 1, std::chrono::seconds(1));  // warm up
  Figures idle = Measure(path, 1, std::chrono::seconds(3));
  Figures busy = Measure(path, 200, std::chrono::seconds(5));
  std::printf("idle:           median %8.1f us  p99 %8.1f us  %8.0f req/s\n", idle.median, idle.p99, idle.per_second);
  std::printf("200 concurrent: median %8.1f us  p99 %8.1f us  %8.0f req/s  (%zu failed)\n", busy.median, busy.p99,
              busy.per_second, busy.failed);
  std::printf("ratio of medians: %.1f\n", busy.median / idle.median);

  double thread_ns = NanosEach(2000, [] { std::thread([] {}).join(); });
  double router_ns = NanosEach(200000, [&] { (void)router->Find("GET", "/health"); });
  double json_ns = NanosEach(200000, [] { (void)HealthBody(); });
  std::printf("alone: thread start and join %.1f us, router match %.2f us, JSON answer %.2f us\n", thread_ns / 1000,
              router_ns / 1000, json_ns / 1000);

  // Closing comes before the join, which waits for Serve to return. The directory with the socket
  // goes last.
  server->Close();
  serving.join();
  std::filesystem::remove_all(dir);
}
