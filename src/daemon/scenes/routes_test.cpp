// The scene and plugin routes on a daemon of its own sandbox: documents and
// samples shown at once or with a line, plugin drafts previewed and
// approved, and the plugin machinery set up once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "base/process.h"
#include "net/server.h"
#include "plugin/embedded.h"
#include "plugin/plugin_testing.h"
#include "protocol/pairing.h"
#include "registry/registry.h"
#include "scene/samples.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// The JSON frames queued for an app so far, as compact text, taken out.
std::vector<std::string> routeFramesOf(hubClient& c) {
  // Empties the queue, so a second call returns only what came in since the first. Frames that
  // hold no JSON value are taken out and dropped as well.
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
  // Claims success without playing anything, so no test waits for sound.
  base::Status Speak(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override { return std::vector<std::string>{}; }
  base::Status PlayAudio(const base::Context&, const voice::Bytes&, const std::string&) override { return {}; }
  base::Result<voice::Clip> Synthesize(const base::Context&, const std::string& text, const std::string&) override {
    // The bytes are only the text behind a prefix, labelled as WAV. They need not be playable: the
    // tests look at the order of frames and not at the sound.
    std::string audio = "audio:" + text;
    return voice::Clip{voice::Bytes(audio.begin(), audio.end()), "audio/wav"};
  }
};

// The size is written 12.50 so that a reader which turned it into a number and back would lose the
// last zero and be noticed. The source has one added, one removed and one unchanged line, which
// lets a test tell a diff from the plain code it is turned into for simpler apps.
const char* kRouteDiff = R"({"format":"pellora.scene/0","summary":"A one-line change.","styles":{"big":{"size":12.50}},
  "root":{"type":"diff","id":"d","style":"big","first_line":10,"source":"+a\n-b\n c"}})";

class SceneRoutesTest : public speechtest::SandboxDaemon {
 protected:
  // Pairing is off, so the gate lets the apps of these tests see scenes. The one test about the
  // gate starts a second daemon of its own.
  void SetUp() override { Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})"); }
  std::shared_ptr<hubClient> App(std::string_view scenes, std::string_view types = "") {
    // The app has no connection behind it. What the daemon sends it stays in its queue, where
    // routeFramesOf picks it up.
    auto c = std::make_shared<hubClient>(nullptr);
    c->scenes = sceneCapsFromQuery(scenes, types);
    // The pairing test clears this again to turn an app into an unpaired one.
    c->device = "dev1";
    d->hub->add(c);
    return c;
  }
  // Calls the handler directly, without a server or a socket, so a status or body seen here is the
  // handler's own.
  net::ResponseWriter Call(void (*handler)(Daemon&, net::ResponseWriter&, net::ServerRequest&), const std::string& body) {
    net::ServerRequest r;
    r.method = "POST";
    r.body = body;
    net::ResponseWriter w;
    handler(*d, w, r);
    return w;
  }
  json::Value Answer(const net::ResponseWriter& w) {
    // The status is 200 for answers with an "error" member too, so this helper fits both outcomes.
    // These are EXPECTs because a gtest ASSERT can only be used in a function that returns void.
    EXPECT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
    auto v = json::Parse(w.Body());
    EXPECT_TRUE(v) << w.Body();
    return v ? *v : json::Value();
  }
};

TEST_F(SceneRoutesTest, ShowRefusesBodiesItCannotReadAndExplainsWhatItCannotShow) {
  // Four ways to be unreadable: nothing at all, a list in place of an object, a member of the
  // wrong type, and JSON that breaks off.
  for (const char* body : {"", "[1]", R"({"sample":7})", "{\"say\":"}) {
    auto w = Call(&handleSceneShow, body);
    EXPECT_EQ(w.Status(), 400) << body;
    EXPECT_THAT(w.Body(), StartsWith("not a scene show request: ")) << body;
  }
  auto app = App("pellora.scene/0");
  auto names = scene::SampleNames();
  // Pins the number of samples, so adding or removing one means changing this line.
  ASSERT_EQ(names.size(), 12u);
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  // The whole answer is compared, which shows that "error" is its only member. The request also
  // holds a document, and the unknown sample name still decides.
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
  // The problem names the place in the document, so whoever wrote the scene can find it.
  EXPECT_THAT(bad["problems"].dump(), HasSubstr("/root/type"));
  // The validator refuses before an id is taken or a frame is sent.
  EXPECT_FALSE(bad.contains("scene_id"));
  EXPECT_TRUE(routeFramesOf(*app).empty());
}

