// Briefing scenes on a daemon of its own sandbox (not running): the cue of
// the decision block, the log line's pieces, background builds two at a
// time, attaching, and stills of sent videos.
#include "base/eventually_testing.h"
#include "daemon/briefscenes/briefscenes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenecaps.h"
#include "daemon/replies/uploads.h"
#include "daemon/speech/speech_testing.h"
#include "daemon/turn/backlog.h"
#include "net/server.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// Checks briefing scenes from pure helpers up to real builds and stills. The first tests call the
// cue, log and per-app functions directly. The fixture tests start a sandboxed daemon, put items
// straight into its backlog and then run builds, with the model replaced by a local function or
// not needed for the expected result. Still tests use a fake ffmpeg script, none at all, or the
// machine's own. Shared state in kept->scenes exists only after briefSceneBuilder has succeeded,
// and is read under its lock where builds may be running.
TEST(BriefSceneCueTest, QuestionWord) {
  struct Case {
    const char* spoken;
    const char* text;
    int want;
  };
  // The wanted index equals the number of words spoken before the question. In the accented case
  // these are "Ça", "passe", "—", "déjà" and "vu.", so the lone dash counts as a word and the
  // answer is 5.
  const Case cases[] = {
      {"api says: tests pass. Shall I merge it?", "Tests pass. Shall I merge it?", 4},
      {"Api here. Tests pass. Shall I merge it?", "Tests pass. Shall I merge it?", 4},
      {"Shall I merge it?", "Shall I merge it?", 0},
      {"Tests pass.", "Tests pass.", -1},                      // no question
      {"api says: tests pass.", "Tests pass. Shall I?", -1},   // not said
      {"Ça passe — déjà vu. Shall I merge?", "Déjà vu. Shall I merge?", 5},
      {"Why? Really? Shall I?", "Why? Really? Shall I?", 2},   // the last question only
      {"Shall I? Yes. Shall I?", "Shall I?", 3},               // where it is said last
  };
  for (const Case& c : cases) EXPECT_EQ(questionWord(c.spoken, c.text), c.want) << c.spoken;
}

// Follows one document through the cases: no scene gives null, a spoken question adds a cue, and
// anything else leaves the cues as they were.
TEST(BriefSceneCueTest, DocumentGetsTheLightCue) {
  protocol::BacklogItem item;
  item.text = "Tests pass. Shall I merge it?";
  EXPECT_TRUE(briefingSceneDoc("x", item.text, item).is_null());

  // The scene brings a cue of its own, which shows that the new one is appended rather than put in
  // its place.
  item.scene = json::Value::parse(R"({"format":"pellora.scene/0","summary":"s.","cues":[{"do":"build","target":"x"}],
      "root":{"type":"stack","children":[{"type":"stack","id":"decision","children":[]}]}})");
  json::Value doc = briefingSceneDoc("api says: tests pass. Shall I merge it?", item.text, item);
  ASSERT_TRUE(doc.is_object());
  // Compares the dumped text, which fixes the order of the cues as well as their content: the word
  // index is 4 because "api says: tests pass." comes first.
  EXPECT_EQ(doc["cues"].dump(), R"([{"do":"build","target":"x"},{"word":4,"do":"light","target":"decision"}])");

  // Unchanged: the question is not said, or there is no decision node.
  EXPECT_EQ(briefingSceneDoc("something else", item.text, item)["cues"].size(), 1u);
  // Renaming the only decision block leaves nothing to light, even though the question is spoken.
  item.scene["root"]["children"][0]["id"] = "other";
  EXPECT_EQ(briefingSceneDoc("api says: tests pass. Shall I merge it?", item.text, item)["cues"].size(), 1u);
  EXPECT_TRUE(hasID(json::Value::parse(R"([1,{"a":{"id":"decision"}}])"), "decision"));
  // A matching text under another key does not count, nor does an id that is a number.
  EXPECT_FALSE(hasID(json::Value::parse(R"({"name":"decision","id":7})"), "decision"));
}

TEST(BriefSceneCueTest, LogLinePieces) {
  evidence::Result r;
  r.How = "nothing found";
  EXPECT_EQ(sceneOutcome(r), "no scene (nothing found)");
  r.Scene = json::Value::object();
  r.How = "model";
  // Only the number of options reaches the log line, so blank ones are enough.
  r.Options.resize(3);
  EXPECT_EQ(sceneOutcome(r), "scene, chosen model, 3 answers");
  r.Options.clear();
  EXPECT_EQ(sceneOutcome(r), "scene, chosen model");
  // The timings are given out of order on purpose; the line must follow the order of the work and
  // skip the absent "choose".
  EXPECT_EQ(timingLine({{"total", 860}, {"github", 840}, {"transcript", 12}}), "transcript 12ms, github 840ms, total 860ms");
}

