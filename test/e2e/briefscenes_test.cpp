// Briefing scenes end to end: a kept briefing that asks gets its scene and
// buttons from the fallback rule when the model fails, each app receives the
// backlog as it can draw it, the scene goes with the spoken briefing with
// its cue, the start-up fill-in, and POST /backlog/scene's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/time.h"
#include "e2e/appframes.h"
#include "e2e/e2e.h"
#include "e2e/wavspeech.h"
#include "e2e/webturn.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;

// Shared by MakeWebTurn and StopBody, so the hook names the session whose transcript was made.
constexpr std::string_view kSceneSession = "9b1c";

class BriefScenesE2E : public DaemonTest {
 protected:
  // Sets up a model that works once and then breaks: the briefing gets written, and the scene
  // choice after it has to fall back on the rule.
  void SetUp() override {
    WebTurn turn = MakeWebTurn(home, std::string(kSceneSession));
    transcript = turn.transcript;
    env = turn.env;
    model = home.State() + "/../model";
    // The briefing is the first model call; every later one fails.
    std::ofstream(model + "/out.1") << "Tests pass. Shall I merge it?\n";
    // The numbered file covers call 1 alone and the plain `exit` covers the others. Without this
    // line the failing status would hit the briefing too, and there would be nothing to build a
    // scene for.
    std::ofstream(model + "/exit.1") << "0\n";
    std::ofstream(model + "/exit") << "1\n";
    // Leaves later calls no general answer to print. Removing a file that does not exist is no
    // error, so this holds either way.
    std::filesystem::remove(model + "/out");
  }
  // `more` is pasted in after the last member, so it must begin with a comma, as in `,
  // "briefing_scenes": false`.
  std::string Config(const std::string& more = "") const {
    return R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "speech_fallback": false, "local_tts_url": "http://)" +
           speech.addr + R"(/tts")" + more + "}";
  }
  std::string StopBody() const {
    return R"({"session_id":")" + std::string(kSceneSession) + R"(","transcript_path":")" + transcript + "\"}";
  }
  // The next backlog frame whose first item has answer buttons.
  static json::Value NextBacklogWithOptions(net::WebSocket& ws) {
    // A backlog frame may come before the buttons are ready, so up to 20 of them are tried. A null
    // frame ends the search early; the caller then gets null and a recorded failure, and must
    // check for null before indexing.
    for (int i = 0; i < 20; ++i) {
      json::Value b = NextOfType(ws, "backlog");
      if (b.is_null()) break;
      if (!b["backlog"].empty() && b["backlog"][0].contains("options")) return b;
    }
    ADD_FAILURE() << "no backlog with options";
    return json::Value();
  }
  WavSpeech speech;
  std::string transcript, model;
  std::vector<std::string> env;
};

