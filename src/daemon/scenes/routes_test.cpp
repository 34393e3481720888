// The scene and plugin routes on a daemon of its own sandbox: documents and
// samples shown at once or with a line, plugin drafts previewed and
// approved, and the plugin machinery set up once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "voice/engine.h"
#include "voice/queue.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenes.h"
#include "daemon/speech/speech_testing.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "net/server.h"
#include "plugin/plugin_testing.h"
#include "scene/samples.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// The JSON frames queued for an app so far, as compact text, taken out.
std::vector<std::string> routeFramesOf(hubClient& c) {
  std::vector<std::string> out;
  while (auto f = c.send.TryReceive()) {
    if (const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json))
      out.push_back(json::Marshal(**v).value_or("?"));
  }
  return out;
}

// An engine whose audio is ready at once.
class routeQuickEngine : public voice::Engine, public voice::Synthesizer {
 public:
  std::string Name() const override { return "quick"; }
  base::Status Speak(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override { return std::vector<std::string>{}; }
  base::Status PlayAudio(const base::Context&, const voice::Bytes&, const std::string&) override { return {}; }
  base::Result<voice::Clip> Synthesize(const base::Context&, const std::string& text, const std::string&) override {
    std::string audio = "audio:" + text;
    return voice::Clip{voice::Bytes(audio.begin(), audio.end()), "audio/wav"};
  }
};

const char* kRouteDiff = R"({"format":"pellora.scene/0","summary":"A one-line change.","styles":{"big":{"size":12.50}},
  "root":{"type":"diff","id":"d","style":"big","first_line":10,"source":"+a\n-b\n c"}})";

class SceneRoutesTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override { Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})"); }
  std::shared_ptr<hubClient> App(std::string_view scenes, std::string_view types = "") {
    auto c = std::make_shared<hubClient>(nullptr);
    c->scenes = sceneCapsFromQuery(scenes, types);
    c->device = "dev1";
    d->hub->add(c);
    return c;
  }
  net::ResponseWriter Call(void (*handler)(Daemon&, net::ResponseWriter&, net::ServerRequest&), const std::string& body) {
    net::ServerRequest r;
    r.method = "POST";
    r.body = body;
    net::ResponseWriter w;
    handler(*d, w, r);
    return w;
  }
  json::Value Answer(const net::ResponseWriter& w) {
    EXPECT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
    auto v = json::Parse(w.Body());
    EXPECT_TRUE(v) << w.Body();
    return v ? *v : json::Value();
  }
};

TEST_F(SceneRoutesTest, ShowRefusesBodiesItCannotReadAndExplainsWhatItCannotShow) {
  for (const char* body : {"", "[1]", R"({"sample":7})", "{\"say\":"}) {
    auto w = Call(&handleSceneShow, body);
    EXPECT_EQ(w.Status(), 400) << body;
    EXPECT_THAT(w.Body(), StartsWith("not a scene show request: ")) << body;
  }
  auto app = App("pellora.scene/0");
  auto names = scene::SampleNames();
  ASSERT_EQ(names.size(), 12u);
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  EXPECT_EQ(Answer(Call(&handleSceneShow, R"({"sample":"nope","scene":{}})")).dump(),
            json::Value({{"error", "no sample called \"nope\"; there are: " + list}}).dump());

  // Neither a document nor a sample: the validator says why.
  auto none = Answer(Call(&handleSceneShow, "{}"));
  EXPECT_EQ(none["error"], "the scene does not validate");
  ASSERT_TRUE(none["problems"].is_array());
  EXPECT_FALSE(none["problems"].empty());
  auto bad = Answer(Call(&handleSceneShow,
                         R"({"scene":{"format":"pellora.scene/0","summary":"S","root":{"type":"nope"}}})"));
  EXPECT_EQ(bad["error"], "the scene does not validate");
  EXPECT_THAT(bad["problems"].dump(), HasSubstr("/root/type"));
  EXPECT_FALSE(bad.contains("scene_id"));
  EXPECT_TRUE(routeFramesOf(*app).empty());
}

