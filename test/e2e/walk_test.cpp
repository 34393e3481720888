// Walkthroughs end to end: a real daemon walking a real clone of
// acme/widgets, the fake `gh` answering for its pull request 12, the fake
// `claude` planning the tour in streamed pieces, a local speech server, and
// a paired app that draws scenes and follows flows; the requests typed on
// the local API and with `pellora walk`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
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

// Matched three times: as the start of the HTTP answer's spoken text, as the start of the
// command's, and as the whole text of the first line the app hears. A change to the daemon's
// wording for "PR 12" must be made here too.
const char* kAck = "Sure, pull request 12. Reading it now.";

class WalkE2E : public DaemonTest {
 protected:
  void SetUp() override {
    // The ".." stays in each path built from this root, so `repo` is not in normal form; the
    // command's test normalises it before comparing.
    const std::string root = home.State() + "/..";
    repo = root + "/widgets";
    model = root + "/model";
    ghDir = root + "/gh";
    CloneWidgets(repo);
    WriteFile(ghDir + "/pr view.out", walk::testing::RetryPullRequestView());
    WriteFile(ghDir + "/pr diff.out", walk::testing::RetryDiff());

    // The two planning calls, answered by a phrase of their prompts.
    const std::string outline = model + "/prompt.by/about to walk Tavi through some code";
    // The outline is cut right after "id":"g1", in the middle of an object, so neither piece
    // parses as JSON alone. Only a planner that joins the streamed text gets the chapter. The
    // closing result line goes with the second piece, because it ends the reply.
    WriteFile(outline + "/piece.1",
              StreamedDelta(R"({"gist":"It retries an upload when the network drops.","chapters":[{"id":"g1",)"));
    WriteFile(outline + "/piece.2", StreamedDelta(R"("title":"The retry","covers":"","units":["f1"],"treatment":)"
                                                  R"("tour","why":""}],"map":""})") +
                                        kStreamResult);
    const std::string stops = model + "/prompt.by/The gist and the map have been said";
    // The stop refers to chapter "g1", the id given in the outline above, so the two replies must
    // be changed together.
    WriteFile(stops + "/piece.1",
              StreamedDelta(R"({"stops":[{"chapter":"g1","snippet":"x1","from":1,"to":5,"title":"A look",)"
                            R"("say":"It tries again.","deeper":"","visual":""}]})") +
                  kStreamResult);
    // Nothing is started here: each test hands this environment to StartWith, after the clone and
    // the fakes' answers are on disk.
    env = FakesEnv(model, ghDir);
  }
  std::string Config() const { return SpokenWalkConfig(speech.addr); }
  // A paired app that draws scenes and follows flows; the hello is read.
  void Connect(const std::string& addr) {
    // Needs a running daemon, since pairing and dialling both use its address. The ASSERT macros
    // return from the function they stand in, so this helper has to stay void.
    net::DialOptions options;
    options.header.Set("Authorization", "Bearer " + PairApp(d, addr));
    auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?flow=1&scenes=pellora.scene/0", options);
    ASSERT_TRUE(ws) << ws.error().Message();
    app = std::move(*ws);
    ASSERT_TRUE(app->Read(Ctx()));
  }
  // `pellora walk` with the arguments, as a user runs it.
  base::RunResult Walk(std::vector<std::string> args, const std::string& cwd = "") const {
    base::RunOptions run;
    run.dir = cwd;
    run.args = {ProgramUnderTest(), "walk"};
    run.args.insert(run.args.end(), args.begin(), args.end());
    // The command gets this test's home and state folders, so it works with the same state as the
    // daemon. PATH is the test's own, without the fakes folder that FakesEnv puts first for the
    // daemon.
    run.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                       std::string("PATH=") + std::getenv("PATH")};
    run.timeout = kPatience;
    auto r = base::Run(run);
    EXPECT_TRUE(r) << r.error().Message();
    // A run that could not be made is recorded as a failure above and gives an empty result, as a
    // function returning a value cannot use ASSERT.
    return r ? *r : base::RunResult{};
  }

  WavSpeech speech;
  std::string repo, model, ghDir;
  std::vector<std::string> env;
  std::unique_ptr<net::WebSocket> app;
};

