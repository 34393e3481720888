// Fuzz target of agy's language-server answers: a stub language server on
// 127.0.0.1 answers the client's unary calls with the bytes (the first byte
// picks the call and the status: mostly 200, now and then a refusal), and
// the client reads the answer as it does for the daemon.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "antigravity/lsapi/client.h"
#include "base/fuzz_testing.h"
#include "net/router.h"
#include "net/server.h"

namespace pellora::lsapi::fuzz_answers {

struct Stub {
  std::mutex mu;
  int status = 200;
  std::string body;
  std::unique_ptr<net::Server> server;
  std::thread thread;
  std::string addr;

  Stub() {
    auto router = std::make_shared<net::Router>();
    (void)router->Handle("/", [this](net::ResponseWriter& w, net::ServerRequest&) {
      std::lock_guard lock(mu);
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(body);
    });
    auto l = net::ListenTCP("127.0.0.1:0");
    if (!l) std::abort();
    addr = l->Addr();
    server = std::make_unique<net::Server>(std::move(*l), router);
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Stub() {
    server->Close();
    thread.join();
  }
};

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  static Stub stub;
  if (size == 0) return 0;
  const unsigned pick = data[0];
  {
    std::lock_guard lock(stub.mu);
    stub.status = (pick & 0xf0) == 0xf0 ? 401 : (pick & 0xf0) == 0xe0 ? 500 : 200;
    stub.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  Client c{stub.addr, "tok", nullptr};
  auto ctx = base::Context::Background();
  switch (pick % 4) {
    case 0:
      (void)c.GetAllCascadeTrajectories(ctx);
      break;
    case 1:
      (void)c.GetSlashCommands(ctx, "0fa2f0a2-0000-4000-8000-000000000001", RawJSON{"{\"a\":1}"});
      break;
    case 2:
      (void)c.SetTitle(ctx, "0fa2f0a2-0000-4000-8000-000000000001", "a title");
      break;
    default:
      (void)c.CallRaw(ctx, "GetUserStatus");
      break;
  }
  return 0;
}

PELLORA_FUZZ_TARGET(
    {.name = "lsapi_answers",
     .one = fuzzOne,
     .package = "src/antigravity/lsapi",
     .samples =
         {std::string(1, '\0') +
              R"({"trajectorySummaries":{"0fa2f0a2-0000-4000-8000-000000000001":{"summary":"s","stepCount":4,"status":"CASCADE_RUN_STATUS_IDLE","lastModifiedTime":"2026-03-01T10:00:00Z","workspaces":[{"workspaceFolderAbsoluteUri":"file:///w"}],"annotations":{"title":"\"t\"","x":{"y":1}}}}})",
          std::string("\x01") +
              R"({"commands":[{"name":"model","description":"choose","aliases":["m"],"argumentHint":"name"},{"name":"mcp"}]})",
          std::string("\x02") + R"({"trajectorySummaries":{}})",
          std::string("\xf0") + R"({"code":"unauthenticated","message":"invalid CSRF token"})",
          std::string("\xe3") + R"({"code":"internal","message":"boom"})"},
     .words = {"\"trajectorySummaries\"", "\"annotations\"", "\"commands\"", "\"workspaces\"", "\"code\"",
               "\"message\""},
     .growers = {fuzzing::grow::LongString},
     .grow_text = std::string(1, '\0') + R"({"commands":[{"name":"model","description":"choose"}]})"});

}  // namespace pellora::lsapi::fuzz_answers
