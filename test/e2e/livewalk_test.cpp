// A walkthrough held inside a voice call, end to end: the real daemon, a
// scripted phone in the call, a clone of acme/widgets made by the real git
// in a session's folder, the fake gh answering for its pull request 12,
// and the fake claude writing the tour (its outline and stops each answer
// a system prompt of their own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/call.h"
#include "e2e/walkclone.h"
#include "walk/widgets_testing.h"

namespace pellora::e2e {
namespace {

using ::testing::HasSubstr;

// One model answer as the claude command line streams it.
std::string claudeReply(const nlohmann::json& reply) {
  return nlohmann::json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", reply.dump()}}
             .dump() +
         "\n";
}

nlohmann::json tourStop(int from, int to, const std::string& title, const std::string& say) {
  return {{"chapter", "g1"}, {"snippet", "x1"}, {"from", from}, {"to", to}, {"title", title},
          {"say", say},      {"deeper", ""},    {"visual", ""}};
}

class LiveWalkE2E : public CallE2E {
 protected:
  void SetUp() override {
    const std::string root = home.State() + "/..";
    ghDir = root + "/gh";
    model = root + "/model";
    std::filesystem::create_directories(ghDir);
    // The outline's answer, then the stops', which wait for the file "go".
    const std::string outline = model + "/prompt.by/This first part is the opening";
    const std::string stops = model + "/prompt.by/now write the stops";
    std::filesystem::create_directories(outline);
    std::filesystem::create_directories(stops);
    std::ofstream(outline + "/piece.1") << claudeReply(
        {{"gist", "It retries an upload when the network drops."},
         {"chapters", {{{"id", "g1"}, {"title", "The retry"}, {"covers", ""}, {"units", {"f1"}},
                        {"treatment", "tour"}, {"why", ""}}}},
         {"map", ""}});
    std::ofstream(stops + "/piece.1") << claudeReply(
        {{"stops", {tourStop(1, 2, "The package", "First the package line."),
                    tourStop(3, 3, "The retry", "One two three four five six seven eight. Nine ten eleven "
                                                  "twelve thirteen fourteen.")}}});
    std::ofstream(stops + "/hold.1") << "go";
    WriteFile(ghDir + "/pr view.out", walk::testing::RetryPullRequestView());
    WriteFile(ghDir + "/pr diff.out", walk::testing::RetryDiff());
  }
  // The daemon (`extra` added to its configuration) and the widgets
  // session, a clone of acme/widgets.
  void Begin(const std::string& extra = "") {
    StartCall(extra, {"FAKE_GH_DIR=" + ghDir, "FAKE_CLAUDE_DIR=" + model});
    widgets.emplace(home, d, "3333cccc-0000-4000-8000-000000000003", "widgets");
    CloneWidgets(widgets->cwd);
    widgets->Start();
  }
  // The model's tool call with the scenes whose line it has begun.
  nlohmann::json ToolBegun(CallApp& app, const std::string& name, const nlohmann::json& arguments,
                           const std::string& callID, const std::vector<std::string>& began) {
    auto resp = app.Post("/voice/openai/tool", nlohmann::json{{"conversation_id", app.conversation},
                                                              {"call_id", callID},
                                                              {"name", name},
                                                              {"arguments", arguments.dump()},
                                                              {"walk_began", began}}
                                                   .dump());
    EXPECT_EQ(resp.status_code, 200) << resp.body;
    auto reply = nlohmann::json::parse(resp.body, nullptr, false);
    return nlohmann::json::parse(reply.value("output", "null"), nullptr, false);
  }
  int LogCount(const std::string& text) const {
    const std::string log = ReadAll(home.Log());
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::string ghDir, model;
  std::optional<HookSession> widgets;
};

TEST_F(LiveWalkE2E, StartPlanShowMoveAndResume) {
  Begin();
  CallApp app(d, addr, "presence=away&scenes=pellora.scene/0");
  app.Mint();
  app.Open();
  // The minted session's tools end with the sixteen of the walkthrough.
  ASSERT_FALSE(openai.Requests().empty());
  const nlohmann::json sent = nlohmann::json::parse(openai.Requests().back().body, nullptr, false);
  const nlohmann::json& tools = sent["session"]["tools"];
  ASSERT_GE(tools.size(), 16u) << sent.dump();
  EXPECT_EQ(tools[tools.size() - 16]["name"], "find_prs");
  EXPECT_EQ(tools[tools.size() - 1]["name"], "walk_drop");

  EXPECT_EQ(app.Tool("walk_next", nlohmann::json::object())["error"],
            "No walkthrough is open. Start one with walk_start when Tavi asks for one.");

  const auto began = std::chrono::steady_clock::now();
  nlohmann::json started = app.Tool("walk_start", {{"subject", "PR 12"}, {"project", "widgets"}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  EXPECT_EQ(started["status"], "planning") << started.dump();
  EXPECT_EQ(started["usually_ready_after"], "about 10 to 30 seconds, longer for a big one");

  // The stops come: the ready note goes to this phone, and its saying is
  // logged once.
  std::ofstream(model + "/go").flush();
  nlohmann::json ready = app.Next("live_relay");
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(ready["kind"], "ready");
  const std::string relay = ready["relay_id"];
  EXPECT_THAT(relay, ::testing::MatchesRegex("walk-w1-ready-[0-9a-f]{4}"));
  for (int i = 0; i < 2; ++i) {
    app.Send(nlohmann::json{{"type", "live_relayed"}, {"conversation_id", app.conversation}, {"relay_id", relay}}
                 .dump());
  }
  d.WaitForLog("voice-openai: walkthrough note " + relay + " said in the call");
  d.WaitForLog("relay " + relay + " reported said, but it is not one waiting");
  EXPECT_EQ(LogCount("voice-openai: walkthrough note walk-w1-ready-"), 1);

  EXPECT_EQ(app.Tool("walk_show", {{"stop", "abc"}})["error"], "Say which stop: 0 for the overview, or 1, 2 and on.");
  EXPECT_EQ(app.Tool("walk_show", {{"stop", 2.9}})["title"], "The retry");
  EXPECT_EQ(app.Tool("walk_show", {{"stop", "2"}})["title"], "The retry");
  EXPECT_EQ(app.Tool("walk_show", {{"stop", 3}})["done"], true);

  // A shown stop holds the tour until its line is begun.
  nlohmann::json one = app.Tool("walk_show", {{"stop", 1}}, "k1");
  ASSERT_EQ(one["shown"], true) << one.dump();
  const std::string scene = one["narrate"]["scene_id"];
  EXPECT_EQ(app.Tool("walk_next", nlohmann::json::object(), "k2")["error"],
            "Stop 1 is on Tavi's screen and has not been said yet.");
  d.WaitForLog("voice-openai: " + app.conversation + " walkthrough w1: walk_next refused: stop 1 is up and not yet said");
  nlohmann::json two = ToolBegun(app, "walk_next", nlohmann::json::object(), "k3", {scene});
  ASSERT_EQ(two["stop"], 2) << two.dump();

  // Cut in at word 12 of stop 2, whose second sentence starts at word 8.
  app.Events(nlohmann::json::array({{{"kind", "walk_heard"},
                                     {"scene_id", two["narrate"]["scene_id"]},
                                     {"word", 12},
                                     {"of", 14},
                                     {"interrupted", true}}}));
  d.WaitForLog("stop 2 heard to word 12 of 14 (interrupted true)");
  nlohmann::json resumed = app.Tool("walk_resume");
  EXPECT_EQ(resumed["resumed_from_sentence"], true);
  EXPECT_EQ(resumed["say"], "Nine ten eleven twelve thirteen fourteen.");
}

TEST_F(LiveWalkE2E, WithModelCallsOffNoWalkStarts) {
  Begin(R"(, "summarize": false)");
  CallApp app(d, addr, "presence=away&scenes=pellora.scene/0");
  app.Mint();
  app.Open();
  EXPECT_EQ(app.Tool("walk_start", {{"subject", "PR 12"}, {"project", "widgets"}})["error"],
            "Walkthroughs need model calls, which are turned off on this computer.");
}

}  // namespace
}  // namespace pellora::e2e