TEST_F(SceneRoutesTest, ShowSendsADocumentToEveryAppAtOnceAndASampleWinsOverIt) {
  auto base = App("pellora.scene/0");
  auto walks = App("pellora.scene/0.2", "stack,text,code,diff");
  auto plain = App("");
  auto got = Answer(Call(&handleSceneShow, std::string(R"({"scene":)") + kRouteDiff + "}"));
  EXPECT_EQ(got["clients"], 2);
  ASSERT_TRUE(got["scene_id"].is_string());
  EXPECT_THAT(got["scene_id"].get<std::string>(), MatchesRegex("s[0-9]+-[0-9]+"));
  EXPECT_FALSE(got.contains("error"));
  auto frames = routeFramesOf(*base);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], HasSubstr(R"("scene_id":")" + got["scene_id"].get<std::string>() + R"(","plugin":"scene")"));
  EXPECT_THAT(frames[0], HasSubstr(R"("root":{"type":"code","source":"a\nc")"));
  EXPECT_THAT(frames[0], HasSubstr(R"("size":12.50)"));
  frames = routeFramesOf(*walks);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], HasSubstr(R"("styles":{"big":{"size":12.50}},"root":{"type":"diff")"));
  EXPECT_TRUE(routeFramesOf(*plain).empty());

  // A sample named beside a broken document is what is shown; a sample's
  // own line is said with it, so the answer holds no count.
  const std::string name = scene::SampleNames().front();
  auto sample = scene::Sample(name);
  ASSERT_TRUE(sample);
  auto shown = Answer(Call(&handleSceneShow, R"({"scene":{"format":"x"},"sample":")" + name + R"("})"));
  EXPECT_FALSE(shown.contains("error")) << shown.dump();
  EXPECT_TRUE(shown["scene_id"].is_string());
  EXPECT_EQ(shown.contains("clients"), sample->Say.empty()) << shown.dump();
}