// Two apps watch the same briefing, one that declares scenes and one that does not, so a single
// run shows both forms of the backlog. Only the first app then asks for it to be played.
TEST_F(BriefScenesE2E, AQuestionGetsItsDecisionSceneByRuleAndShowsItWhenPlayed) {
  std::string addr = StartWith(Config(), env);
  auto scenes = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=away&scenes=pellora.scene/0.3");
  auto plain = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=away");
  ASSERT_TRUE(scenes && plain);
  ASSERT_TRUE((*scenes)->Read(Ctx()));
  ASSERT_TRUE((*plain)->Read(Ctx()));

  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  // Brackets that belong to the log text are escaped; the only capturing group is the id.
  std::string id = d.LogMatch(R"(backlog: retained briefing (u[0-9]+) from web \(web\), 1 waiting)");
  ASSERT_FALSE(id.empty()) << ReadAll(home.Log());
  d.WaitForLog("briefing scene " + id + ": choosing by rule, the model did not answer: ");
  // The lists are empty because no evidence was found, yet there is a scene with 2 answers: the
  // question in the briefing is enough for the rule.
  d.WaitForLog("briefing scene " + id + " (web): scene, chosen rule, 2 answers; found [], shown []; transcript ");

  json::Value drawn = NextBacklogWithOptions(**scenes);
  ASSERT_FALSE(drawn.is_null());
  const json::Value& item = drawn["backlog"][0];
  EXPECT_EQ(item["scene"]["root"]["id"], "decision");
  // The second child holds only the question, without the "Tests pass." before it.
  EXPECT_EQ(item["scene"]["root"]["children"][1]["text"], "Shall I merge it?");
  ASSERT_EQ(item["options"].size(), 2u);
  EXPECT_EQ(item["options"][0]["label"], "Yes");
  EXPECT_EQ(item["options"][0]["reply"], "Yes.");
  EXPECT_EQ(item["options"][1]["reply"], "No.");
  // The app that declared no scenes still gets both buttons, so it can answer without drawing
  // anything.
  json::Value bare = NextBacklogWithOptions(**plain);
  ASSERT_FALSE(bare.is_null());
  EXPECT_FALSE(bare["backlog"][0].contains("scene"));
  EXPECT_EQ(bare["backlog"][0]["options"].size(), 2u);

  // Played: the scene comes first, with the cue at the question's first word.
  ASSERT_TRUE((*scenes)->Write(Ctx(), R"({"type":"backlog_play","item_id":")" + id + "\"}", net::MessageKind::kText,
                               base::seconds(5)));
  // Frames are read one by one here so that a "speaking" frame arriving ahead of the scene fails
  // the test at once. Binary frames carry no JSON and are skipped.
  json::Value shown;
  for (int i = 0; i < 80 && shown.is_null(); ++i) {
    auto m = (*scenes)->Read(Ctx());
    ASSERT_TRUE(m);
    if (m->kind == net::MessageKind::kBinary) continue;
    auto v = json::Parse(m->data);
    ASSERT_TRUE(v);
    ASSERT_NE((*v)["type"], "speaking") << "the scene must come before the line";
    if ((*v)["type"] == "scene") shown = *v;
  }
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["plugin"], "briefing");
  // "Web here. Tests pass. Shall I merge it?": four words before "Shall".
  EXPECT_EQ(shown["scene"]["cues"].dump(), R"([{"word":4,"do":"light","target":"decision"}])");
  // The shared scene_id is what ties the spoken line to the scene sent before it.
  json::Value speaking = NextOfType(**scenes, "speaking");
  EXPECT_EQ(speaking["scene_id"], shown["scene_id"]);
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(BriefScenesE2E, TheRouteAndTheStartUpFillIn) {
  const std::string now = base::Time::Now().UTC().Format("2006-01-02T15:04:05Z");
  // The file has to be in place before StartWith, since the fill-in works on briefings already
  // waiting at start. u7 asks a question and u8 does not, which gives one result of each kind.
  std::ofstream(home.State() + "/backlog.json")
      << R"([{"id":"u7","session_id":"x","project":"api","text":"Tests pass. Shall I merge it?","ts":")" << now
      << R"("},{"id":"u8","session_id":"y","project":"api","text":"Done.","ts":")" << now << R"("}])";
  StartWith(Config(), env);
  d.WaitForLog("briefing scenes: building 2 for briefings waiting from before this start");
  // "Done." asks nothing and has no evidence behind it, so it ends without a scene, while u7 gets
  // one from its question alone.
  d.WaitForLog("briefing scene u8 (api): no scene (nothing found); found [], shown []; transcript ");
  d.WaitForLog("briefing scene u7 (api): scene, chosen rule, 2 answers; found [], shown []; transcript ");

  // A missing id is refused with status 400 and plain text; an unknown id gets a JSON error that
  // names it.
  auto empty = Post(d, "/backlog/scene", "");
  EXPECT_EQ(empty.status_code, 400);
  EXPECT_EQ(empty.body, "item_id is required\n");
  EXPECT_EQ(Post(d, "/backlog/scene", R"({"item_id":"x"})").body, "{\"error\":\"no briefing x is waiting\"}\n");
  auto built = json::Parse(Post(d, "/backlog/scene", R"({"item_id":"u7"})").body);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)["how"], "rule");
  EXPECT_EQ((*built)["text"], "Tests pass. Shall I merge it?");
  EXPECT_EQ((*built)["scene"]["root"]["id"], "decision");
  EXPECT_EQ((*built)["options"].size(), 2u);
  EXPECT_TRUE((*built)["timings"].contains("total"));
  // Every model run of a scene choice (the fill-in's, the route's and their
  // retries) ran in the daemon's neutral directory, not in any project.
  int choices = 0;
  // The leading "0" keeps stoi from throwing when the count text is empty: "" becomes 0, and "5"
  // becomes "05", read as decimal 5.
  const int runs = std::stoi("0" + base::TrimSpace(ReadAll(model + "/count")));
  for (int n = 1; n <= runs; ++n) {
    // Scene choices are recognised by the opening words of their prompt; other model runs are left
    // out of the check.
    if (!ReadAll(model + "/stdin." + std::to_string(n)).starts_with("A coding session just told the person")) continue;
    ++choices;
    EXPECT_EQ(ReadAll(model + "/pwd." + std::to_string(n)), home.State() + "/model-cwd\n") << n;
  }
  // Without this bound the loop could match no run and still pass. It is a minimum, because
  // retries add to the number.
  EXPECT_GE(choices, 2);
  EXPECT_EQ(d.Stop().code, 0);
}

// With the setting off, a briefing already waiting and one that arrives later are both tried, so
// the start-up path and the hook path are covered together.
TEST_F(BriefScenesE2E, OffMeansNoBuildAndTheRouteSaysSo) {
  const std::string now = base::Time::Now().UTC().Format("2006-01-02T15:04:05Z");
  std::ofstream(home.State() + "/backlog.json")
      << R"([{"id":"u7","session_id":"x","project":"api","text":"Shall I merge it?","ts":")" << now << R"("}])";
  StartWith(Config(R"(, "briefing_scenes": false)"), env);
  EXPECT_EQ(Post(d, "/backlog/scene", R"({"item_id":"u7"})").body,
            "{\"error\":\"briefing scenes are off (briefing_scenes in the config)\"}\n");
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  // The briefing itself is still kept; the setting stops only the scene.
  d.LogMatch(R"(backlog: retained briefing (u[0-9]+) from web \(web\))");
  EXPECT_EQ(d.Stop().code, 0);
  // Read after Stop, when the daemon can add nothing more. The text also matches "briefing scenes:
  // building", so a start-up fill-in would be caught as well as a single build.
  EXPECT_THAT(ReadAll(home.Log()), testing::Not(HasSubstr("briefing scene")));
}

}  // namespace
}  // namespace pellora::e2e