TEST_F(SceneRoutesTest, ShowSendsADocumentToEveryAppAtOnceAndASampleWinsOverIt) {
  // Three kinds of app: one that knows only the base format, one that knows a later format and
  // lists the types it draws, diff among them, and one that draws no scenes.
  auto base = App("pellora.scene/0");
  auto walks = App("pellora.scene/0.2", "stack,text,code,diff");
  auto plain = App("");
  auto got = Answer(Call(&handleSceneShow, std::string(R"({"scene":)") + kRouteDiff + "}"));
  // The first two apps are counted; the one that draws no scenes is not.
  EXPECT_EQ(got["clients"], 2);
  ASSERT_TRUE(got["scene_id"].is_string());
  EXPECT_THAT(got["scene_id"].get<std::string>(), MatchesRegex("s[0-9]+-[0-9]+"));
  EXPECT_FALSE(got.contains("error"));
  auto frames = routeFramesOf(*base);
  ASSERT_EQ(frames.size(), 1u);
  // The id in the answer is the one in the frame, so a caller can tell which scene on the screen
  // is its own.
  EXPECT_THAT(frames[0], HasSubstr(R"("scene_id":")" + got["scene_id"].get<std::string>() + R"(","plugin":"scene")"));
  // The base app does not know diff and gets code in its place: "+a" becomes "a", "-b" is dropped,
  // and " c" becomes "c", which gives "a\nc".
  EXPECT_THAT(frames[0], HasSubstr(R"("root":{"type":"code","source":"a\nc")"));
  EXPECT_THAT(frames[0], HasSubstr(R"("size":12.50)"));
  frames = routeFramesOf(*walks);
  ASSERT_EQ(frames.size(), 1u);
  // The app that lists diff among its types gets the diff itself, and the size is again as it was
  // written.
  EXPECT_THAT(frames[0], HasSubstr(R"("styles":{"big":{"size":12.50}},"root":{"type":"diff")"));
  EXPECT_TRUE(routeFramesOf(*plain).empty());

  // A sample named beside a broken document is what is shown; a sample's
  // own line is said with it, so the answer holds no count.
  const std::string name = scene::SampleNames().front();
  auto sample = scene::Sample(name);
  ASSERT_TRUE(sample);
  // The document here would not validate, so an answer without an error shows that it was not
  // looked at.
  auto shown = Answer(Call(&handleSceneShow, R"({"scene":{"format":"x"},"sample":")" + name + R"("})"));
  EXPECT_FALSE(shown.contains("error")) << shown.dump();
  EXPECT_TRUE(shown["scene_id"].is_string());
  // Whether a count is given depends on the sample having a line. Comparing the two lets the test
  // hold for whichever sample comes first in the list.
  EXPECT_EQ(shown.contains("clients"), sample->Say.empty()) << shown.dump();
}

TEST_F(SceneRoutesTest, ShowWithALineSendsTheSceneJustBeforeTheLine) {
  // Replaces the engine from the settings before anything is said, so the line has its audio at
  // once and the wait below stays short.
  d->queue->SetEngine(std::make_shared<routeQuickEngine>());
  auto app = App("pellora.scene/0");
  auto got = Answer(Call(&handleSceneShow, std::string(R"({"say":"Here is the change.","scene":)") + kRouteDiff + "}"));
  ASSERT_TRUE(got["scene_id"].is_string()) << got.dump();
  EXPECT_FALSE(got.contains("clients"));
  const std::string id = got["scene_id"];
  std::vector<std::string> frames;
  // The line is spoken after the handler has returned, so the frames have to be waited for. The
  // limit only keeps a broken run from hanging; a good one leaves the loop as soon as the speaking
  // frame is there.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto spoke = [&] {
    return std::any_of(frames.begin(), frames.end(),
                       [](const std::string& f) { return f.find(R"("type":"speaking")") != std::string::npos; });
  };
  while (!spoke() && std::chrono::steady_clock::now() < until) {
    // Frames are gathered across rounds because routeFramesOf takes them out of the queue; keeping
    // only the last batch could lose the scene.
    for (std::string& f : routeFramesOf(*app)) frames.push_back(std::move(f));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(spoke());
  auto scene = std::find_if(frames.begin(), frames.end(),
                            [](const std::string& f) { return f.find(R"("type":"scene")") != std::string::npos; });
  ASSERT_NE(scene, frames.end());
  // "await" tells the app that a line follows, and it comes with the text of that line.
  EXPECT_THAT(*scene, HasSubstr(R"("scene_id":")" + id + R"(","plugin":"scene","say":"Here is the change.","await":true)"));
  auto speaking = std::find_if(frames.begin(), frames.end(),
                               [](const std::string& f) { return f.find(R"("type":"speaking")") != std::string::npos; });
  // Both iterators point into the one list of arrivals, so the smaller one came first.
  EXPECT_LT(scene, speaking);
}