// Three apps receive the same item: one draws cards, one is limited to stacks and text, and one
// has declared no scene support. Each must keep the answer button, whatever happens to its scene.
TEST(BriefSceneBacklogTest, EachAppGetsTheSceneItDraws) {
  protocol::BacklogItem item;
  item.id = "b1";
  item.scene = json::Value::parse(R"({"format":"pellora.scene/0","summary":"s.","root":{"type":"stack","id":"decision",
      "children":[{"type":"text","id":"q","text":"Merge?"},{"type":"cards","id":"o","items":[{"id":"c1","title":"Yes"}]}]}})");
  item.options = {{.id = "opt-1", .label = "Yes", .detail = "", .reply = "Yes."}};
  const std::vector<protocol::BacklogItem> items{item};

  hubClient full(nullptr), textOnly(nullptr), none(nullptr);
  full.scenes = sceneCapsFromQuery("pellora.scene/0.3", "");
  textOnly.scenes = sceneCapsFromQuery("pellora.scene/0.3", "stack,text");
  auto drawn = backlogFor(&full, items);
  EXPECT_EQ(drawn[0].scene["root"]["children"][1]["type"], "cards");
  auto adapted = backlogFor(&textOnly, items);
  // Searches the whole dumped scene, so a cards block left at any depth would fail the test.
  EXPECT_EQ(adapted[0].scene.dump().find("\"cards\""), std::string::npos) << adapted[0].scene.dump();
  EXPECT_EQ(adapted[0].options.size(), 1u);
  auto bare = backlogFor(&none, items);
  EXPECT_TRUE(bare[0].scene.is_null());
  EXPECT_EQ(bare[0].options.size(), 1u);
  EXPECT_EQ(items[0].scene["root"]["children"][1]["type"], "cards");  // the given list is untouched
}

class BriefScenesTest : public speechtest::SandboxDaemon {
 protected:
  // Enqueues directly and starts no build, so each test decides when builds begin. The returned
  // copy does not follow later changes in the backlog.
  protocol::BacklogItem keep(const std::string& id, const std::string& text) {
    protocol::BacklogItem item;
    item.id = id;
    item.session_id = "s-" + id;
    item.project = "api";
    item.text = text;
    item.ts = base::Time::Now();
    EXPECT_TRUE(d->backlog->Enqueue(item));
    return item;
  }
};

// With the setting off, both entry points must return before creating any state or writing to the
// log.
TEST_F(BriefScenesTest, OffMeansNoBuilder) {
  Start(R"({"briefing_scenes": false})");
  EXPECT_EQ(briefSceneBuilder(*d), nullptr);
  keep("b1", "Tests pass. Shall I merge it?");
  d->buildBriefingScene(d->backlog->Items()[0]);
  backfillBriefingScenes(*d);
  // A null state proves that the calls above stopped at the setting, since the first successful
  // builder call would have created it.
  EXPECT_EQ(d->kept->scenes, nullptr);
  EXPECT_THAT(logged(), testing::Not(HasSubstr("briefing scene")));
}

TEST_F(BriefScenesTest, BuildsRunTwoAtATimeAndOncePerItem) {
  Start(R"({"summarize_command": "/bin/false"})");
  const evidence::Builder* builder = briefSceneBuilder(*d);
  ASSERT_NE(builder, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, calls = 0;
  bool open = false;
  // Replaced before any build starts, because background tasks read the builder without a lock.
  // The function uses this test's local variables by reference, so every build has to finish
  // before the test returns.
  d->kept->scenes->builder.Ask = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    std::unique_lock lock(mu);
    ++calls;
    most = std::max(most, ++running);
    cv.notify_all();
    // Holds each build inside its model call until the test opens the gate, so the overlap can be
    // counted. The time limit keeps a failed test from hanging.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    --running;
    return std::string(R"({"show": [], "options": [{"label": "Main"}, {"label": "Dev"}]})");
  };
  std::vector<protocol::BacklogItem> items;
  for (const char* id : {"b1", "b2", "b3"}) items.push_back(keep(id, "Which branch should I use?"));
  for (const auto& item : items) d->buildBriefingScene(item);
  // The first build of this item cannot have finished while the gate is shut, so its id is still
  // in `building`. The count of three calls at the end confirms that this request did nothing.
  d->buildBriefingScene(items[0]);  // already under way: dropped
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == 2; }));
  }
  // Gives a third build time to enter the model call if the slots failed to hold it back; without
  // the pause the check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running, 2);  // the third waits for a slot
    // Set under the lock the waiting builds use, so none of them can miss the change.
    open = true;
    cv.notify_all();
  }
  ASSERT_TRUE(base::Eventually([&] {
    auto all = d->backlog->Items();
    return std::all_of(all.begin(), all.end(), [](const auto& it) { return !it.scene.is_null(); });
  }));
  // A scene is attached before its id is cleared, so seeing all scenes does not mean the tasks
  // have ended. Waiting for an empty set covers that gap.
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(d->kept->scenes->mu);
    return d->kept->scenes->building.empty();
  }));
  std::lock_guard lock(mu);
  // The peak is recorded as each call enters, so it would also show a third build that ran only
  // briefly.
  EXPECT_EQ(most, 2);
  EXPECT_EQ(calls, 3);
  auto stored = d->backlog->Items();
  ASSERT_EQ(stored[0].options.size(), 2u);
  EXPECT_EQ(stored[0].options[1].label, "Dev");
  EXPECT_THAT(logged(), HasSubstr("briefing scene b1 (api): scene, chosen model, 2 answers; found [], shown []; "
                                  "transcript "));
}

