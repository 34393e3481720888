// The scene host on a daemon of its own sandbox: scenes adapted per app and
// counted, line scenes sent just before their line's `speaking`, onSent after
// a release and never after a drop, and the pairing gate in front of it all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/eventually_testing.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenes.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "json/marshal.h"
#include "protocol/scene.h"
#include "scene/scene.h"
#include "voice/engine.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// The JSON frames queued for an app so far, as compact text, taken out.
std::vector<std::string> sceneFramesOf(hubClient& c) {
  // Receiving empties the app's queue, so a second call returns just what was queued since the
  // first. Frames that hold something other than a JSON value are taken out too, but not returned.
  std::vector<std::string> out;
  while (auto f = c.send.TryReceive()) {
    if (const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json))
      out.push_back(json::Marshal(**v).value_or("?"));
  }
  return out;
}

// A diff with a style whose size keeps its own number text.
const char* kDiffScene = R"({"format":"pellora.scene/0","summary":"A one-line change.","styles":{"big":{"size":12.50}},
  "root":{"type":"diff","id":"d","style":"big","first_line":10,"source":"+a\n-b\n c"}})";

// Each test gets a daemon with pairing off. Apps are hubClient objects added to the hub by the
// test, and sceneFramesOf reads their send queues directly.
class SceneHostTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override { Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})"); }
  void TearDown() override { engine->let(); }
  std::shared_ptr<hubClient> App(std::string_view scenes, std::string_view types = "", bool paired = true) {
    auto c = std::make_shared<hubClient>(nullptr);
    c->scenes = sceneCapsFromQuery(scenes, types);
    if (paired) c->device = "dev1";
    d->hub->add(c);
    return c;
  }
  json::Value Doc(std::string_view text) {
    // A text that does not decode fails the test but still yields a value. Documents that decode
    // yet break the scene rules pass through, which the failure tests rely on.
    auto v = scene::decode(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }
  std::shared_ptr<speechtest::GateEngine> engine = std::make_shared<speechtest::GateEngine>();
};

// `base` names no node types and so gets the twelve base types, which do not include diff; `walks`
// names diff. One sendScene call therefore sends the same document in two forms.
TEST_F(SceneHostTest, ADocumentGoesToEachAppAdaptedToWhatItDraws) {
  auto base = App("pellora.scene/0");
  auto walks = App("pellora.scene/0.2", "stack,text,code,diff");
  protocol::Scene ev;
  ev.scene_id = d->sceneWaits->nextID();
  ev.plugin = "scene";
  EXPECT_THAT(ev.scene_id, MatchesRegex("s[0-9]+-1"));
  auto [count, st] = sendScene(*d, std::nullopt, Doc(kDiffScene), ev);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(count, 2);
  EXPECT_THAT(logged(), HasSubstr("scene " + ev.scene_id + " from scene sent to 2 of 2 clients (await false, preview false)"));

  auto got = sceneFramesOf(*base);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr(R"({"type":"scene","scene_id":")" + ev.scene_id + R"(","plugin":"scene","scene":{)"));
  // For `base` the diff becomes a code node: of "+a", "-b" and " c" the removed line goes and the
  // others lose their marker, which leaves "a\nc". The id, style and first_line carry over.
  EXPECT_THAT(got[0], HasSubstr(R"("root":{"type":"code","source":"a\nc","id":"d","style":"big","first_line":10})"));
  EXPECT_THAT(got[0], HasSubstr(R"("size":12.50)"));
  got = sceneFramesOf(*walks);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr(R"("styles":{"big":{"size":12.50}},"root":{"type":"diff","id":"d","style":"big","first_line":10,"source":"+a\n-b\n c"}})"));

  // An explicit list: an app that draws no scenes is skipped and not counted.
  auto plain = App("");
  auto [one, ok] = sendScene(*d, std::vector<clientRef>{plain, base}, Doc(kDiffScene), ev);
  EXPECT_TRUE(ok);
  EXPECT_EQ(one, 1);
  EXPECT_TRUE(sceneFramesOf(*plain).empty());
  EXPECT_EQ(sceneFramesOf(*base).size(), 1u);

  // A document with a problem goes to nobody.
  auto [none, bad] = sendScene(*d, std::nullopt, Doc(R"({"format":"pellora.scene/0","summary":"S","root":{"type":"nope"}})"), ev);
  // Validation comes before the loop over recipients, so one bad node type keeps the frame from
  // both apps and the count stays 0.
  EXPECT_EQ(none, 0);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("scene does not validate: /root/type: \"nope\" is not one of"));
  EXPECT_TRUE(sceneFramesOf(*base).empty());
  EXPECT_TRUE(sceneFramesOf(*walks).empty());
  // sendScene uses the id in `ev` and draws none itself, so after three sends this is still only
  // the second id.
  EXPECT_THAT(d->sceneWaits->nextID(), MatchesRegex("s[0-9]+-2"));
}

