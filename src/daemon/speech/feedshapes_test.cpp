// Pictograms, the persona's feed, read-aloud and the answer style, on a
// daemon of its own sandbox: a Workers AI stub on 127.0.0.1, the fake
// `claude` as the noun model, and apps without a network connection whose
// queued frames the tests read.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/readaloud.h"
#include "daemon/speech/shapes.h"
#include "daemon/speech/speech_testing.h"
#include "daemon/turn/summaries.h"
#include "json/marshal.h"
#include "json/record.h"
#include "protocol/scene.h"
#include "registry/registry.h"
#include "shape/shape.h"
#include "style/style.h"
#include "voice/engine.h"
#include "voice/queue.h"
#include "voice/voice_test_util.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;
using testing::Not;
using voice::testutil::StubAnswer;
using voice::testutil::StubRequest;
using voice::testutil::StubServer;

// Waits up to 30 s for `done`.
// One queued frame: its JSON, or its bytes with `binary` set.
struct frame {
  // Stays null for a binary frame, and also for a queued frame whose content is not a shared JSON
  // value, so check `isBinary` before reading fields.
  json::Value json;
  std::string binary;
  bool isBinary = false;
};

// Empties the app's queue in order and returns at once when nothing is left. A frame queued a
// moment later by another thread is missed, so tests that wait for background work call this again
// inside Eventually. Each call removes what it returns, and some tests call it just to discard
// earlier frames.
std::vector<frame> drain(hubClient& c) {
  std::vector<frame> out;
  while (auto f = c.send.TryReceive()) {
    frame got;
    if (f->binary) {
      got.binary = *f->binary;
      got.isBinary = true;
    } else if (const auto* t = std::get_if<std::shared_ptr<const json::Value>>(&f->json)) {
      // The queue holds the message through a shared pointer to const, so the test takes its own
      // copy.
      got.json = **t;
    }
    out.push_back(std::move(got));
  }
  return out;
}

// A speech engine that hands back "audio:<text>" and counts its calls;
// with `hold` set it waits for the context to end first.
class fakeEngine : public voice::Engine, public voice::Synthesizer {
 public:
  std::string Name() const override { return "fake"; }
  base::Status Speak(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override {
    return std::vector<std::string>{"Alba"};
  }
  base::Status PlayAudio(const base::Context&, const voice::Bytes&, const std::string&) override { return {}; }
  // The audio is "audio:<voice>:<text>", so a test can tell from the bytes both which voice was
  // asked for and which text was read.
  base::Result<voice::Clip> Synthesize(const base::Context& ctx, const std::string& text,
                                       const std::string& voice) override {
    // Counted before the hold and the failure check, so a test can wait for `calls == 1` to know
    // that a reading has reached the engine, even while it is held there.
    ++calls;
    // `hold` is read once per call. Clearing it later lets new calls through but does not release
    // one already waiting here; that one returns when its context ends.
    if (hold) {
      ctx.Wait();
      return base::Fail("cancelled");
    }
    // `failAt` is the number of calls that may succeed, counted over the engine's whole life. With
    // 2, calls 1 and 2 give audio and call 3 fails; with 0 the first call already fails; a
    // negative value turns failures off.
    if (failAt >= 0 && calls > failAt) return base::Fail("engine down");
    std::string audio = "audio:" + voice + ":" + text;
    return voice::Clip{voice::Bytes(audio.begin(), audio.end()), "audio/wav"};
  }
  // Atomic, as is `hold`, because the test reads and sets them while a reading may be running on
  // another thread. `failAt` is a plain int, so set it before sending the request.
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  int failAt = -1;
};

class FeedShapesTest : public speechtest::SandboxDaemon {
 protected:
  // Ends the old daemon before the new one starts, so that two daemons do not share the sandbox.
  // The config is read back from disk to keep what the first daemon saved there. Apps made before
  // this belong to the old hub; make new ones with App().
  void Restart() {
    d.reset();
    Start(base::ReadFile(sandbox.state() + "/config.json").value_or("{}"));
  }
  // Pictograms on, drawn by the stub, nouns from the fake claude.
  void StartDrawing(StubServer& stub, const std::string& more = "") {
    // The sandbox's own bin directory comes first, so a program placed there wins over a system
    // one of the same name. The whole environment is set before Start, so the daemon sees it from
    // the beginning.
    sandbox.Setenv("PATH", sandbox.bin() + ":/usr/bin:/bin");
    sandbox.Setenv("CLOUDFLARE_ACCOUNT_ID", "acc");
    sandbox.Setenv("CLOUDFLARE_API_TOKEN", "tok");
    sandbox.Setenv("PELLORA_WORKERS_AI_BASE_URL", stub.URL("/client/v4"));
    sandbox.Setenv("FAKE_CLAUDE_DIR", claudeDir);
    std::filesystem::create_directories(claudeDir);
    // `more` is pasted in just before the closing brace, so it must be empty or begin with a
    // comma, as in `, "summarize": false`.
    Start(R"({"summarize_command": ")" + std::string(PELLORA_TESTDATA) + R"(/fakes/claude")" + more + "}");
  }
  // Sets what the fake claude prints. The tests write `out` for an answer to any call and `out.N`
  // for the Nth call, counted over the whole test.
  void Answer(const std::string& name, const std::string& text) {
    config::testing::Sandbox::Write(claudeDir + "/" + name, text);
  }
  // Creates or changes a record by way of the registry's Update. `more` runs last, so it can
  // override the fields set here. A `pid` of 0 makes a session that is not live.
  registry::Session Add(const std::string& id, const std::string& project, std::int64_t pid = 1,
                        const std::function<void(registry::Session&)>& more = {}) {
    return d->reg->Update(id, [&](registry::Session& s) {
      s.Project = project;
      s.Cwd = sandbox.root() + "/" + project;
      s.ClaudePID = pid;
      s.Harness = "claude";
      s.LastSeen = base::Time::Now();
      if (more) more(s);
    });
  }
  clientRef App(bool paired = true) {
    // The null connection means nothing takes frames off the queue but the test itself. The device
    // is set before the client joins the hub, so the hub does not meet a paired app while it still
    // looks unpaired.
    auto c = std::make_shared<hubClient>(nullptr);
    if (paired) c->device = "dev1";
    d->hub->add(c);
    return c;
  }
  // Waits for the line, unlike a plain look at logged(). Use it for lines written by background
  // work, and logged() for lines written before the call under test returns.
  bool logs(const std::string& line) {
    return base::Eventually([&] { return logged().find(line) != std::string::npos; });
  }