TEST_F(SceneRoutesTest, ADraftIsPreviewedApprovedAndListed) {
  auto app = App("pellora.scene/0");
  const std::string drafts = sandbox.state() + "/plugins/.drafts/";
  // The name of the folder is the draft's id: the requests below name this draft by it.
  plugin::testing::WriteExample(drafts + "show-me-recent-commits-1");
  // The draft is on disk already, yet the list is null: a draft does not count as installed.
  EXPECT_EQ(Answer(Call(&handlePluginList, "")).dump(), R"({"plugins":null})");

  // The three handlers can share a body because an empty draft_id is also a request without a
  // plugin. The preview and approve handlers complain about the first, the run handler about the
  // second.
  for (auto handler : {&handlePluginPreview, &handlePluginApprove, &handleSceneRun}) {
    auto w = Call(handler, R"({"draft_id":""})");
    EXPECT_EQ(w.Status(), 400);
    EXPECT_THAT(w.Body(), testing::AnyOf("draft_id is required\n", "plugin is required\n"));
    EXPECT_EQ(Call(handler, "[").Status(), 400);
  }
  // Blanks pass the check; the store holds no such draft.
  EXPECT_THAT(Answer(Call(&handlePluginPreview, R"({"draft_id":"  "})"))["error"].dump(), HasSubstr("manifest.json"));
  EXPECT_TRUE(Answer(Call(&handlePluginApprove, R"({"draft_id":"  "})")).contains("error"));

  // A preview without an "error" member is a success, and the plugin's id is all the answer holds.
  EXPECT_EQ(Answer(Call(&handlePluginPreview, R"({"draft_id":"show-me-recent-commits-1"})")).dump(),
            R"({"plugin":"recent-commits"})");
  auto frames = routeFramesOf(*app);
  ASSERT_EQ(frames.size(), 1u);
  // The frame is marked as a preview, and its line is the one from the manifest's sample. The
  // draft's program is not run for it.
  EXPECT_THAT(frames[0], HasSubstr(R"("plugin":"recent-commits","version":"0.1.0","preview":true,"say":"Here's the latest on pellora.)"));
  EXPECT_THAT(frames[0], HasSubstr(R"("id":"c2")"));

  // The members are in name order here although the handler sets "installed" first, which shows
  // the sorting in writeSceneAnswer.
  EXPECT_EQ(Answer(Call(&handlePluginApprove, R"({"draft_id":"show-me-recent-commits-1"})")).dump(),
            R"({"capabilities":"data: git.log; reads: ~/Code; no network","installed":"recent-commits","version":"0.1.0"})");
  EXPECT_THAT(logged(), HasSubstr("plugin recent-commits 0.1.0 installed; approved: data: git.log; reads: ~/Code; no network"));
  auto listed = Answer(Call(&handlePluginList, ""));
  // After approval the list is an array of one, where it was null before.
  ASSERT_EQ(listed["plugins"].size(), 1u);
  EXPECT_EQ(listed["plugins"][0]["id"], "recent-commits");
  EXPECT_EQ(listed["plugins"][0]["capabilities"], "data: git.log; reads: ~/Code; no network");

  auto missing = Answer(Call(&handleSceneRun, R"({"plugin":"nope"})"));
  EXPECT_EQ(missing["plugin"], "nope");
  EXPECT_TRUE(missing["error"].is_string());
  // The plugin is looked up before the runner is called, so there is no run to report.
  EXPECT_FALSE(missing.contains("run"));

  // The runner is set up once, hiding the state directory with its socket.
  pluginKit& kit = plugins(*d);
  // The same address twice: a second call hands back the first kit and builds no other.
  EXPECT_EQ(&kit, &plugins(*d));
  EXPECT_EQ(kit.runner.Hide, std::vector<std::string>{sandbox.state()});
  EXPECT_EQ(kit.api.StateDir, sandbox.state());
  EXPECT_EQ(kit.runner.Scratch, sandbox.state() + "/plugin-scratch");
  // The folder was made together with the kit, before any plugin has run.
  EXPECT_TRUE(std::filesystem::is_directory(kit.runner.Scratch));

}

TEST_F(SceneRoutesTest, AnAppsSceneRequestForAPluginNotInstalledIsAnsweredToThatAppAlone) {
  // This app draws no scenes, and still it gets the not-installed answer, because the plugin is
  // looked up before the drawing is asked about.
  auto asking = App("");
  auto other = App("pellora.scene/0");
  d->handleClientMessage(asking, R"({"type":"scene_request","request_id":"r1","plugin":"nope","params":{}})");
  std::vector<std::string> frames;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The answer need not be there when handleClientMessage returns, so the queue is polled. Each
  // round may replace `frames`, since the loop ends with the first batch that is not empty.
  while (frames.empty() && std::chrono::steady_clock::now() < until) {
    frames = routeFramesOf(*asking);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], StartsWith(R"({"type":"scene_status","request_id":"r1","ok":false,"error":")"));
  EXPECT_THAT(frames[0], HasSubstr("nope"));
  // The other app does draw scenes, so its empty queue shows that the refusal was not sent to
  // everyone.
  EXPECT_TRUE(routeFramesOf(*other).empty());
  // One that names no plugin is logged and left unanswered.
  d->handleClientMessage(asking, R"({"type":"scene_request","request_id":"r2"})");
  EXPECT_THAT(logged(), HasSubstr("client sent a malformed scene_request, ignoring"));
}

// A daemon whose model command is test/fakes/claude, answering from `fake`.
class SceneModelTest : public SceneRoutesTest {
 protected:
  // The environment and the folder have to be ready before Start, since the daemon is given the
  // fake command there. Start is called with full settings of its own in place of the base class's
  // SetUp.
  void SetUp() override {
    // python3, git and bwrap from the system; the test's own bin first.
    sandbox.Setenv("PATH", sandbox.bin() + ":/usr/bin:/bin");
    sandbox.Setenv("FAKE_CLAUDE_DIR", fake);
    std::filesystem::create_directories(fake);
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off","summarize_command":")" +
          std::string(PELLORA_TESTDATA) + R"(/fakes/claude"})");
  }
  // Sets what the fake does on its next call: "out" is its reply, "err" its error text and "exit"
  // its exit status. A file stays in force until it is written again.
  void Says(const std::string& file, const std::string& text) { config::testing::Sandbox::Write(fake + "/" + file, text); }
  // Reads back what the fake noted: "count" is the number of calls, and "stdin.1", "args.1",
  // "env.1" and "pwd.1" belong to the first. A missing file reads as empty text, so an empty count
  // means the model was not called.
  std::string Heard(const std::string& file) { return base::ReadFile(fake + "/" + file).value_or(""); }

  // Initialised from the sandbox, which works because a base class's members are built before this
  // one.
  std::string fake = sandbox.root() + "/claude";
};

