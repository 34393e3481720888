// A scripted stand-in for Codex's app-server in tests: a WebSocket server
// on a unix socket in a temporary Codex home that answers requests from a
// table of methods, records every frame the client sends, and pushes
// notifications and requests to the connected client. Thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/pace_testing.h"
#include "base/files.h"
#include "base/path.h"
#include "codex/appserver/appserver.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"

namespace pellora::appserver::appservertest {

// An upper limit, not a delay: the waits below return as soon as their condition holds, so only a
// failing test takes this long.
inline constexpr base::Duration kPatience = base::seconds(20) * base::kSanitizerPace;

// A temporary folder, removed at the end; short, so a socket fits in it.
struct tempHome {
  std::string path;
  tempHome() {
    // A writable array because mkdtemp replaces the X's in place. The folder's 16 characters and
    // the 43 of "/app-server-control/app-server-control.sock" make 59, within the 104 bytes macOS
    // and the 108 Linux allow for a socket path.
    char pattern[] = "/tmp/cxas-XXXXXX";
    char* made = ::mkdtemp(pattern);
    path = made ? made : "";
  }
  ~tempHome() { (void)base::RemoveAll(path); }
};

// A thread object as Codex 0.155.1 sends it, with the given status type.
inline json::Value threadObject(const std::string& id, const std::string& status = "idle") {
  // A fresh value on each call, so a test can overwrite single members before sending it.
  return {{"id", id},           {"sessionId", id},     {"forkedFromId", nullptr}, {"parentThreadId", nullptr},
          {"preview", "hi"},    {"ephemeral", false},  {"modelProvider", "stub"}, {"model", "gpt-5.5"},
          {"createdAt", 1700000000}, {"updatedAt", 1700000001}, {"status", {{"type", status}}},
          {"path", "/tmp/rollout-" + id + ".jsonl"}, {"cwd", "/work/project"}, {"cliVersion", "0.155.1"},
          {"source", "vscode"}, {"agentNickname", nullptr}, {"agentRole", nullptr}, {"name", nullptr}};
}

// What a method answers: a result, or an error object when `error` is set.
struct answer {
  // Ignored when `error` is set; a reply carries one or the other.
  json::Value result;
  std::optional<json::Value> error;
};
using method = std::function<answer(const json::Value& params)>;

// `mu` guards the answers, the user agent, the connections and the frames. It is released before a
// handler runs and before a socket is written or closed, so a slow client cannot block the test's
// thread on the lock. `start` and `stop` do not lock for the server itself and belong to one
// thread.
class stubServer {
 public:
  explicit stubServer(const std::string& codex_home) : socket(SocketPathOf(codex_home)) {
    (void)base::MkdirAll(base::Dir(socket), 0700);
    // Reads userAgent when asked, so setUserAgent takes effect at the next initialize, without a
    // new handler.
    answers["initialize"] = [this](const json::Value&) {
      std::lock_guard lock(mu);
      return answer{{{"userAgent", userAgent}, {"codexHome", "/x"}}, std::nullopt};
    };
    // One empty page with no cursor: by default the server has no threads loaded.
    answers["thread/loaded/list"] = [](const json::Value&) {
      return answer{{{"data", json::Value::array()}, {"nextCursor", nullptr}}, std::nullopt};
    };
  }
  ~stubServer() { stop(); }

  void start() {
    auto router = std::make_shared<net::Router>();
    (void)router->Handle("GET /", [this](net::ResponseWriter& w, net::ServerRequest& r) { serve(w, r); });
    // The socket is opened here, before the serving thread exists, so a client can connect once
    // this returns. If it fails, the assertion leaves `server` null and `stop` has nothing to do.
    auto l = net::ListenUnix(socket, true);
    ASSERT_TRUE(l) << l.error().Message();
    server = std::make_unique<net::Server>(std::move(*l), router);
    serving = std::thread([this] { (void)server->Serve(); });
  }
  // Connections are dropped first so that their blocked reads end; the thread is joined before the
  // server it uses is destroyed. A second call returns at once. Answers and recorded frames stay,
  // so after another `start` the counts continue.
  void stop() {
    if (!server) return;
    dropAll();
    server->Close();
    serving.join();
    server.reset();
    (void)base::Remove(socket);
  }

