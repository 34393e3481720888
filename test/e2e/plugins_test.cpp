// Scenes and plugins end to end, on a real daemon whose home lies under
// /tmp: a plugin built by the model (test/fakes/claude), previewed to the
// apps, approved, run through the real bubblewrap by POST /scene and by an
// app's scene_request; a pick of nothing; samples and a posted document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/process.h"
#include "base/strings.h"
#include "e2e/e2e.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// Why plugins cannot run here, or empty when bubblewrap makes namespaces.
std::string noBubblewrap() {
  if (::access("/usr/bin/bwrap", X_OK) != 0) return "/usr/bin/bwrap is not installed";
  base::RunOptions o;
  o.args = {"/usr/bin/bwrap", "--unshare-net", "--unshare-pid", "--ro-bind", "/", "/", "--dev", "/dev",
            "--proc", "/proc", "/bin/true"};
  o.timeout = std::chrono::seconds(20);
  auto r = base::Run(o);
  if (!r || !r->exit.Success()) return "bwrap cannot make namespaces here";
  return "";
}

// The worked example as the model would answer the builder, in a code fence.
std::string exampleAnswer() {
  const std::string dir = std::string(PELLORA_TESTDATA) + "/../src/plugin/examples/recent-commits/";
  nlohmann::json files;
  files["manifest.json"] = nlohmann::json::parse(ReadAll(dir + "manifest.json"));
  // On a busy machine starting the sandbox and Python under the sanitizers
  // can take most of the example's 8 s: these runs may take a minute.
  files["manifest.json"]["run"]["timeout_ms"] = 60000;
  files["main.py"] = ReadAll(dir + "main.py");
  files["scene.json"] = nlohmann::json::parse(ReadAll(dir + "scene.json"));
  return "Here it is:\n```json\n" + nlohmann::json{{"files", files}}.dump() + "\n```\n";
}

class PluginsE2E : public DaemonTest {
 protected:
  void SetUp() override {
    if (std::string why = noBubblewrap(); !why.empty()) GTEST_SKIP() << why;
    std::filesystem::create_directories(model);
    const std::string repo = home.Home() + "/Code/pellora";
    std::filesystem::create_directories(repo);
    base::RunOptions git;
    git.args = {"bash", "-ec", "git init -q && git commit -q --allow-empty -m One && git commit -q --allow-empty -m Two"};
    git.dir = repo;
    git.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.Home(), "GIT_AUTHOR_NAME=Tavi",
                                       "GIT_AUTHOR_EMAIL=t@x", "GIT_COMMITTER_NAME=T", "GIT_COMMITTER_EMAIL=t@x"};
    auto made = base::Run(git);
    ASSERT_TRUE(made && made->exit.Success());
    addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "summarize": false})",
                     {"FAKE_CLAUDE_DIR=" + model});
  }
  void ModelSays(const std::string& text) { std::ofstream(model + "/out") << text; }
  std::unique_ptr<net::WebSocket> Connect(const std::string& query) {
    auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending" + query);
    EXPECT_TRUE(ws) << ws.error().Message();
    if (!ws) return nullptr;
    EXPECT_TRUE((*ws)->Read(Ctx()));  // the hello
    return std::move(*ws);
  }
  // The next JSON message of `type`, skipping others; a scene status with
  // an error, which no scene follows, fails at once.
  static nlohmann::json NextOfType(net::WebSocket& ws, const std::string& type) {
    for (int i = 0; i < 50; ++i) {
      auto m = ws.Read(Ctx());
      if (!m) {
        ADD_FAILURE() << "no " << type << ": " << m.error().Message();
        return nullptr;
      }
      if (m->kind == net::MessageKind::kBinary) continue;
      auto v = nlohmann::json::parse(m->data, nullptr, false);
      if (v.is_object() && v["type"] == type) return v;
      if (v.is_object() && v["type"] == "scene_status" && type != "scene_status" && v.contains("error")) {
        ADD_FAILURE() << "no " << type << ": " << v.dump();
        return nullptr;
      }
    }
    ADD_FAILURE() << "no " << type << " in 50 messages";
    return nullptr;
  }
  nlohmann::json PostJSON(const std::string& path, const std::string& body) {
    auto resp = Post(d, path, body);
    EXPECT_EQ(resp.status_code, 200) << path << ": " << resp.body;
    auto v = nlohmann::json::parse(resp.body, nullptr, false);
    EXPECT_TRUE(v.is_object()) << resp.body;
    return v;
  }

  std::string model = home.State() + "/../model";
  std::string addr;
};