// A build that ends after its item left the backlog attaches nothing and
// tells no app; one whose item still waits sends the ranked backlog.
TEST_F(BriefScenesTest, ItemGoneBeforeTheBuildEndsGetsNoScene) {
  Start(R"({"summarize_command": "/bin/false", "pairing": "off"})");
  const evidence::Builder* builder = briefSceneBuilder(*d);
  ASSERT_NE(builder, nullptr);
  // This app has no connection behind it; the frames meant for it stay in its send queue, where
  // the test reads them.
  auto app = std::make_shared<hubClient>(nullptr);
  app->scenes = sceneCapsFromQuery("pellora.scene/0.3", "");
  d->hub->add(app);
  // Empties the queue and keeps only the backlog frames. It is also called once for that effect
  // alone, so frames sent earlier are not counted later.
  auto backlogFrames = [&] {
    std::vector<protocol::Backlog> out;
    while (auto f = app->send.TryReceive()) {
      const auto* b = std::get_if<std::shared_ptr<const protocol::Backlog>>(&f->json);
      if (b && *b) out.push_back(**b);
    }
    return out;
  };
  protocol::BacklogItem gone = keep("b9", "Tests pass. Shall I merge it?");
  protocol::BacklogItem waits = keep("b8", "Done.");
  // The item leaves the backlog while the test keeps its copy, which is the state a slow
  // background build would find at its end.
  ASSERT_TRUE(d->backlog->PopID("b9"));
  (void)backlogFrames();
  evidence::Result r = attachBriefingScene(*d, base::Context::Background(), *builder, gone);
  // The build itself succeeds and returns its scene; only attaching is refused.
  EXPECT_FALSE(r.Scene.is_null());
  EXPECT_THAT(logged(), HasSubstr("briefing scene b9 (api): scene, chosen rule, 2 answers; found [], shown []"));
  EXPECT_TRUE(backlogFrames().empty()) << "an app was told of a briefing no longer waiting";
  auto left = d->backlog->Items();
  // The other item must be untouched, so a scene for a missing id does not land on a neighbour.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].scene.is_null());

  // Only the local copy gets the question; the stored item still says "Done.". The scene arrives
  // all the same because attaching goes by id.
  waits.text = "Shall I merge it?";
  (void)attachBriefingScene(*d, base::Context::Background(), *builder, waits);
  auto frames = backlogFrames();
  // Exactly one frame: one build sends the backlog once.
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].backlog);
  ASSERT_EQ(frames[0].backlog->size(), 1u);
  EXPECT_EQ((*frames[0].backlog)[0].id, "b8");
  EXPECT_EQ((*frames[0].backlog)[0].options.size(), 2u);
  EXPECT_FALSE((*frames[0].backlog)[0].scene.is_null());
}