// The worked example installed in a daemon whose home directory (and state
// directory in it) lies under /tmp, with a project of two commits for it to
// show, and the plugin package's stand-in for the pellora executable.
class ScenePluginRunTest : public SceneModelTest {
 protected:
  void SetUp() override {
    PELLORA_NEED_BUBBLEWRAP();
    SceneModelTest::SetUp();
    const std::string repo = sandbox.home() + "/Code/pellora";
    std::filesystem::create_directories(repo);
    // Empty commits are enough, since the example shows only their titles. With two of them, a
    // limit of 5 and a limit of 1 give different summaries in the tests below.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"init", "-q"},
             {"commit", "-q", "--allow-empty", "-m", "One"},
             {"commit", "-q", "--allow-empty", "-m", "Two"}}) {
      base::RunOptions o;
      o.args = {"git", "-C", repo};
      o.args.insert(o.args.end(), args.begin(), args.end());
      // The whole environment is given, so the commits do not depend on the names or the git
      // settings of whoever runs the tests.
      o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + sandbox.home(), "GIT_AUTHOR_NAME=Tavi",
                                       "GIT_AUTHOR_EMAIL=t@x", "GIT_COMMITTER_NAME=T", "GIT_COMMITTER_EMAIL=t@x"};
      o.check_exit = true;
      ASSERT_TRUE(base::Run(o));
    }
    // Installed the way a person would do it, as a draft that is then approved through the route.
    plugin::testing::WriteExample(sandbox.state() + "/plugins/.drafts/recent-1");
    ASSERT_FALSE(Answer(Call(&handlePluginApprove, R"({"draft_id":"recent-1"})")).contains("error"));
    // The approval above has already built the kit, and it is built only once, so this replacement
    // stays in force. It has to be made before the first run, or the runner would start the test
    // program itself.
    plugins(*d).runner.Self = PELLORA_SANDBOX_STUB;
  }
  // The frames of one app until one of them holds `want`, within 30 s.
  std::vector<std::string> FramesUntil(hubClient& c, const std::string& want) {
    std::vector<std::string> frames;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto has = [&] {
      return std::any_of(frames.begin(), frames.end(),
                         [&](const std::string& f) { return f.find(want) != std::string::npos; });
    };
    // Returns what has come in when the time is up, also without a match, so callers check the
    // content and not just that the call returned.
    while (!has() && std::chrono::steady_clock::now() < until) {
      for (std::string& f : routeFramesOf(c)) frames.push_back(std::move(f));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return frames;
  }
};