  // Can use `sandbox` in its initializer because the base class is constructed before this class's
  // members.
  std::string claudeDir = sandbox.root() + "/claude";
  base::Context bg = base::Context::Background();
};

// A drawing the stub sends: a black square on white.
std::string drawingPNG() {
  // Four 16-bit channels per pixel, all at full value: opaque white. The loops clear the first
  // three channels for rows and columns 16 to 47 and leave alpha alone. The first pixel cleared
  // starts at index (16 * 64 + 16) * 4 = 4160.
  shape::Image img{64, 64, std::vector<std::uint16_t>(64 * 64 * 4, 0xffff)};
  for (int y = 16; y < 48; ++y)
    for (int x = 16; x < 48; ++x)
      for (int c = 0; c < 3; ++c) img.RGBA[(y * 64 + x) * 4 + c] = 0;
  return *shape::Ink(img);
}

// --- pictograms ------------------------------------------------------------

TEST_F(FeedShapesTest, ShapesOffSaysWhy) {
  Start(R"({"shapes": false})");
  // With the feature off the `shapes` member stays null, and ensureIdentity has to cope with that
  // by leaving the shape id empty.
  EXPECT_FALSE(d->shapes);
  EXPECT_THAT(logged(), HasSubstr("shapes: off, turned off in config; sessions keep the sphere"));
  registry::Session s = Add("s1", "atlas");
  EXPECT_EQ(d->ensureIdentity(s, "atlas").shape_id, "");
}

TEST_F(FeedShapesTest, FailedDrawingIsLoggedThenALaterSessionDrawsForEveryRecordAndApp) {
  // Atomic because the stub's handler reads it while the test changes it.
  std::atomic<bool> good{false};
  std::string png = drawingPNG();
  StubServer stub([&](const StubRequest&) {
    if (good) return StubAnswer{200, png, "image/png"};
    // The error's code and message come back in the daemon's log as "status 400: 7 bad", which the
    // test matches below.
    return StubAnswer{400, R"({"success":false,"errors":[{"code":7,"message":"bad"}]})", "application/json"};
  });
  StartDrawing(stub);
  ASSERT_TRUE(d->shapes);
  Answer("out", "Lighthouse\n");
  clientRef app = App();

  registry::Session a = Add("aaaaaaaa-1", "atlas");
  d->ensureIdentity(a, "atlas");
  ASSERT_TRUE(logs("shapes: drawing \"lighthouse\" for atlas failed, will try again when a session of it next "
                   "registers: attempt 1: status 400: 7 bad; attempt 2: status 400: 7 bad"));
  // The log line alone does not prove that the drawing has left `inflight`. Without this wait, the
  // next ensureIdentity might start nothing merely because the old drawing still counts as
  // running, and the check after it would prove nothing.
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(d->shapes->mu);
    return d->shapes->inflight.empty();
  }));
  // The same session does not try again.
  d->ensureIdentity(a, "atlas");
  // Both requests are the two attempts of the first drawing. A failure is remembered per session,
  // so only another session of the project gets a new try.
  EXPECT_EQ(stub.Requests().size(), 2u);

  good = true;
  Add("old", "atlas", 0);  // not live: gets the drawing all the same
  registry::Session b = Add("bbbbbbbb-2", "atlas");
  d->ensureIdentity(b, "atlas");
  ASSERT_TRUE(logs("shapes: atlas is drawn as \"lighthouse\" ("));
  // The expected id belongs to the picture after it is decoded and inked again, not to the bytes
  // the stub sent, because that is the form the daemon names.
  std::string id = shape::ShapeIDOf(png.empty() ? "" : *shape::Ink(*shape::Decode(png)));
  // Waits on a record for which the test never called ensureIdentity: the finished drawing is
  // written to the project's other records too.
  ASSERT_TRUE(base::Eventually([&] { return d->reg->Get("old")->Identity.shape_id == id; }));
  for (const char* sid : {"aaaaaaaa-1", "bbbbbbbb-2", "old"}) {
    EXPECT_EQ(d->reg->Get(sid)->Identity.shape, "lighthouse") << sid;
  }
  // Other kinds of frame may be in the queue, so the loop picks out the shape frames. The flag
  // keeps the test from passing when there were none.
  bool sent = false;
  for (const auto& f : drain(*app)) {
    if (f.json.value("type", "") == "shape") {
      sent = true;
      EXPECT_EQ(f.json["shape_id"], id);
      EXPECT_EQ(f.json["noun"], "lighthouse");
    }
  }
  EXPECT_TRUE(sent);

  // Settled again, the identity carries the stored drawing without a drawing.
  std::size_t before = stub.Requests().size();
  // A third session of the project gets the id straight from ensureIdentity, with no wait, and the
  // stub's request count must not move.
  registry::Session c = Add("cccccccc-3", "atlas");
  protocol::Identity dressed = d->ensureIdentity(c, "atlas");
  EXPECT_EQ(dressed.shape_id, id);
  EXPECT_EQ(stub.Requests().size(), before);

  // A hello's sessions sharing one drawing give one frame; a missing file is
  // logged and skipped.
  protocol::SessionView v1, v2, v3;
  // `v1` and `v2` share one id and so need one frame between them. `v3` names a drawing that has
  // no file.
  v1.identity.shape_id = v2.identity.shape_id = id;
  v1.identity.shape = "lighthouse";
  v3.project = "gone";
  v3.identity.shape_id = "00000000000000aa";
  clientRef fresh = std::make_shared<hubClient>(nullptr);
  // The failed write ends the call before `v3` is looked at, which the next check confirms by the
  // absence of its log line. That check has to come before the second call, which does write the
  // line.
  EXPECT_FALSE(d->sendShapes(bg, fresh, {v1, v2, v3})) << "a connection-less app fails its first write";
  EXPECT_THAT(logged(), Not(HasSubstr("gone refers to drawing")));
  // A drawing that cannot be read is not a failed write: it is skipped and the call still
  // succeeds.
  EXPECT_TRUE(d->sendShapes(bg, fresh, {v3}));
  EXPECT_THAT(logged(), HasSubstr("shapes: gone refers to drawing 00000000000000aa, which cannot be read: "));
}