TEST_F(BriefScenesTest, FailingStillIsTriedOnce) {
  const std::string bin = sandbox.root() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string fake = bin + "/ffmpeg";
  // The script adds a line to "runs" on each start, so starts can be counted, and saves its
  // arguments one per line before failing with a message.
  std::ofstream(fake) << "#!/bin/sh\necho run >> " << sandbox.root() << "/runs\nprintf '%s\\n' \"$@\" > "
                      << sandbox.root() << "/args\necho 'no such stream' >&2\nexit 1\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  Start(R"({"ffmpeg_path": ")" + fake + R"("})");
  const std::string video = "1712345678-1-0123456789abcdef0123456789abcdef.mp4";
  std::filesystem::create_directories(uploadsDir(cfg->StateDir));
  std::ofstream(base::Join(uploadsDir(cfg->StateDir), video)) << "not a video";
  EXPECT_EQ(videoPoster(*d, video), "");
  // The second call must be answered from the remembered failure; the single line in "runs" shows
  // that ffmpeg was not started again.
  EXPECT_EQ(videoPoster(*d, video), "");
  EXPECT_EQ(base::ReadFile(sandbox.root() + "/runs").value_or(""), "run\n");
  const std::string dir = uploadsDir(cfg->StateDir);
  const std::string args = base::ReadFile(sandbox.root() + "/args").value_or("");
  // Fixes the full argument list and its order. The seek has to come before -i to apply to the
  // input, and the output must have the form of an upload name so that it can be served.
  EXPECT_THAT(args, MatchesRegex("-nostdin\n-loglevel\nerror\n-y\n-ss\n1\n-i\n" + dir + "/" + video +
                                 "\n-frames:v\n1\n-vf\nscale='min\\(960,iw\\)':-2\n" + dir + "/[0-9]+-[0-9]+-[0-9a-f]{32}\\.jpg\n"))
      << args;
  const std::string log = logged();
  EXPECT_THAT(log, HasSubstr("briefing scene: no still from " + video + ": exit status 1 no such stream"));
  // The first and last match are at the same place, so the failure was logged once.
  EXPECT_EQ(log.find("no still from"), log.rfind("no still from"));
}

// No ffmpeg anywhere: no still, no log line, and nothing remembered, so a
// later call looks again.
TEST_F(BriefScenesTest, NoStillProgramIsLookedForAgain) {
  Start();
  const std::string video = "1712345678-1-0123456789abcdef0123456789abcdef.mp4";
  std::filesystem::create_directories(uploadsDir(cfg->StateDir));
  // The upload exists, so the empty result comes from the missing program and not from a missing
  // video.
  std::ofstream(base::Join(uploadsDir(cfg->StateDir), video)) << "not a video";
  EXPECT_EQ(videoPoster(*d, video), "");
  EXPECT_THAT(logged(), testing::Not(HasSubstr("no still")));
  // The state was created by videoPoster itself, so an empty map means that nothing was
  // remembered.
  std::lock_guard lock(d->kept->scenes->mu);
  EXPECT_TRUE(d->kept->scenes->posters.empty());
}

TEST_F(BriefScenesTest, StillOfARealVideo) {
  // The sandbox's PATH holds only its own folder: the machine's ffmpeg is
  // named in the settings.
  std::optional<std::string> ffmpeg;
  // Later entries replace earlier ones, so the last path that exists is used.
  for (const char* at : {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/opt/homebrew/bin/ffmpeg"}) {
    if (std::filesystem::exists(at)) ffmpeg = at;
  }
  if (!ffmpeg) GTEST_SKIP() << "no ffmpeg on this machine";
  Start(R"({"ffmpeg_path": ")" + *ffmpeg + R"("})");
  const std::string dir = uploadsDir(cfg->StateDir);
  std::filesystem::create_directories(dir);
  const std::string video = "1712345678-1-0123456789abcdef0123456789abcdef.mp4";
  base::RunOptions make;
  // Generates a two-second test picture, long enough for the seek to one second to land on a
  // frame.
  make.args = {*ffmpeg, "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=10",
               "-pix_fmt", "yuv420p", base::Join(dir, video)};
  make.timeout = base::seconds(60);
  auto made = base::Run(make);
  ASSERT_TRUE(made && made->exit.Success()) << (made ? made->stderr_text : made.error().Message());
  std::string still = videoPoster(*d, video);
  EXPECT_THAT(still, MatchesRegex("[0-9]+-[0-9]+-[0-9a-f]{32}\\.jpg"));
  // Each new still gets a fresh name, so an equal name shows that the second call made no new
  // file.
  EXPECT_EQ(videoPoster(*d, video), still);
  // The app loads the still the scene names through GET /uploads/{name}.
  net::ResponseWriter w;
  net::ServerRequest r;
  r.method = "GET";
  r.SetPathValue("name", still);
  d->handleUpload(w, r);
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_GT(w.Body().size(), 0u);
  // Compares the bytes served with the file on disk, which a status of 200 and a non-empty body
  // would not prove.
  EXPECT_TRUE(w.Body() == base::ReadFile(base::Join(dir, still)).value_or("")) << "served a different file";
}

}  // namespace
}  // namespace pellora::daemon