  // Sets what `name` answers.
  void on(const std::string& name, method m) {
    std::lock_guard lock(mu);
    answers[name] = std::move(m);
  }
  void setUserAgent(std::string agent) {
    std::lock_guard lock(mu);
    userAgent = std::move(agent);
  }

  // Writes a frame to every connected client.
  void push(const std::string& frame) {
    // Copied under the lock and written outside it. The shared pointers keep each socket alive
    // even if its `serve` ends meanwhile.
    std::vector<std::shared_ptr<net::WebSocket>> to;
    {
      std::lock_guard lock(mu);
      to = conns;
    }
    for (auto& ws : to) (void)ws->Write(base::Context::Background(), frame, net::MessageKind::kText, kPatience);
  }
  void pushJSON(const json::Value& v) { push(*json::Marshal(v)); }

  // Drops every connection at once.
  void dropAll() {
    std::vector<std::shared_ptr<net::WebSocket>> to;
    {
      std::lock_guard lock(mu);
      // Empties the list in one step, so connectedNow is false before the first socket closes; the
      // later erase in `serve` then finds nothing.
      to.swap(conns);
    }
    for (auto& ws : to) ws->CloseNow();
  }

  // Every frame received, per connection in order.
  std::vector<std::vector<std::string>> frames() {
    std::lock_guard lock(mu);
    return received;
  }
  // Waits until `pred` holds over the frames received.
  bool waitFrames(const std::function<bool(const std::vector<std::vector<std::string>>&)>& pred) {
    // `pred` runs with `mu` held and must not call the stub's own methods, which would deadlock.
    // It is tested before the first wait, so frames that came earlier count.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return pred(received); });
  }
  // Waits until a request of `name` has come, and returns its params.
  json::Value waitRequest(const std::string& name, int nth = 1) {
    json::Value found;
    waitFrames([&](const auto& all) {
      // Starts from zero at each wake because the whole record is scanned again. The count runs
      // connection by connection, not by time: with one match on the first connection and two on
      // the second, nth = 2 is the second connection's first. A timeout returns null.
      int seen = 0;
      for (const auto& c : all) {
        for (const auto& f : c) {
          auto v = json::Parse(f);
          if (v && v->is_object() && v->value("method", "") == name && v->contains("id") && ++seen == nth) {
            found = (*v)["params"];
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  bool connectedNow() {
    std::lock_guard lock(mu);
    return !conns.empty();
  }

  const std::string socket;

 private:
  void serve(net::ResponseWriter& w, net::ServerRequest& r) {
    auto accepted = net::AcceptWebSocket(r, w, {.read_limit = 0});
    if (!accepted) return;
    std::shared_ptr<net::WebSocket> ws = std::move(*accepted);
    std::size_t index = 0;
    {
      std::lock_guard lock(mu);
      conns.push_back(ws);
      received.emplace_back();
      // An index, not a reference: another connection's emplace_back may move the inner lists, but
      // entries are never removed, so the index stays right.
      index = received.size() - 1;
    }
    for (;;) {
      auto m = ws->Read(base::Context::Background());
      if (!m) break;
      {
        std::lock_guard lock(mu);
        received[index].push_back(m->data);
      }
      cv.notify_all();
      auto v = json::Parse(m->data);
      // Notifications and the client's answers to pushed requests are recorded above but get no
      // reply.
      if (!v || !v->is_object() || !v->contains("id") || !v->contains("method")) continue;
      method handler;
      {
        std::lock_guard lock(mu);
        auto it = answers.find((*v)["method"].get<std::string>());
        // Copied so the lock can be released before the call; the initialize handler takes `mu`
        // itself and would deadlock otherwise.
        if (it != answers.end()) handler = it->second;
      }
      json::Value reply = {{"id", (*v)["id"]}};
      if (handler) {
        answer a = handler((*v)["params"]);
        if (a.error) {
          reply["error"] = *a.error;
        } else {
          reply["result"] = a.result;
        }
      } else {
        // JSON-RPC's code for a method that does not exist.
        reply["error"] = {{"code", -32601}, {"message", "unknown method"}};
      }
      (void)ws->Write(base::Context::Background(), *json::Marshal(reply), net::MessageKind::kText, kPatience);
    }
    std::lock_guard lock(mu);
    std::erase(conns, ws);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, method> answers;
  std::string userAgent = "codex_cli_rs/0.155.1 (Debian 12; x86_64) test";
  std::vector<std::shared_ptr<net::WebSocket>> conns;
  std::vector<std::vector<std::string>> received;
  std::unique_ptr<net::Server> server;
  std::thread serving;
};

// Collects log lines and events, and waits for them.
class recorder {
 public:
  // The sink and the observer keep a pointer to this recorder, so it must outlive the client they
  // are given to.
  base::LogFunc logf() {
    return base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      cv.notify_all();
    });
  }
  Observer observer() {
    return [this](const Event& ev) {
      std::lock_guard lock(mu);
      events.push_back(ev);
      cv.notify_all();
    };
  }
  // Searches everything recorded so far and then each new arrival, so a line logged before the
  // call satisfies it at once. `pred` runs under the lock and must not call the recorder.
  bool waitLine(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] {
      for (const auto& l : lines) {
        if (pred(l)) return true;
      }
      return false;
    });
  }
  bool waitLineWith(const std::string& part) {
    return waitLine([&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  int countLines(const std::string& part) {
    std::lock_guard lock(mu);
    int n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  bool waitEvent(const std::function<bool(const Event&)>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] {
      for (const auto& e : events) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  // An old event is enough. After a reconnect this returns at once for "connected"; waitKindCount
  // with 2 waits for the second one.
  bool waitKind(const std::string& kind) {
    return waitEvent([&](const Event& e) { return e.Kind_ == kind; });
  }
  // Waits until `n` events of the kind have come.
  bool waitKindCount(const std::string& kind, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] {
      return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.Kind_ == kind; }) >= n;
    });
  }
  std::vector<Event> eventsNow() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> linesNow() {
    std::lock_guard lock(mu);
    return lines;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<Event> events;
};

// A client of a stub in `home`, run on a thread of its own until stopped.
class runningClient {
 public:
  // The socket path, log and observer in `extra` are always replaced; the two backoffs only when
  // zero, with short values so that reconnect tests run fast.
  runningClient(const std::string& home, recorder& rec, ClientOptions extra = {}) {
    extra.SocketPath = SocketPathOf(home);
    extra.Logf = rec.logf();
    extra.Observer_ = rec.observer();
    if (extra.MinBackoff == base::Duration::zero()) extra.MinBackoff = base::milliseconds(20);
    if (extra.MaxBackoff == base::Duration::zero()) extra.MaxBackoff = base::milliseconds(100);
    client = std::make_unique<Client>(std::move(extra));
    // Set before the thread starts, since Run reads it there.
    ctx = base::Context::Background().WithCancel();
    runner = std::thread([this] { (void)client->Run(ctx); });
  }
  ~runningClient() { stop(); }
  // Returns once Run has ended, and does nothing the second time, so a test may stop early and
  // leave the rest to the destructor. `client` still exists afterwards and can be queried.
  void stop() {
    if (!runner.joinable()) return;
    ctx.Cancel();
    runner.join();
  }
  std::unique_ptr<Client> client;
  base::Context ctx = base::Context::Background();
  std::thread runner;
};

}  // namespace pellora::appserver::appservertest