TEST_F(FeedShapesTest, NounChoiceAvoidsOtherProjectsAndFallsBack) {
  // The drawing service is of no use here, since the test calls chooseNoun directly. StartDrawing
  // is needed for the fake claude and a non-null `shapes`.
  StubServer stub([](const StubRequest&) { return StubAnswer{500, "{}", "application/json"}; });
  StartDrawing(stub);
  ASSERT_TRUE(d->shapes);
  // Makes "kite" a noun taken by another project, which the later answers run into.
  Add("k1", "harbour", 1, [](registry::Session& s) { s.Identity.shape = "kite"; });
  Add("s1", "atlas-app");

  // Too many words, then a usable noun.
  Answer("out.1", "an old brass ship lantern");
  // The first answer has five words and is refused. The second is tidied before use: article,
  // capital and full stop go, and "anchor" remains.
  Answer("out.2", "The Anchor.");
  EXPECT_EQ(d->chooseNoun(bg, "atlas-app"), "anchor");
  EXPECT_THAT(logged(), HasSubstr("shapes: \"an old brass ship lantern\" is not a usable noun for atlas-app"));

  // Two taken answers end with the fallback noun after exactly two asks.
  Answer("out.3", "kite");
  Answer("out.4", "kite");
  Answer("out.5", "never asked");
  // Asks 3 and 4 both give the taken "kite", so the project's name is used with its hyphen turned
  // into a space. The fake's count of 4 covers both chooseNoun calls, two asks each, and shows
  // that `out.5` was not reached.
  EXPECT_EQ(d->chooseNoun(bg, "atlas-app"), "atlas app");
  EXPECT_THAT(logged(), HasSubstr("shapes: \"kite\" for atlas-app is already used by another session, asking again"));
  EXPECT_EQ(base::ReadFile(claudeDir + "/count").value_or(""), "4\n");
  // The input of the third ask, the first one of the second choice: the taken noun is already
  // named in it, before the model has answered with it.
  std::string prompt = base::ReadFile(claudeDir + "/stdin.3").value_or("");
  EXPECT_THAT(prompt, HasSubstr("kite"));

  // A noun chosen for a running drawing is avoided too, until it ends.
  {
    // The inner block gives the mutex back before nounsInUse looks at the same map.
    std::lock_guard lock(d->shapes->mu);
    d->shapes->chosen["web"] = "rocket";
  }
  EXPECT_THAT(d->nounsInUse("atlas-app"), testing::UnorderedElementsAre("kite", "rocket"));
  // A project's own noun does not count as taken: "kite" belongs to harbour and is left out here,
  // while it was listed for atlas-app.
  EXPECT_THAT(d->nounsInUse("harbour"), testing::ElementsAre("rocket"));
}