TEST_F(PluginsE2E, APluginIsBuiltPreviewedApprovedAndShown) {
  auto base = Connect("&scenes=pellora.scene/0");
  auto walks = Connect("&scenes=pellora.scene/0.2&scene_types=stack,text,code,diff");
  auto plain = Connect("");
  ASSERT_TRUE(base && walks && plain);

  ModelSays("nope");
  auto failed = PostJSON("/plugins/build", R"({"request":"show me recent commits"})");
  EXPECT_EQ(failed["error"], "no plugin passed after 4 attempts");
  EXPECT_EQ(failed["build"]["attempts"].size(), 4u);

  ModelSays(exampleAnswer());
  auto built = PostJSON("/plugins/build", R"({"request":"show me recent commits"})");
  ASSERT_FALSE(built.contains("error")) << built.dump();
  const std::string draft = built["build"]["draft_id"];
  EXPECT_THAT(draft, MatchesRegex("show-me-recent-commits-[0-9]+"));
  auto preview = NextOfType(*base, "scene");
  EXPECT_EQ(preview["preview"], true);
  EXPECT_EQ(preview["plugin"], "recent-commits");
  for (const char* id : {R"("id":"c0")", R"("id":"c1")", R"("id":"c2")"}) EXPECT_THAT(preview.dump(), HasSubstr(id));

  auto approved = PostJSON("/plugins/approve", R"({"draft_id":")" + draft + R"("})");
  EXPECT_EQ(approved["installed"], "recent-commits");
  d.WaitForLog("plugin recent-commits 0.1.0 installed; approved: data: git.log; reads: ~/Code; no network");

  // Run in the sandbox, from a home under /tmp.
  auto shown = PostJSON("/scene", R"({"plugin":"recent-commits"})");
  ASSERT_FALSE(shown.contains("error")) << shown.dump();
  EXPECT_EQ(shown["run"]["calls"], nlohmann::json::array({"git.log"}));
  EXPECT_TRUE(shown["run"]["timings_ms"].contains("send"));
  auto frame = NextOfType(*base, "scene");
  EXPECT_EQ(frame["scene_id"], shown["scene_id"]);
  EXPECT_THAT(frame.dump(), HasSubstr(R"("title":"Two")"));

  // An app's own request: its scene, with its request id; one that draws
  // no scenes is told so.
  ASSERT_TRUE(base->Write(Ctx(), R"({"type":"scene_request","request_id":"r1","plugin":"recent-commits"})",
                          net::MessageKind::kText, base::seconds(5)));
  auto asked = NextOfType(*base, "scene");
  EXPECT_EQ(asked["request_id"], "r1");
  ASSERT_TRUE(plain->Write(Ctx(), R"({"type":"scene_request","request_id":"r2","plugin":"recent-commits"})",
                           net::MessageKind::kText, base::seconds(5)));
  auto refused = NextOfType(*plain, "scene_status");
  EXPECT_EQ(refused["request_id"], "r2");
  EXPECT_EQ(refused["error"], "this app did not say it draws scenes");

  // The model picks nothing.
  ModelSays(R"({"plugin": null})");
  auto none = PostJSON("/scene/ask", R"({"text":"what is the weather"})");
  EXPECT_EQ(none["shown"], false);
  EXPECT_FALSE(none.contains("total_ms"));
  const std::string last = base::TrimSpace(ReadAll(model + "/count"));
  EXPECT_THAT(ReadAll(model + "/stdin." + last), HasSubstr(R"(installed:
[{"description":"The last few commits in a project)"));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(PluginsE2E, SamplesAndPostedDocuments) {
  auto base = Connect("&scenes=pellora.scene/0");
  auto walks = Connect("&scenes=pellora.scene/0.2&scene_types=stack,text,code,diff");
  ASSERT_TRUE(base && walks);
  auto nope = PostJSON("/scene/show", R"({"sample":"nope"})");
  const std::string listed = nope["error"];
  EXPECT_THAT(listed, testing::StartsWith("no sample called \"nope\"; there are: "));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ','), 11) << listed;

  auto sent = PostJSON("/scene/show", R"({"scene":{"format":"pellora.scene/0","summary":"A one-line change.",)"
                                      R"("styles":{"big":{"size":12.50}},"root":{"type":"diff","id":"d","style":"big",)"
                                      R"("first_line":10,"source":"+a\n-b\n c"}}})");
  EXPECT_EQ(sent["clients"], 2);
  auto asCode = base->Read(Ctx());
  ASSERT_TRUE(asCode);
  EXPECT_THAT(asCode->data, HasSubstr(R"("root":{"type":"code","source":"a\nc")"));
  auto unchanged = walks->Read(Ctx());
  ASSERT_TRUE(unchanged);
  EXPECT_THAT(unchanged->data, HasSubstr(R"("styles":{"big":{"size":12.50}},"root":{"type":"diff")"));
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