TEST_F(SceneHostTest, ALineSceneReachesEveryAppBeforeItsLineAndThenRunsOnSent) {
  d->queue->SetEngine(engine);
  auto early = App("pellora.scene/0");
  protocol::Scene ev;
  ev.scene_id = d->sceneWaits->nextID();
  auto line = newLineScene(*d, Doc(kDiffScene), ev);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->event.await);
  // The fallbacks differ, so two failed serialisations could not pass as equal.
  EXPECT_EQ(json::Marshal(line->raw).value_or(""), json::Marshal(Doc(kDiffScene)).value_or("-"));
  std::atomic<int> sent{0};
  line->onSent = [&] { ++sent; };
  const std::string id = d->sayPart("Here is the change.", "pellora", d->pelloraIdentity(), true, line, nullptr, true,
                                    nullptr);
  ASSERT_FALSE(id.empty());
  auto late = App("pellora.scene/0.2", "diff,stack,text");  // connected after the line was registered
  // The line's audio is held back up to here, which lets `late` join in time: releaseScene asks
  // the hub for its scene clients when it sends, not when the line was queued.
  engine->let();
  for (const auto& app : {early, late}) {
    std::vector<std::string> frames;
    ASSERT_TRUE(base::Eventually([&] {
      // Each poll empties the queue, so frames are gathered across polls. Otherwise a scene taken
      // in one poll would be lost when `speaking` arrives in the next.
      for (std::string& f : sceneFramesOf(*app)) frames.push_back(std::move(f));
      return std::any_of(frames.begin(), frames.end(), [](const std::string& f) { return f.find(R"("type":"speaking")") != std::string::npos; });
    }));
    auto scene = std::find_if(frames.begin(), frames.end(), [](const std::string& f) { return f.find(R"("type":"scene")") != std::string::npos; });
    auto speaking = std::find_if(frames.begin(), frames.end(), [](const std::string& f) { return f.find(R"("type":"speaking")") != std::string::npos; });
    ASSERT_NE(scene, frames.end());
    EXPECT_LT(scene, speaking);
    EXPECT_THAT(*scene, HasSubstr(R"("say":"Here is the change.","await":true,"scene":{)"));
    EXPECT_THAT(*speaking, HasSubstr(R"("scene_id":")" + ev.scene_id + "\""));
  }
  // One release runs onSent once, not once per app, so two apps still give 1.
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(d->pelloraFeed->history().back().scene_id, ev.scene_id);
  EXPECT_THAT(json::Marshal(d->pelloraFeed->history().back().scene).value_or(""), HasSubstr(R"("size":12.50)"));
  d->releaseScene(id);  // gone already: nothing more
  EXPECT_EQ(sent.load(), 1);
}

TEST_F(SceneHostTest, OnSentRunsAfterAFailedReleaseButNeverAfterADrop) {
  auto app = App("pellora.scene/0");
  std::atomic<int> sent{0};
  auto dropped = std::make_shared<lineScene>();
  dropped->resolved = Doc(kDiffScene);
  dropped->onSent = [&] { ++sent; };
  d->sceneWaits->wait("u-drop", dropped);
  // dropScene takes the entry out without calling onSent; the release that follows finds nothing
  // under the id and returns at once.
  d->dropScene("u-drop");
  d->releaseScene("u-drop");
  EXPECT_EQ(sent.load(), 0);

  // This scene is registered by hand because newLineScene would refuse a document without a root.
  // sendScene then fails inside releaseScene, which logs the error and runs onSent all the same.
  auto broken = std::make_shared<lineScene>();
  broken->event.scene_id = "s1-9";
  broken->resolved = Doc(R"({"format":"pellora.scene/0"})");
  broken->onSent = [&] { ++sent; };
  d->sceneWaits->wait("u-broken", broken);
  d->releaseScene("u-broken");
  EXPECT_EQ(sent.load(), 1);
  EXPECT_THAT(logged(), HasSubstr("scene s1-9: scene does not validate: /: missing required property \"root\""));
  EXPECT_TRUE(sceneFramesOf(*app).empty());

  // A document that does not validate makes no line scene.
  protocol::Scene ev;
  ev.scene_id = "s1-10";
  EXPECT_FALSE(newLineScene(*d, Doc(R"({"format":"pellora.scene/1","summary":"S","root":{"type":"text","text":"x"}})"), ev));
  EXPECT_THAT(logged(), HasSubstr(R"(scene s1-10 does not validate, said without it: /format: must be "pellora.scene/0")"));
}

TEST_F(SceneHostTest, WithPairingRequiredAnUnpairedAppGetsNoScene) {
  // SetUp already started a daemon with pairing off. It is replaced by one whose config leaves
  // `pairing` out, and the clientSeesSessions assertion below confirms that an app with no device
  // is then kept out.
  d.reset();
  config::testing::Sandbox::Write(sandbox.state() + "/state.json", R"({"version":1,"sessions":[]})");
  Start(R"({"engine":"log","summarize":false,"listen_addr":""})");
  auto paired = App("pellora.scene/0");
  auto stranger = App("pellora.scene/0", "", /*paired=*/false);
  ASSERT_FALSE(d->clientSeesSessions(*stranger));
  protocol::Scene ev;
  ev.scene_id = d->sceneWaits->nextID();
  auto [all, st] = sendScene(*d, std::nullopt, Doc(kDiffScene), ev);
  EXPECT_EQ(all, 1);
  // Naming the stranger in the list makes no difference: sendScene checks each recipient either
  // way, and a skipped app is not an error, just not counted.
  auto [asked, st2] = sendScene(*d, std::vector<clientRef>{stranger}, Doc(kDiffScene), ev);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(sceneFramesOf(*paired).size(), 1u);
  EXPECT_TRUE(sceneFramesOf(*stranger).empty());
}

}  // namespace
}  // namespace pellora::daemon