TEST_F(FeedShapesTest, WithoutAModelTheNounIsTheProjectName) {
  std::string png = drawingPNG();
  StubServer stub([&](const StubRequest&) { return StubAnswer{200, png, "image/png"}; });
  // Turning `summarize` off removes the model, so the noun comes from the project name. The
  // identity configured for "unknown" shows that even a configured shape does not lead to a
  // drawing for it.
  StartDrawing(stub, R"(, "summarize": false, "identities": {"unknown": {"shape": "x"}})");
  registry::Session s = Add("s1", "my-app");
  d->ensureIdentity(s, "my-app");
  EXPECT_TRUE(logs("shapes: my-app is drawn as \"my app\""));
  EXPECT_EQ(d->ensureIdentity(Add("u1", "unknown"), "unknown").shape_id, "") << "unknown is never drawn";
  // One request in all. It is counted after the log line for my-app, so that drawing is finished
  // and an extra one for "unknown" would stand out.
  EXPECT_EQ(stub.Requests().size(), 1u);
  EXPECT_THAT(stub.Requests()[0].body, HasSubstr("icon of my app,"));
}

// --- the persona's feed ----------------------------------------------------

std::string feedLine(int i) {
  // The number appears in both id and body, so a test can see which lines survived.
  return base::Sprintf(R"({"id":"p1-%d","kind":"assistant_text","ts":"2026-01-01T00:00:00Z","body":"line %d"})", i, i);
}