TEST_F(WalkE2E, BeforeAnyWalkTheStateIsNotPlayingAndBadOrUnplacedRequestsOpenNothing) {
  StartWith(Config(), env);
  auto state = Get(d, "GET", "/walk/state");
  EXPECT_EQ(state.status_code, 200);
  EXPECT_EQ(state.body, "{\"playing\":false}\n");

  // Blank text, no text, a body that isn't JSON and text of the wrong type all get the same plain
  // answer.
  for (const char* bad : {R"({"text":"  "})", "{}", "not json", R"({"text":12})"}) {
    auto refused = Post(d, "/walk", bad);
    EXPECT_EQ(refused.status_code, 400) << bad;
    EXPECT_EQ(refused.body, "bad request\n") << bad;
  }

  // Neither the negative seconds nor the unknown key is refused. With no folder given, the daemon
  // answers 200 with a question instead of a tour.
  auto unplaced = Post(d, "/walk", R"({"text":"walk me through the parser","seconds":-5,"extra":true})");
  ASSERT_EQ(unplaced.status_code, 200) << unplaced.body;
  auto answer = nlohmann::json::parse(unplaced.body);
  EXPECT_EQ(answer["spoken"], "Which project is that in?");
  EXPECT_TRUE(answer.contains("elapsed_ms"));
  // Compared as parsed JSON, so key order is free, but a missing or additional timing would fail.
  EXPECT_EQ(answer["timing"], nlohmann::json::parse(R"({"first_speech_ms":0,"first_scene_ms":0,"gist_ms":0,)"
                                                    R"("first_stop_ms":0,"planned_ms":0})"));
  EXPECT_FALSE(answer.contains("tour"));
  EXPECT_EQ(Get(d, "GET", "/walk/state").body, "{\"playing\":false}\n");
  EXPECT_EQ(Get(d, "GET", "/flow/state").body, "{\"open\":false}\n");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(WalkE2E, APullRequestIsAcknowledgedFirstAndPlaysAsAWalkFlow) {
  const std::string addr = StartWith(Config(), env);
  // The app connects before the request is posted, so that it is there for the walk's earliest
  // messages, which the loop below reads afterwards.
  Connect(addr);
  nlohmann::json body = {{"text", "walk me through PR 12"}, {"dir", repo}};
  auto resp = Post(d, "/walk", body.dump());
  ASSERT_EQ(resp.status_code, 200) << resp.body;
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/json");
  auto answer = nlohmann::json::parse(resp.body);
  ASSERT_TRUE(answer.contains("tour")) << resp.body;
  EXPECT_THAT(answer["spoken"].get<std::string>(), StartsWith(std::string(kAck) + " It retries an upload"));
  EXPECT_THAT(answer["spoken"].get<std::string>(), HasSubstr("It tries again."));
  // The whole request can't take less time than its planning; equal values pass, as both are whole
  // milliseconds.
  EXPECT_GE(answer["elapsed_ms"].get<std::int64_t>(), answer["timing"]["planned_ms"].get<std::int64_t>());
  for (const char* key : {"first_speech_ms", "first_scene_ms", "gist_ms", "first_stop_ms", "planned_ms"}) {
    ASSERT_TRUE(answer["timing"].contains(key)) << key;
  }
  EXPECT_EQ(answer["tour"]["subject"]["number"], 12);
  EXPECT_EQ(answer["tour"]["stops"].size(), 1u);
  EXPECT_TRUE(d.WaitForLog("walk: pull request 12 planned (pr): first speech "));

  // The app's first flow, first scene and first line heard.
  std::map<std::string, nlohmann::json> first;
  // emplace keeps the first message of each type and ignores later ones. The loop ends once all
  // three types are in, or after 500 messages; a type that never came then reads as null and fails
  // its check below.
  for (int i = 0; i < 500 && first.size() < 3; ++i) {
    auto m = app->Read(Ctx());
    ASSERT_TRUE(m) << m.error().Message();
    if (m->kind == net::MessageKind::kBinary) continue;
    // With exceptions off, text that doesn't parse gives a value that is not an object, so its
    // type becomes "" and it is skipped.
    auto v = nlohmann::json::parse(m->data, nullptr, false);
    const std::string type = v.is_object() ? v.value("type", "") : "";
    if (type == "flow" || type == "scene" || type == "speaking") first.emplace(type, v);
  }
  EXPECT_EQ(first["flow"]["kind"], "walk");
  EXPECT_EQ(first["flow"]["title"], "walk me through PR 12");
  EXPECT_EQ(first["scene"]["plugin"], "walkthrough");
  // Being the first line heard shows that the acknowledgement comes before the gist, which the
  // joined text of the answer can't show by itself.
  EXPECT_EQ(first["speaking"]["text"], kAck);

  // The tour's place, with the planned tour.
  auto state = nlohmann::json::parse(Get(d, "GET", "/walk/state").body);
  EXPECT_EQ(state["flow"]["kind"], "walk");
  EXPECT_TRUE(state.contains("beat") && state.contains("sentence") && state.contains("started")) << state.dump();
  EXPECT_EQ(state["tour"]["subject"]["number"], 12);
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(WalkE2E, ThePelloraWalkCommand) {
  StartWith(Config(), env);
  // The folder as a user in its parent names it.
  base::RunResult walked = Walk({"walk", "me", "through", "PR", "12", "--dir", "widgets"}, home.State() + "/..");
  ASSERT_TRUE(walked.exit.Success()) << walked.stdout_text << walked.stderr_text;
  auto answer = nlohmann::json::parse(walked.stdout_text, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << walked.stdout_text;
  EXPECT_THAT(answer["spoken"].get<std::string>(), StartsWith(kAck));
  EXPECT_EQ(answer["tour"]["subject"]["number"], 12);
  // The relative "widgets" must come back as the full path. The expected side is normalised as
  // text only: "/t/state/../widgets" becomes "/t/widgets".
  EXPECT_EQ(answer["tour"]["subject"]["dir"], std::filesystem::path(repo).lexically_normal().string());

  base::RunResult state = Walk({"state"});
  ASSERT_TRUE(state.exit.Success()) << state.stderr_text;
  auto where = nlohmann::json::parse(state.stdout_text, nullptr, false);
  ASSERT_TRUE(where.is_object()) << state.stdout_text;
  EXPECT_EQ(where["flow"]["kind"], "walk");
  // Only the key's presence is checked, not whether the walk is still playing by the time this
  // second command asks.
  EXPECT_TRUE(where.contains("playing"));
  EXPECT_EQ(where["tour"]["subject"]["number"], 12);
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