TEST_F(ScenePluginRunTest, PostSceneRunsThePluginAndSendsItsScene) {
  auto app = App("pellora.scene/0");
  auto got = Answer(Call(&handleSceneRun, R"({"plugin":"recent-commits","params":{"limit":5}})"));
  ASSERT_FALSE(got.contains("error")) << got.dump();
  EXPECT_EQ(got["plugin"], "recent-commits");
  ASSERT_TRUE(got["scene_id"].is_string());
  const json::Value& run = got["run"];
  EXPECT_EQ(run["calls"].dump(), R"(["git.log"])");
  // The value from the request is reported back, in place of the default of 6.
  EXPECT_EQ(run["params"]["limit"], 5);
  // The limit of 5 is an upper bound: the project has two commits, so the summary says 2.
  EXPECT_EQ(run["scene"]["summary"], "The last 2 commits in pellora.");
  // "send" is put in by showPlugin after the run, so finding it here shows that "run" was written
  // again after the send. The stages before it come with the runner's result.
  for (const char* stage : {"spawn", "first_message", "api", "process", "bind_validate", "total", "send"})
    EXPECT_TRUE(run["timings_ms"].contains(stage) && run["timings_ms"][stage].is_number_integer()) << stage;
  EXPECT_THAT(run["sandbox"][0].get<std::string>(), HasSubstr("bubblewrap"));
  auto frames = routeFramesOf(*app);
  // There is nothing to say, so the scene is sent before the handler returns and no waiting is
  // needed.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], HasSubstr(R"("scene_id":")" + got["scene_id"].get<std::string>() +
                                   R"(","plugin":"recent-commits","version":"0.1.0")"));
  EXPECT_THAT(frames[0], HasSubstr(R"("title":"Two")"));
}

TEST_F(ScenePluginRunTest, AnAppsSceneRequestIsAnsweredWithItsSceneToThatAppAlone) {
  auto asking = App("pellora.scene/0");
  auto other = App("pellora.scene/0");
  auto plain = App("");
  d->handleClientMessage(asking, R"({"type":"scene_request","request_id":"r1","plugin":"recent-commits","params":{}})");
  auto frames = FramesUntil(*asking, R"("type":"scene")");
  // Exactly one frame: a request that succeeds is answered by the scene alone, with no status
  // frame beside it.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], HasSubstr(R"("plugin":"recent-commits","version":"0.1.0","request_id":"r1")"));
  EXPECT_THAT(frames[0], HasSubstr(R"("title":"Two")"));
  // An app that draws no scenes has the plugin run, and is told why it
  // gets nothing.
  d->handleClientMessage(plain, R"({"type":"scene_request","request_id":"r2","plugin":"recent-commits"})");
  frames = FramesUntil(*plain, R"("type":"scene_status")");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], R"({"type":"scene_status","request_id":"r2","ok":false,"error":"this app did not say it draws scenes"})");
  EXPECT_TRUE(routeFramesOf(*other).empty());
  // The second app's refusal did not reach the first one either.
  EXPECT_TRUE(routeFramesOf(*asking).empty());
}

// The prompt of a pick among the worked example alone.
std::string examplePickPrompt(const std::string& said) {
  // The prompt is written out in full and not built with pickPrompt, so a change there shows up
  // here. The catalogue has its parameters in name order, limit before repo, each with type,
  // description and default in that order.
  return "The person said: \"" + said +
         "\"\n\nThese visual plugins are installed:\n"
         R"([{"description":"The last few commits in a project, newest first, as a list Pellora can talk over.",)"
         R"("id":"recent-commits","params":{"limit":{"type":"integer","description":"How many commits","default":6},)"
         R"("repo":{"type":"string","description":"The project's directory","default":"~/Code/pellora"}},)"
         R"("shows":{"data_kinds":["git.commits"],"intents":["what changed recently in a project","where did I leave )"
         R"(off"],"examples":["what did we do on pellora lately","show me the recent commits in quorvane"]}}])"
         "\n\nIf one of them shows what the person asked for, reply with JSON {\"plugin\": id, \"params\": {...}, "
         "\"say\": \"one short spoken sentence Pellora says while showing it, no more than 15 words\"}. Fill params "
         "only where the request implies a value different from the default. If none fits, reply {\"plugin\": "
         "null}. Reply with the JSON only.";
}