TEST_F(FeedShapesTest, FeedCompactsTo1000AndKeepsLinesWhole) {
  const std::string path = sandbox.root() + "/feed.jsonl";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += feedLine(i) + "\n";
  config::testing::Sandbox::Write(path, text);
  auto feed = pelloraFeed::open(path, base::LogFunc(base::LogFunc::Sink()));
  ASSERT_EQ(feed->history().size(), 1000u);
  EXPECT_EQ(feed->history().front().body, "line 1000");
  EXPECT_EQ(feed->fileLines(), 2000);
  protocol::FeedEntry added = feed->addWith("user_text", "", "hello", false, nullptr);
  EXPECT_EQ(feed->fileLines(), 1000);
  auto lines = base::Split(base::ReadFile(path).value_or(""), "\n");
  ASSERT_EQ(lines.size(), 1001u);  // 1000 lines and the empty rest after the last newline
  EXPECT_THAT(lines[999], HasSubstr("\"body\":\"hello\""));
  EXPECT_THAT(lines[0], HasSubstr("line 1001"));
  EXPECT_TRUE(added.id.starts_with("p")) << added.id;
  // The counter in an id starts again at 1 for each opened feed, whatever ids the file already
  // holds.
  EXPECT_TRUE(added.id.ends_with("-1")) << added.id;
}

TEST_F(FeedShapesTest, FeedReadsAroundBadLinesAndMendsAMissingNewline) {
  const std::string path = sandbox.root() + "/feed.jsonl";
  // Two good lines around two bad ones, with no newline after the last. `fileLines` therefore
  // comes to 2, as bad lines are not counted.
  config::testing::Sandbox::Write(path, feedLine(1) + "\nnot json\n{}x\n" + feedLine(2));
  std::vector<std::string> log;
  auto feed = pelloraFeed::open(path, base::LogFunc([&](std::string_view line) { log.emplace_back(line); }));
  EXPECT_EQ(feed->history().size(), 2u);
  EXPECT_EQ(feed->fileLines(), 2);
  EXPECT_THAT(log, testing::Contains(HasSubstr("pellora feed: skipped 2 unreadable lines in " + path)));
  // One entry checks two things: its body is over the size limit, and the file it is added to
  // lacks its final newline.
  feed->addWith("user_text", "", std::string(70000, 'x'), false, nullptr);
  std::string after = base::ReadFile(path).value_or("");
  auto lines = base::Split(after, "\n");
  // Four old lines, the new entry and the empty rest. Bad lines stay in the file when an entry is
  // added. Without the mended newline the entry would be glued to feedLine(2), and both would be
  // unreadable.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], feedLine(2));
  auto stored = json::Decode<protocol::FeedEntry>(lines[4]);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->truncated);
  // The 70000 bytes are cut to at most 65515, and the notice is added on top of that.
  EXPECT_LE(stored->body.size(), 65515u + protocol::kFeedTruncatedNotice.size());

  // Memory only: nothing touches a file.
  auto memory = pelloraFeed::open("", base::LogFunc(base::LogFunc::Sink()));
  memory->addWith("user_text", "", "hi", false, nullptr);
  EXPECT_EQ(memory->history().size(), 1u);
  EXPECT_EQ(memory->fileLines(), 0);
}

TEST_F(FeedShapesTest, RecordingReachesFollowersAndASubscriberAfterARestart) {
  Start();
  clientRef app = App();
  d->handleFeedSubscribe(app, protocol::FeedSubscribe{.session_id = "pellora"});
  EXPECT_THAT(logged(), HasSubstr("client subscribed to Pellora's own feed, 0 entries of history"));
  auto first = drain(*app);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].json["type"], "feed_history");
  EXPECT_TRUE(first[0].json["entries"].is_array() && first[0].json["entries"].empty());

  d->recordPellora("assistant_text", "", "", false);
  EXPECT_TRUE(drain(*app).empty()) << "an empty body records nothing";
  json::Value big = json::Value::object();
  // One byte more than 48 KiB (49152), so the string alone is over the limit whatever the JSON
  // around it adds.
  big["pad"] = std::string(49153, 'x');
  d->recordPelloraScene("look", "sc1", big);
  auto events = drain(*app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json["type"], "feed_entry");
  EXPECT_EQ(events[0].json["session_id"], "pellora");
  EXPECT_EQ(events[0].json["entry"]["scene_id"], "sc1");
  EXPECT_FALSE(events[0].json["entry"].contains("scene")) << "a scene over 48 KiB keeps only its id";

  // A style change is noted in the feed; after a restart it is history.
  d->handleStyleMessage(app, "style_set", protocol::StyleSet{.text = "Speak plainly."}, protocol::StyleProject{});
  Restart();
  clientRef later = App();
  d->handleFeedSubscribe(later, protocol::FeedSubscribe{.session_id = "pellora"});
  EXPECT_THAT(logged(), HasSubstr("client subscribed to Pellora's own feed, 2 entries of history"));
  auto history = drain(*later);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].json["entries"][1]["tool"], "style");
}

