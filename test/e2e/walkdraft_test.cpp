// A review comment raised by voice while a pull-request walkthrough plays:
// a real daemon walking a real clone of acme/widgets, the fake `gh`
// answering for pull request 12 (its head and its diff), the fake `claude`
// planning one stop that lights line 42, a local speech server, and a
// paired app that follows the flow and reports its playback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/apps.h"
#include "e2e/e2e.h"
#include "e2e/walkclone.h"
#include "e2e/wavspeech.h"
#include "net/websocket.h"
#include "walk/widgets_testing.h"

namespace pellora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A whole streamed reply of the fake `claude` carrying `text`.
std::string streamed(const std::string& text) { return StreamedDelta(text) + kStreamResult; }

class WalkDraftE2E : public DaemonTest {
 protected:
  void SetUp() override {
    const std::string root = std::filesystem::weakly_canonical(home.State() + "/..").string();
    const std::string repo = root + "/widgets", model = root + "/model", gh = root + "/gh";
    CloneWidgets(repo);
    dir = repo;

    // Pull request 12 adds up/retry.go, fifty lines; line 42 is its wait.
    WriteFile(gh + "/pr view.out", walk::testing::RetryPullRequestView(50));
    WriteFile(gh + "/pr diff.out", walk::testing::RetryDiffWithWait());

    WriteFile(model + "/prompt.by/about to walk Tavi through some code/piece.1",
          streamed(R"({"gist":"It retries an upload when the network drops.","chapters":[{"id":"g1",)"
                   R"("title":"The retry","covers":"","units":["f1"],"treatment":"tour","why":""}],"map":""})"));
    WriteFile(model + "/prompt.by/The gist and the map have been said/piece.1",
          streamed(R"({"stops":[{"chapter":"g1","snippet":"x1","from":40,"to":45,"title":"The wait",)"
                   R"("say":"[[L42]]It waits two seconds before it tries again.","deeper":"","visual":""}]})"));
    env = FakesEnv(model, gh);
  }
  std::string Config() const { return SpokenWalkConfig(speech.addr); }
  void Connect(const std::string& addr) {
    net::DialOptions options;
    options.header.Set("Authorization", "Bearer " + PairApp(d, addr));
    // An app that draws code with its comment cards.
    auto ws = net::DialWebSocket(
        Ctx(), "ws://" + addr + "/ws?flow=1&scenes=pellora.scene/0.3&scene_types=stack,text,code,diff,comment,tour",
        options);
    ASSERT_TRUE(ws) << ws.error().Message();
    app = std::move(*ws);
    ASSERT_TRUE(app->Read(Ctx()));  // the hello
  }
  void Send(const std::string& text) {
    ASSERT_TRUE(app->Write(Ctx(), text, net::MessageKind::kText, base::seconds(5)));
  }
  // Reads the app's messages until `want` holds for one; each flow line
  // heard is reported played to its end, except the stop's line, which is
  // reported playing at its fourth word and left there.
  nlohmann::json ReadUntil(const std::function<bool(const nlohmann::json&)>& want) {
    for (int i = 0; i < 2000; ++i) {
      auto m = app->Read(Ctx());
      if (!m) {
        ADD_FAILURE() << "the app heard nothing more: " << m.error().Message() << "\n" << ReadAll(home.Log());
        return nullptr;
      }
      if (m->kind == net::MessageKind::kBinary) continue;
      auto v = nlohmann::json::parse(m->data, nullptr, false);
      if (!v.is_object()) continue;
      if (v.value("type", "") == "speaking" && v.contains("flow")) {
        const std::string audio = v.value("audio_id", "");
        if (v.value("text", "").find("It waits two seconds") != std::string::npos) {
          Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"playing","word":3})");
        } else {
          Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"playing","word":0})");
          Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"finished"})");
        }
      }
      if (want(v)) return v;
    }
    ADD_FAILURE() << "never came";
    return nullptr;
  }

  WavSpeech speech;
  std::string dir;
  std::vector<std::string> env;
  std::unique_ptr<net::WebSocket> app;
};

TEST_F(WalkDraftE2E, AFlaggedLineIsReadBackWithItsCardAndWaitsForAnAnswer) {
  const std::string addr = StartWith(Config(), env);
  Connect(addr);
  auto walked = Post(d, "/walk", nlohmann::json({{"text", "walk me through PR 12"}, {"dir", dir}}).dump());
  ASSERT_EQ(walked.status_code, 200) << walked.body;
  ASSERT_THAT(walked.body, HasSubstr("It waits two seconds"));

  // The stop with line 42 lit is being heard.
  ReadUntil([](const nlohmann::json& v) {
    return v.value("type", "") == "speaking" && v.value("text", "").find("It waits two seconds") != std::string::npos;
  });
  ASSERT_TRUE(d.WaitForLog("walk: pull request 12 planned"));

  auto said = Post(d, "/utterance", R"({"text":"flag this, the timeout is too short"})");
  ASSERT_EQ(said.status_code, 200) << said.body;
  const std::string spoken = nlohmann::json::parse(said.body).value("spoken", "");
  EXPECT_THAT(spoken, StartsWith("Flagging line 42. Flagged on line 42: "));
  EXPECT_THAT(spoken, ::testing::EndsWith(" Post it to pull request 12 now, or keep it for the review?"));

  // The flow's row d1 is asked about; the stop's scene carries its card.
  nlohmann::json flow = ReadUntil([](const nlohmann::json& v) {
    return v.value("type", "") == "flow" && v.contains("drafts") && !v["drafts"].empty();
  });
  ASSERT_TRUE(flow.is_object());
  EXPECT_EQ(flow["drafts"][0]["id"], "d1");
  EXPECT_EQ(flow["drafts"][0]["kind"], "comment");
  EXPECT_EQ(flow["drafts"][0]["asking"], true);
  EXPECT_EQ(flow["drafts"][0]["line"], 42);
  EXPECT_EQ(flow["drafts"][0]["target"], "PR #12 on acme/widgets");
  EXPECT_EQ(flow["state"], "detour");
  nlohmann::json scene = ReadUntil([](const nlohmann::json& v) {
    return v.value("type", "") == "scene" && v.dump().find("\"c-d1\"") != std::string::npos;
  });
  ASSERT_TRUE(scene.is_object());
  EXPECT_THAT(scene.dump(), HasSubstr("Draft for acme/widgets #12, not posted"));
  EXPECT_TRUE(d.WaitForLog("walk: draft d1 (comment) at up/retry.go:42 for PR #12 on acme/widgets, in diff true"));
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