TEST_F(ScenePluginRunTest, AskShowsTheModelTheCatalogueAndRunsItsPick) {
  auto app = App("pellora.scene/0");
  // The pick sits in a code fence with prose on both sides, so it can only be read once decodePick
  // has cut it out. The empty "say" makes the scene go out at once, without a spoken line.
  Says("out", "Sure, this one fits:\n```json\n{\"plugin\": \"recent-commits\", \"params\": {\"limit\": 1}, "
              "\"say\": \"\"}\n```\nEnjoy.");
  // The leading blanks are there on purpose: they are ignored when the text is tested for being
  // empty, but must reach the model unchanged.
  const std::string said = "  what did we do on pellora lately";
  auto got = Answer(Call(&handleSceneAsk, R"({"text":")" + said + R"("})"));
  ASSERT_FALSE(got.contains("error")) << got.dump();
  EXPECT_EQ(got["pick"].dump(), R"({"plugin":"recent-commits","params":{"limit":1},"say":""})");
  EXPECT_TRUE(got["pick_ms"].is_number_integer());
  EXPECT_TRUE(got["total_ms"].is_number_integer());
  // "shown" is written only when no plugin was picked, so a caller must not wait for it to be
  // true.
  EXPECT_FALSE(got.contains("shown"));
  EXPECT_EQ(got["plugin"], "recent-commits");
  EXPECT_EQ(got["run"]["calls"].dump(), R"(["git.log"])");
  // Two commits exist and the picked limit is 1, so the model's parameters did reach the plugin.
  EXPECT_EQ(got["run"]["scene"]["summary"], "The last 1 commits in pellora.");
  ASSERT_TRUE(got["scene_id"].is_string());
  EXPECT_EQ(routeFramesOf(*app).size(), 1u);

  // One model call: the quick-decision model, no thinking, the neutral
  // directory, the prompt with the request as it came.
  EXPECT_EQ(Heard("count"), "1\n");
  // The whole prompt is compared, blanks of the request included.
  EXPECT_EQ(Heard("stdin.1"), examplePickPrompt(said));
  auto args = plugin::testing::NulSplit(Heard("args.1"));
  EXPECT_THAT(args, testing::Contains("Answer exactly as asked."));
  // The flag is looked up first and its value read from the next argument; the two checks keep
  // that read inside the list.
  auto model = std::find(args.begin(), args.end(), "--model");
  ASSERT_NE(model, args.end());
  ASSERT_NE(model + 1, args.end());
  EXPECT_EQ(*(model + 1), "sonnet");
  EXPECT_THAT(plugin::testing::NulSplit(Heard("env.1")), testing::Contains("MAX_THINKING_TOKENS=0"));
  EXPECT_EQ(Heard("pwd.1"), sandbox.state() + "/model-cwd\n");
}

TEST_F(SceneModelTest, AskAnswersWhatTheModelMadeOfTheRequest) {
  // The last body has a text made only of blanks, which counts as missing.
  for (const char* body : {"", "[", "{}", R"({"text":" \t "})"}) {
    auto w = Call(&handleSceneAsk, body);
    EXPECT_EQ(w.Status(), 400) << body;
    EXPECT_EQ(w.Body(), "text is required\n") << body;
  }
  // No call was noted, so these requests were refused before the model was asked.
  EXPECT_EQ(Heard("count"), "");

  struct Case {
    std::string name, model, want;  // `want`: the answer without pick_ms and total_ms
  };
  // Each case sets the model's reply and expects the whole answer. At the top level the members
  // are in name order, while inside "pick" they stay as plugin, params, say. A reply that cannot
  // be read is quoted back, so the caller sees what the model wrote.
  const std::vector<Case> cases = {
      {"nothing fits", R"({"plugin": null})", R"({"pick":{"plugin":null,"params":null,"say":""},"shown":false})"},
      {"an empty id", R"(Here: {"plugin": "", "say": "hm"})", R"({"pick":{"plugin":"","params":null,"say":"hm"},"shown":false})"},
      {"no JSON", "I cannot help with that", R"({"error":"the pick was not JSON: I cannot help with that"})"},
      {"a number for the plugin", R"({"plugin": 7})", R"({"error":"the pick was not JSON: {\"plugin\": 7}"})"},
      {"not installed", R"({"plugin": "nope", "params": {"a": 2}})",
       R"({"error":"no plugin called \"nope\" is installed","pick":{"plugin":"nope","params":{"a":2},"say":""},"plugin":"nope"})"},
  };
  int runs = 0;
  for (const auto& c : cases) {
    Says("out", c.model);
    auto got = Answer(Call(&handleSceneAsk, R"({"text":"show me the weather"})"));
    ++runs;
    EXPECT_TRUE(got["pick_ms"].is_number_integer()) << c.name;
    // Only the case with a plugin id goes as far as showPlugin, and that is where the total is
    // taken, even though the plugin turns out to be missing.
    EXPECT_EQ(got.contains("total_ms"), c.name == "not installed") << c.name;
    // The times differ from run to run, so they are taken out before the comparison.
    got.erase("pick_ms");
    got.erase("total_ms");
    EXPECT_EQ(json::Marshal(got).value(), c.want) << c.name;
  }
  // Nothing is installed: the catalogue is the word null.
  EXPECT_THAT(Heard("stdin.1"), HasSubstr("These visual plugins are installed:\nnull\n\nIf one of them"));
  // One call for each case: an unreadable reply is not asked for again.
  EXPECT_EQ(Heard("count"), std::to_string(runs) + "\n");

  // A model that fails: its error, after the pick's time.
  Says("exit", "1");
  Says("err", "overloaded");
  auto failed = Answer(Call(&handleSceneAsk, R"({"text":"show me the weather"})"));
  EXPECT_TRUE(failed["pick_ms"].is_number_integer());
  // "scene pick" is the label askModel gives its call, so the error says which call failed as well
  // as what the model command wrote.
  EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("scene pick"));
  EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("overloaded"));
  EXPECT_FALSE(failed.contains("pick"));
}