// --- read-aloud ------------------------------------------------------------

class ReadAloudTest : public FeedShapesTest {
 protected:
  // Two summaries are stored for the same turn, and the tests expect the later one to be read,
  // with its markdown stars removed. The app joins last, so its queue holds nothing from the
  // set-up.
  void SetUp() override {
    Start();
    d->queue->SetEngine(engine);
    Add("sess-1", "atlas", 1, [](registry::Session& s) { s.Identity.voice = "Alba"; });
    d->summaries->add("sess-1", protocol::FeedSummary{.turn_id = "t1", .text = "First try."});
    d->summaries->add("sess-1", protocol::FeedSummary{.turn_id = "t1", .text = "The **tests** pass."});
    app = App();
  }
  // Sends a request and waits for a message with `last` set; the frames.
  std::vector<frame> Read(const std::string& id, const std::string& session, const std::string& kind,
                          const std::string& turn = "t1") {
    d->handleSpeechRequest(app, protocol::SpeechRequest{
                                    .request_id = id, .session_id = session, .turn_id = turn, .kind = kind});
    std::vector<frame> got;
    // Collects frames until the closing message arrives. If it does not come in time, the frames
    // so far are returned and the caller's size checks fail.
    base::Eventually([&] {
      for (auto& f : drain(*app)) got.push_back(std::move(f));
      for (const auto& f : got) {
        if (!f.isBinary && f.json.value("last", false)) return true;
      }
      return false;
    });
    // The message marked `last` is queued before its audio, so stopping there could lose the final
    // binary frame. This second wait ends when the newest frame is audio, or a message with an
    // error, which has no audio after it.
    base::Eventually([&] {
      for (auto& f : drain(*app)) got.push_back(std::move(f));
      return !got.empty() && (got.back().isBinary || !got.back().json.value("error", "").empty());
    });
    return got;
  }
  // Shared with the daemon's queue, so a test can change its behaviour and read its count while
  // the daemon uses it.
  std::shared_ptr<fakeEngine> engine = std::make_shared<fakeEngine>();
  clientRef app;
};

TEST_F(ReadAloudTest, ASummaryIsOnePartWithItsAudioFrameAndIsCached) {
  auto got = Read("q1", "sess-1", "summary");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].json["type"], "speech");
  EXPECT_EQ(got[0].json["part"], 0);
  EXPECT_EQ(got[0].json["last"], true);
  // The audio id is "r", the request id, a dot and the part number: request q1, part 0 gives
  // "rq1.0".
  EXPECT_EQ(got[0].json["audio_id"], "rq1.0");
  EXPECT_EQ(got[0].json["text"], "The tests pass.");
  ASSERT_TRUE(got[1].isBinary);
  EXPECT_EQ(got[1].binary[0], 5);
  // After the first byte come the audio id and the engine's bytes, with no separator between them.
  EXPECT_EQ(got[1].binary.substr(1), "rq1.0audio:Alba:The tests pass.");
  EXPECT_EQ(engine->calls, 1);

  // The cached audio is sent under the new request's id, so an app can match it to what it asked
  // for.
  auto again = Read("q2", "sess-1", "summary");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].json["audio_id"], "rq2.0");
  EXPECT_EQ(again[1].binary.substr(1), "rq2.0audio:Alba:The tests pass.");
  EXPECT_EQ(engine->calls, 1) << "replayed from the cache";

  // A new voice makes it afresh.
  d->reg->Update("sess-1", [](registry::Session& s) { s.Identity.voice = "Nova"; });
  Read("q3", "sess-1", "summary");
  EXPECT_EQ(engine->calls, 2);
}