TEST_F(SceneRoutesTest, ShowWithALineSendsTheSceneJustBeforeTheLine) {
  d->queue->SetEngine(std::make_shared<routeQuickEngine>());
  auto app = App("pellora.scene/0");
  auto got = Answer(Call(&handleSceneShow, std::string(R"({"say":"Here is the change.","scene":)") + kRouteDiff + "}"));
  ASSERT_TRUE(got["scene_id"].is_string()) << got.dump();
  EXPECT_FALSE(got.contains("clients"));
  const std::string id = got["scene_id"];
  std::vector<std::string> frames;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto spoke = [&] {
    return std::any_of(frames.begin(), frames.end(),
                       [](const std::string& f) { return f.find(R"("type":"speaking")") != std::string::npos; });
  };
  while (!spoke() && std::chrono::steady_clock::now() < until) {
    for (std::string& f : routeFramesOf(*app)) frames.push_back(std::move(f));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(spoke());
  auto scene = std::find_if(frames.begin(), frames.end(),
                            [](const std::string& f) { return f.find(R"("type":"scene")") != std::string::npos; });
  ASSERT_NE(scene, frames.end());
  EXPECT_THAT(*scene, HasSubstr(R"("scene_id":")" + id + R"(","plugin":"scene","say":"Here is the change.","await":true)"));
  auto speaking = std::find_if(frames.begin(), frames.end(),
                               [](const std::string& f) { return f.find(R"("type":"speaking")") != std::string::npos; });
  EXPECT_LT(scene, speaking);
}

TEST_F(SceneRoutesTest, ADraftIsPreviewedApprovedAndListed) {
  auto app = App("pellora.scene/0");
  const std::string drafts = sandbox.state() + "/plugins/.drafts/";
  plugin::testing::WriteExample(drafts + "show-me-recent-commits-1");
  EXPECT_EQ(Answer(Call(&handlePluginList, "")).dump(), R"({"plugins":null})");

  for (auto handler : {&handlePluginPreview, &handlePluginApprove, &handleSceneRun}) {
    auto w = Call(handler, R"({"draft_id":""})");
    EXPECT_EQ(w.Status(), 400);
    EXPECT_THAT(w.Body(), testing::AnyOf("draft_id is required\n", "plugin is required\n"));
    EXPECT_EQ(Call(handler, "[").Status(), 400);
  }
  // Blanks pass the check; the store holds no such draft.
  EXPECT_THAT(Answer(Call(&handlePluginPreview, R"({"draft_id":"  "})"))["error"].dump(), HasSubstr("manifest.json"));
  EXPECT_TRUE(Answer(Call(&handlePluginApprove, R"({"draft_id":"  "})")).contains("error"));

  EXPECT_EQ(Answer(Call(&handlePluginPreview, R"({"draft_id":"show-me-recent-commits-1"})")).dump(),
            R"({"plugin":"recent-commits"})");
  auto frames = routeFramesOf(*app);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], HasSubstr(R"("plugin":"recent-commits","version":"0.1.0","preview":true,"say":"Here's the latest on pellora.)"));
  EXPECT_THAT(frames[0], HasSubstr(R"("id":"c2")"));

  EXPECT_EQ(Answer(Call(&handlePluginApprove, R"({"draft_id":"show-me-recent-commits-1"})")).dump(),
            R"({"capabilities":"data: git.log; reads: ~/Code; no network","installed":"recent-commits","version":"0.1.0"})");
  EXPECT_THAT(logged(), HasSubstr("plugin recent-commits 0.1.0 installed; approved: data: git.log; reads: ~/Code; no network"));
  auto listed = Answer(Call(&handlePluginList, ""));
  ASSERT_EQ(listed["plugins"].size(), 1u);
  EXPECT_EQ(listed["plugins"][0]["id"], "recent-commits");
  EXPECT_EQ(listed["plugins"][0]["capabilities"], "data: git.log; reads: ~/Code; no network");

  auto missing = Answer(Call(&handleSceneRun, R"({"plugin":"nope"})"));
  EXPECT_EQ(missing["plugin"], "nope");
  EXPECT_TRUE(missing["error"].is_string());
  EXPECT_FALSE(missing.contains("run"));

  // The runner is set up once, hiding the state directory with its socket.
  pluginKit& kit = plugins(*d);
  EXPECT_EQ(&kit, &plugins(*d));
  EXPECT_EQ(kit.runner.Hide, std::vector<std::string>{sandbox.state()});
  EXPECT_EQ(kit.api.StateDir, sandbox.state());
  EXPECT_EQ(kit.runner.Scratch, sandbox.state() + "/plugin-scratch");
  EXPECT_TRUE(std::filesystem::is_directory(kit.runner.Scratch));

}

TEST_F(SceneRoutesTest, AnAppsSceneRequestForAPluginNotInstalledIsAnsweredToThatAppAlone) {
  auto asking = App("");
  auto other = App("pellora.scene/0");
  d->handleClientMessage(asking, R"({"type":"scene_request","request_id":"r1","plugin":"nope","params":{}})");
  std::vector<std::string> frames;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (frames.empty() && std::chrono::steady_clock::now() < until) {
    frames = routeFramesOf(*asking);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], StartsWith(R"({"type":"scene_status","request_id":"r1","ok":false,"error":")"));
  EXPECT_THAT(frames[0], HasSubstr("nope"));
  EXPECT_TRUE(routeFramesOf(*other).empty());
  // One that names no plugin is logged and left unanswered.
  d->handleClientMessage(asking, R"({"type":"scene_request","request_id":"r2"})");
  EXPECT_THAT(logged(), HasSubstr("client sent a malformed scene_request, ignoring"));
}

}  // namespace
}  // namespace pellora::daemon