// The worked example as a model would answer the builder.
std::string exampleBuildAnswer() {
  json::Value files = json::Value::object();
  // The two JSON files go in as objects and the program as a string, and the whole is fenced as a
  // model might write it. The numbers keep their spelling on the way.
  files["manifest.json"] = json::ParseKeepingNumbers(plugin::embedded::example_manifest).value();
  files["main.py"] = std::string(plugin::embedded::example_main);
  files["scene.json"] = json::ParseKeepingNumbers(plugin::embedded::example_scene).value();
  json::Value answer = json::Value::object();
  answer["files"] = files;
  return "```json\n" + json::Marshal(answer).value() + "\n```";
}

TEST_F(SceneModelTest, BuildWritesADraftAndPreviewsIt) {
  // A context alone is not enough; the request itself must hold more than blanks.
  for (const char* body : {"", "[", "{}", R"({"request":"  ","context":"x"})"}) {
    auto w = Call(&handlePluginBuild, body);
    EXPECT_EQ(w.Status(), 400) << body;
    EXPECT_EQ(w.Body(), "request is required\n") << body;
  }
  auto app = App("pellora.scene/0");
  Says("out", exampleBuildAnswer());
  auto got = Answer(Call(&handlePluginBuild, R"({"request":"show me recent commits","context":"they use git"})"));
  ASSERT_FALSE(got.contains("error")) << got.dump();
  ASSERT_TRUE(got["build"]["draft_id"].is_string()) << got.dump();
  const std::string draft = got["build"]["draft_id"];
  // The id is the request in lower case with hyphens, and a number behind it.
  EXPECT_THAT(draft, MatchesRegex("show-me-recent-commits-[0-9]+"));
  // The first reply passes, so there is one attempt, and it has no "errors" member.
  ASSERT_EQ(got["build"]["attempts"].size(), 1u);
  EXPECT_FALSE(got["build"]["attempts"][0].contains("errors"));
  EXPECT_TRUE(got["preview_ms"].is_number_integer());
  EXPECT_EQ(got["manifest"]["id"], "recent-commits");
  EXPECT_EQ(got["capabilities"], "data: git.log; reads: ~/Code; no network");
  EXPECT_THAT(logged(), HasSubstr("plugin build: \"show me recent commits\""));
  // The context from the request reaches the prompt under a heading of its own.
  EXPECT_THAT(Heard("stdin.1"), HasSubstr("What is true about their world:\nthey use git\n"));
  auto frames = routeFramesOf(*app);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], HasSubstr(R"("plugin":"recent-commits","version":"0.1.0","preview":true)"));
  for (const char* item : {R"("id":"c0")", R"("id":"c1")", R"("id":"c2")"}) EXPECT_THAT(frames[0], HasSubstr(item));
  // The draft is there to be approved.
  EXPECT_TRUE(plugins(*d).store.Draft(draft));

  // A model that never writes a plugin: every attempt, and no preview.
  Says("out", "nope");
  auto failed = Answer(Call(&handlePluginBuild, R"({"request":"show me recent commits"})"));
  EXPECT_EQ(failed["error"], "no plugin passed after 4 attempts");
  // The attempts are reported although the build failed; index 3 below is the fourth and last.
  ASSERT_EQ(failed["build"]["attempts"].size(), 4u);
  EXPECT_TRUE(failed["build"]["attempts"][3]["errors"].is_array());
  // The handler returns before it sets these, since there is no draft to describe.
  for (const char* key : {"manifest", "preview_ms", "capabilities"}) EXPECT_FALSE(failed.contains(key)) << key;
  // The first preview was already taken out of the queue, so a frame here could only come from the
  // failed build.
  EXPECT_TRUE(routeFramesOf(*app).empty());
}

