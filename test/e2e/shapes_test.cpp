// Project pictograms end to end: a stand-in for Workers AI behind the
// Workers AI base-URL setting and the fake `claude` as the noun model; a
// session's first transcript lines start the drawing, the drawing reaches
// the connected app as a `shape` frame, and an app that connects later gets
// it right after its hello.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "e2e/e2e.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

// A 1 × 1 black PNG: all ink once stretched.
constexpr std::string_view kBlackPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg==";

class WorkersAIStub {
 public:
  WorkersAIStub() {
    auto router = std::make_shared<net::Router>();
    (void)router->Handle("POST /client/v4/accounts/acc/ai/run/", [this](net::ResponseWriter& w, net::ServerRequest& r) {
      ++requests;
      {
        std::lock_guard lock(mu);
        bearer = r.header.Get("Authorization");
      }
      w.Headers().Set("Content-Type", "application/json");
      if (requests <= 2) {
        w.WriteHeader(400);
        w.Write(R"({"success":false,"errors":[{"code":7,"message":"bad"}]})");
        return;
      }
      w.Write(std::string(R"({"success":true,"result":{"image":")") + std::string(kBlackPixel) + "\"}}");
    });
    auto listener = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(listener);
    addr = listener->Addr();
    server_ = std::make_unique<net::Server>(std::move(*listener), router);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~WorkersAIStub() {
    server_->Close();
    thread_.join();
  }
  std::string addr;
  std::atomic<int> requests{0};
  std::mutex mu;
  std::string bearer;  // the last request's Authorization, under mu

 private:
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

// Frames until a `shape` frame; its JSON, or null.
nlohmann::json nextShape(net::WebSocket& ws) {
  for (int i = 0; i < 50; ++i) {
    auto m = ws.Read(Ctx());
    if (!m) break;
    auto v = nlohmann::json::parse(m->data, nullptr, false);
    if (v.is_object() && v.value("type", "") == "shape") return v;
  }
  return nullptr;
}

class ShapesTest : public DaemonTest {};

TEST_F(ShapesTest, ADrawingReachesTheAppAndTheNextHello) {
  WorkersAIStub stub;
  const std::string model = home.State() + "/../model";
  std::filesystem::create_directories(model);
  std::ofstream(model + "/out") << "Lighthouse\n";
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "engine": "log"})",
                               {"FAKE_CLAUDE_DIR=" + model, "CLOUDFLARE_ACCOUNT_ID=acc", "CLOUDFLARE_API_TOKEN=tok",
                                "PELLORA_WORKERS_AI_BASE_URL=http://" + stub.addr + "/client/v4"});
  d.WaitForLog("shapes: drawing with @cf/black-forest-labs/flux-2-klein-9b");
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read(Ctx()));  // the hello

  // A first session's drawing fails on both attempts; a second session of
  // the project draws it.
  const std::string dir = home.Home() + "/.claude/projects/-home-ana-web";
  std::filesystem::create_directories(dir);
  const std::string fixture = std::string(PELLORA_TESTDATA) + "/../src/claude/testdata/two_turns.jsonl";
  std::filesystem::copy_file(fixture, dir + "/3f2a.jsonl");
  d.WaitForLog("shapes: drawing \"lighthouse\" for web failed, will try again when a session of it next registers: "
               "attempt 1: status 400: 7 bad; attempt 2: ");
  std::string second = ReadAll(fixture);
  for (std::size_t at = second.find("3f2a"); at != std::string::npos; at = second.find("3f2a", at)) {
    second.replace(at, 4, "5b7c");
  }
  std::ofstream(dir + "/5b7c.jsonl") << second;
  d.WaitForLog("shapes: web is drawn as \"lighthouse\" (");
  {
    std::lock_guard lock(stub.mu);
    EXPECT_EQ(stub.bearer, "Bearer tok");
  }

  nlohmann::json shape = nextShape(**ws);
  ASSERT_TRUE(shape.is_object());
  EXPECT_EQ(shape["noun"], "lighthouse");
  const std::string id = shape["shape_id"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_FALSE(shape["image"].get<std::string>().empty());
  EXPECT_TRUE(std::filesystem::exists(home.State() + "/shapes/" + id + ".png"));

  // A later app: the hello's sessions (the one with a link now) carry the
  // drawing, and its frame comes right after the hello.
  auto attach = Post(d, "/mcp/attach",
                     R"({"type":"attach","session_id":"5b7c","cwd":"/home/ana/web","pid":)" + std::to_string(::getpid()) + "}");
  ASSERT_EQ(attach.status_code, 200) << attach.body;
  auto later = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(later);
  auto hello = (*later)->Read(Ctx());
  ASSERT_TRUE(hello);
  EXPECT_THAT(hello->data, testing::HasSubstr("\"shape_id\":\"" + id + "\""));
  auto next = (*later)->Read(Ctx());
  ASSERT_TRUE(next);
  auto frame = nlohmann::json::parse(next->data, nullptr, false);
  EXPECT_EQ(frame.value("type", ""), "shape");
  EXPECT_EQ(frame.value("shape_id", ""), id);
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