TEST_F(ReadAloudTest, Refusals) {
  struct {
    std::string session, kind, turn, error;
  } cases[] = {
      {"nobody", "summary", "t1", "that session is not known"},
      {"sess-1", "x", "t1", "unknown kind \"x\""},
      {"sess-1", "summary", "t9", "there is nothing to read for that turn"},
      {"sess-1", "answer", "t1", "there is nothing to read for that turn"},
  };
  // Each refusal is a single message that is both part 0 and last and names no audio, so an app is
  // not left waiting for a frame.
  for (const auto& c : cases) {
    auto got = Read("r", c.session, c.kind, c.turn);
    ASSERT_EQ(got.size(), 1u) << c.error;
    EXPECT_EQ(got[0].json["error"], c.error);
    EXPECT_EQ(got[0].json["part"], 0);
    EXPECT_EQ(got[0].json["last"], true);
    EXPECT_FALSE(got[0].json.contains("audio_id"));
  }
  EXPECT_EQ(engine->calls, 0);

  // A failing part is reported at its index.
  engine->failAt = 0;
  auto failed = Read("f", "sess-1", "summary");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].json["error"], "the speech could not be made");
}

TEST_F(ReadAloudTest, AnAnswerIsReadInPartsWithoutCodeAndAFailedPartEndsIt) {
  // 59 characters. Two with a space make 119, three make 179, so a first part of at most 160
  // characters holds exactly two.
  std::string sentence = "This sentence is about sixty characters long, give or take.";
  std::string text = "```\nrm -rf build\n``` ";
  for (int i = 0; i < 16; ++i) text += sentence + " ";
  json::Value record = {{"type", "assistant"},
                        {"uuid", "a1"},
                        {"sessionId", "sess-2"},
                        {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  const std::string path = sandbox.home() + "/.claude/projects/-x/sess-2.jsonl";
  // The transcript holds one record, and its uuid "a1" is what the request passes as the turn id.
  config::testing::Sandbox::Write(path, *json::Marshal(record) + "\n");
  Add("sess-2", "web", 1, [&](registry::Session& s) {
    s.TranscriptPath = path;
    s.Identity.voice = "Alba";
  });
  // Parts 0 and 1 get audio and the third engine call fails, so the message for part 2 carries the
  // error and is marked last.
  engine->failAt = 2;
  auto got = Read("p", "sess-2", "answer", "a1");
  std::vector<frame> messages;
  for (const auto& f : got) {
    // Audio frames come between the messages; dropping them lets the checks use the part number as
    // the index.
    if (!f.isBinary) messages.push_back(f);
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].json["text"], sentence + " " + sentence) << "the first part holds at most 160 characters";
  EXPECT_EQ(messages[0].json["last"], false);
  EXPECT_EQ(messages[1].json["part"], 1);
  EXPECT_EQ(messages[2].json["part"], 2);
  EXPECT_EQ(messages[2].json["last"], true);
  EXPECT_EQ(messages[2].json["error"], "the speech could not be made");
  EXPECT_THAT(logged(), Not(HasSubstr("rm -rf")));
  EXPECT_THAT(logged(), HasSubstr("reading answer a1 of sess-2: first part ready in "));
}

TEST_F(ReadAloudTest, AnAppThatFellBehindIsDropped) {
  // Fills the queue to its exact limit, so the first frame of the reading finds no room. What the
  // frames contain does not matter.
  for (std::size_t i = 0; i < kClientQueueFrames; ++i) ASSERT_TRUE(app->send.TrySend(outbound::text(json::Value(1))));
  d->handleSpeechRequest(app, protocol::SpeechRequest{
                                  .request_id = "z", .session_id = "sess-1", .turn_id = "t1", .kind = "summary"});
  EXPECT_TRUE(logs("client fell behind on a reading and was dropped"));
  EXPECT_TRUE(app->closed().IsClosed());
}

TEST_F(ReadAloudTest, ANewRequestCancelsTheRunningOne) {
  engine->hold = true;
  d->handleSpeechRequest(app, protocol::SpeechRequest{
                                  .request_id = "a", .session_id = "sess-1", .turn_id = "t1", .kind = "summary"});
  // The first reading must be waiting inside the engine before `hold` is cleared; otherwise it
  // could run to its end and there would be nothing to cancel.
  ASSERT_TRUE(base::Eventually([&] { return engine->calls == 1; }));
  d->readings->stop(app.get(), "other");  // another id: nothing
  // Lets the second request through. The first has already read `hold` and stays in its wait until
  // the new request ends its context.
  engine->hold = false;
  auto got = Read("b", "sess-1", "summary");
  EXPECT_TRUE(logs("reading summary t1: cancelled after 0 of 1 parts"));
  ASSERT_FALSE(got.empty());
  // Nothing of the cancelled reading may reach the app, not even a closing error.
  for (const auto& f : got) {
    if (!f.isBinary) {
      EXPECT_EQ(f.json["request_id"], "b");
    }
  }
}

// --- the answer style ------------------------------------------------------

TEST_F(FeedShapesTest, StyleGetSetResetAndPerProject) {
  Start();
  clientRef app = App();
  clientRef other = App();
  // Returns the newest frame, or null when there is none, and discards the rest. Calling it
  // therefore also clears broadcasts that were waiting in that app's queue.
  auto get = [&](clientRef c) {
    d->handleStyleMessage(c, "style_get", {}, {});
    auto frames = drain(*c);
    return frames.empty() ? json::Value() : frames.back().json;
  };
  json::Value fresh = get(app);
  EXPECT_EQ(fresh["type"], "style");
  EXPECT_EQ(fresh["customised"], false);
  EXPECT_EQ(fresh["projects"], json::Value::object());
  EXPECT_EQ(fresh["text"], std::string(style::kDefault));

  // One byte over the limit of 65536. The refusal goes to the sender alone and the other app hears
  // nothing.
  d->handleStyleMessage(app, "style_set", protocol::StyleSet{.text = std::string(65537, 'a')}, {});
  auto refused = drain(*app);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].json["error"], "the style is 65537 bytes; the limit is 65536");
  EXPECT_TRUE(drain(*other).empty());

  // Ten accented characters; the first edit writes answer-style.md beside
  // config.json and names it there. Every app hears of it.
  const std::string text = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // The text is 20 bytes but 10 characters, and the log line reports characters.
  d->handleStyleMessage(app, "style_set", protocol::StyleSet{.text = text}, {});
  const std::string file = sandbox.state() + "/answer-style.md";
  EXPECT_EQ(base::ReadFile(file).value_or(""), text);
  EXPECT_THAT(logged(), HasSubstr("style: Answer style edited from the app, 10 characters, saved to " + file));
  EXPECT_THAT(base::ReadFile(sandbox.state() + "/config.json").value_or(""), HasSubstr("answer-style.md"));
  auto toOther = drain(*other);
  ASSERT_EQ(toOther.size(), 1u);
  EXPECT_EQ(toOther[0].json["customised"], true);
  // Throws away the sender's own copy of the change.
  drain(*app);

  // The name is trimmed before it is used as a key, so "  my app " is stored as "my app".
  d->handleStyleMessage(app, "style_project", {}, protocol::StyleProject{.project = "  my app ", .enabled = false});
  EXPECT_EQ(get(other)["projects"], (json::Value{{"my app", false}}));
  EXPECT_THAT(logged(), HasSubstr("style: Answer style turned off for my app"));
  // `enabled` is left at its default, which turns the style back on. The project's entry is then
  // removed rather than stored as true, so the object is empty again.
  d->handleStyleMessage(app, "style_project", {}, protocol::StyleProject{.project = "my app"});
  EXPECT_EQ(get(other)["projects"], json::Value::object());
  d->handleStyleMessage(app, "style_project", {}, protocol::StyleProject{.project = " "});
  EXPECT_EQ(drain(*app).back().json["error"], "no project named");

  // Back to the default: the file stays; a second reset changes nothing.
  drain(*other);
  d->handleStyleMessage(app, "style_reset", {}, {});
  EXPECT_EQ(drain(*other).size(), 1u);
  EXPECT_TRUE(base::Exists(file));
  EXPECT_EQ(get(app)["customised"], false);
  // The sender still gets its answer, but since nothing changed there is no broadcast to the other
  // app.
  d->handleStyleMessage(app, "style_reset", {}, {});
  EXPECT_EQ(drain(*app).size(), 1u);
  EXPECT_TRUE(drain(*other).empty());
}

TEST_F(FeedShapesTest, UnpairedAppsGetPairingRequiredNotTheStyle) {
  Start(R"({"pairing": "required"})");
  clientRef stranger = App(false);
  // Goes in as raw text through handleClientMessage, where the pairing rule answers. The other
  // style tests call handleStyleMessage directly and do not pass through that step.
  d->handleClientMessage(stranger, R"({"type":"style_get"})");
  auto got = drain(*stranger);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json["type"], "pairing_required");
  EXPECT_FALSE(got[0].json.contains("text"));
}

}  // namespace
}  // namespace pellora::daemon