// An app the pairing gate keeps from session contents is refused in words,
// before anything runs for it (the plugin it names is not even looked up).
TEST_F(SceneRoutesTest, WithPairingRequiredAnUnpairedAppsSceneRequestIsRefusedToItAlone) {
  // SetUp started a daemon with pairing off. It has to be gone before the state is written and
  // another daemon starts in the same sandbox, this time without that setting.
  d.reset();
  config::testing::Sandbox::Write(sandbox.state() + "/state.json", R"({"version":1,"sessions":[]})");
  Start(R"({"engine":"log","summarize":false,"listen_addr":""})");
  auto stranger = App("pellora.scene/0");
  stranger->device.clear();
  auto paired = App("pellora.scene/0");
  // Checks the premise: if the gate let this app through, the refusal below would prove nothing.
  ASSERT_FALSE(d->clientSeesSessions(*stranger));
  protocol::SceneRequest req;
  req.request_id = "r1";
  // The plugin is not installed, so a lookup would give a different error. Getting the pairing
  // refusal shows that the gate comes first.
  req.plugin = "nope";
  // Called directly and not through a message, so the answer is in the queue when it returns and
  // can be read without waiting.
  handleSceneRequest(*d, stranger, req);
  auto frames = routeFramesOf(*stranger);
  ASSERT_EQ(frames.size(), 1u);
  json::Value want = {{"type", "scene_status"}, {"request_id", "r1"}, {"ok", false},
                      {"error", std::string(protocol::kUnpairedRefusal)}};
  EXPECT_EQ(frames[0], json::Marshal(want).value());
  EXPECT_TRUE(routeFramesOf(*paired).empty());
}

TEST_F(SceneRoutesTest, SessionSummariesListTheSessionsThatAnsweredNewestFirst) {
  // With no sessions the result is null, not an empty array.
  EXPECT_TRUE(sessionSummaries(*d, 20).is_null());
  auto add = [&](const std::string& id, std::int64_t at, const std::function<void(registry::Session&)>& more) {
    d->reg->Update(id, [&](registry::Session& s) {
      s.Project = "proj-" + id;
      // A time of 0 makes a session that has never answered.
      if (at > 0) {
        s.LastAnswer.emplace();
        s.LastAnswer->ts = base::Time::Unix(at, 0).UTC();
        s.LastAnswer->spoken = "said " + id;
      }
      // Runs last, after the answer was made, so that a callback can change the answer as well.
      if (more) more(s);
    });
  };
  add("old", 1760000000, [](registry::Session& s) { s.Identity.name = "Ada"; });
  add("new", 1760000300, [](registry::Session& s) {
    s.CustomName = "Billing";
    s.LastAnswer->needs_input = true;
  });
  add("mid", 1760000100, {});
  add("silent", 0, {});
  // This session and the next are the two newest, so if either were let through it would stand at
  // the top of the list.
  add("nested", 1760000400, [](registry::Session& s) { s.Nested = true; });
  add("continued", 1760000500, [](registry::Session& s) { s.ContinuedIn = "new"; });
  // The three names show the three sources: "new" has a custom name, "old" has its identity's
  // name, and "mid" has neither and takes its project. The times are 300, 100 and 0 seconds after
  // 08:53:20, which gives 08:58:20, 08:55:00 and 08:53:20.
  EXPECT_EQ(json::Marshal(sessionSummaries(*d, 20)).value(),
            R"([{"name":"Billing","project":"proj-new","said":"said new","at":"2025-10-09T08:58:20Z","needs_input":true},)"
            R"({"name":"proj-mid","project":"proj-mid","said":"said mid","at":"2025-10-09T08:55:00Z","needs_input":false},)"
            R"({"name":"Ada","project":"proj-old","said":"said old","at":"2025-10-09T08:53:20Z","needs_input":false}])");
  // Two newer sessions are skipped before "Billing" is reached. If they counted towards the limit
  // of 1, this list would be empty.
  auto one = sessionSummaries(*d, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["name"], "Billing");
}

// Model calls that belong to no project run in "model-cwd" of the state
// directory, kept private; without a state directory, in the temporary one.
TEST_F(SceneRoutesTest, TheNeutralDirectoryOfModelCalls) {
  const std::string want = sandbox.state() + "/model-cwd";
  EXPECT_EQ(neutralDir(*d), want);
  struct stat st{};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask leaves only the permission bits, without the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(neutralDir(*d), want);  // there already

  sandbox.Setenv("TMPDIR", sandbox.root() + "/tmp");
  // A state directory where no folder can be made gives the temporary one.
  config::testing::Sandbox::Write(sandbox.root() + "/file", "x");
  // A folder cannot be made below a regular file, so creating model-cwd fails and the temporary
  // directory itself is returned, without model-cwd behind it.
  cfg->StateDir = sandbox.root() + "/file";  // the settings the daemon reads
  EXPECT_EQ(neutralDir(*d), sandbox.root() + "/tmp");
  // Without a state directory the folder is made in the temporary one, so here the path does end
  // in model-cwd.
  cfg->StateDir.clear();
  EXPECT_EQ(neutralDir(*d), sandbox.root() + "/tmp/model-cwd");
  // With TMPDIR gone, /tmp takes its place.
  sandbox.Setenv("TMPDIR", std::nullopt);
  EXPECT_EQ(neutralDir(*d), "/tmp/model-cwd");
}

}  // namespace
}  // namespace pellora::daemon
