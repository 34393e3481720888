// From a finished turn to a briefing, end to end: the Stop hook route, the
// answer read from a transcript, the model (a fake `claude`), and the
// briefing kept or spoken to an attending app; and the apps' own messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e.h"
#include "e2e/webturn.h"
#include "e2e/wavspeech.h"
#include "base/signal.h"
#include "base/time.h"
#include "json/parse.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view kSession = "3f2a";

// A home with a Claude Code transcript whose last turn has an answer, and a
// fake model that briefs any turn with one sentence.
class TurnTest : public DaemonTest {
 protected:
  void SetUp() override {
    std::string dir = home.Home() + "/.claude/projects/-home-ana-web";
    std::filesystem::create_directories(dir);
    transcript = dir + "/" + std::string(kSession) + ".jsonl";
    CopyTwoTurnsNow(transcript);
    model = home.State() + "/../model";
    std::filesystem::create_directories(model);
    std::ofstream(model + "/out") << "The linter found nothing to fix in web.\n";
  }
  std::vector<std::string> Env() const { return {"FAKE_CLAUDE_DIR=" + model}; }
  // Env with a fake ffplay first on PATH (a local speech engine needs a
  // player); its folder in `bin`.
  std::vector<std::string> EnvWithPlayer() {
    bin = std::filesystem::path(home.State()).parent_path().string() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/pellora-fake-program", bin + "/ffplay");
    auto env = Env();
    env.push_back("PATH=" + bin + ":" + PELLORA_TESTDATA + "/fakes:" + std::getenv("PATH"));
    return env;
  }
  std::string StopBody(const std::string& extra = "") const {
    return R"({"session_id":")" + std::string(kSession) + R"(","transcript_path":")" + transcript + "\"" + extra +
           "}";
  }
  std::string transcript;
  std::string model;
  std::string bin;
};

TEST_F(TurnTest, StopHookRouteAnswersAtOnceOrHeld) {
  StartWith(R"({"listen_addr": "127.0.0.1:0"})", Env());
  auto garbage = Post(d, "/hook/stop", "this is not JSON");
  EXPECT_EQ(garbage.status_code, 200);
  EXPECT_EQ(garbage.body, "{}\n");

  // A Claude Code transcript that never shows an answer holds the hook for
  // its whole wait.
  std::string empty = home.State() + "/../empty.jsonl";
  std::ofstream(empty) << "";
  auto began = std::chrono::steady_clock::now();
  auto held = Post(d, "/hook/stop", R"({"session_id":"beefcafe1","transcript_path":")" + empty + "\"}");
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(held.body, "{}\n");
  EXPECT_GE(took, std::chrono::milliseconds(1150));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  d.WaitForLog("stop hook for beefcafe: waited 1.2s and the transcript never yielded an answer");

  began = std::chrono::steady_clock::now();
  auto codex = Post(d, "/hook/stop", R"({"session_id":"c0dex","transcript_path":")" + empty + R"(","harness":"codex"})");
  EXPECT_EQ(codex.body, "{}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(TurnTest, WithNoAppTheBriefingIsKept) {
  StartWith(R"({"listen_addr": "127.0.0.1:0"})", Env());
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  d.WaitForLog("answer from web (web), 26 chars, needs_input=false");
  d.WaitForLog("briefing web outcome=ok attempts=1");
  d.WaitForLog("briefing from web: retaining, no client connected");
  d.WaitForLog("backlog: retained briefing u");
  EXPECT_THAT(ReadAll(home.State() + "/backlog.json"), HasSubstr("The linter found nothing to fix in web."));

  // The same turn is briefed once only.
  Post(d, "/hook/stop", StopBody());
  d.WaitForLog("stop hook for 3f2a: already briefed this turn, nothing new to say");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(TurnTest, SayAndAppMessages) {
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})", Env());
  auto blank = Post(d, "/say", R"({"text":"   "})");
  EXPECT_EQ(blank.status_code, 400);
  EXPECT_EQ(blank.body, "text is required\n");
  EXPECT_EQ(Post(d, "/say", "[").status_code, 400);
  // The persona takes the first of the engine's voices, all being equally
  // free; with no voice asked for, /say takes the first of the sessions'.
  d.WaitForLog(R"(6 voices available, "voice-1" reserved for Pellora)");
  EXPECT_EQ(ReadAll(home.State() + "/pellora-voice.json"), R"({"voice":"voice-1"})");
  auto said = Post(d, "/say", R"({"text":"Hello there"})");
  EXPECT_EQ(said.body, R"({"queued":true,"voice":"voice-2"})"
                       "\n");

  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read(Ctx()));  // the hello
  auto send = [&](const std::string& text) {
    ASSERT_TRUE((*ws)->Write(Ctx(), text, net::MessageKind::kText, std::chrono::seconds(10)));
  };
  auto next = [&]() -> std::string {
    auto m = (*ws)->Read(Ctx());
    return m ? m->data : "read failed: " + m.error().Message();
  };

  send(R"({"type":"Reply","reply_id":"r2"})");
  d.WaitForLog(R"(client sent unknown message "Reply", ignoring)");
  send(R"({"type":"reply","reply_id":"r1","session_id":"3f2a","text":")" + std::string(8001, 'x') + "\"}");
  std::string status = next();
  EXPECT_THAT(status, HasSubstr(R"("reply_id":"r1","state":"failed","detail":"too long: 8001 bytes, the limit is 8000")"));
  send(R"({"type":"Reply","reply_id":"r2"})");
  d.WaitForLog(R"(client sent unknown message "Reply", ignoring)");
  send("not json");
  d.WaitForLog("client sent undecodable JSON, ignoring");
  send(R"({"type":"playback"})");
  d.WaitForLog("client sent a malformed playback, ignoring");

  send(R"({"type":"feed_subscribe","session_id":"nobody-knows"})");
  std::string history = next();
  EXPECT_THAT(history, StartsWith(R"({"type":"feed_history","session_id":"nobody-knows","entries":[])"));
  EXPECT_THAT(history, HasSubstr(R"("error":"no transcript is known for this session")"));
  EXPECT_EQ(d.Stop().code, 0);
}

// A local speech server that answers every request with a short WAV.
class SpeechStub {
 public:
  SpeechStub() {
    auto router = std::make_shared<net::Router>();
    (void)router->Handle("POST /tts", [this](net::ResponseWriter& w, net::ServerRequest& r) {
      {
        std::lock_guard lock(mu);
        bodies.push_back(r.body);
      }
      w.Headers().Set("Content-Type", "audio/wav");
      w.Write(Wav());
    });
    (void)router->Handle("GET /voices", [](net::ResponseWriter& w, net::ServerRequest&) {
      net::WriteJSON(w, R"(["alba","bryn","cato"])");
    });
    auto listener = net::ListenTCP("127.0.0.1:0");
    addr = listener->Addr();
    server = std::make_unique<net::Server>(std::move(*listener), router);
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~SpeechStub() {
    server->Close();
    thread.join();
  }
  // Half a second of silence, 16 kHz mono, 16-bit.
  static std::string Wav() { return WavSpeech::Wav(0.5); }
  std::string addr;
  std::mutex mu;
  std::vector<std::string> bodies;

 private:
  std::unique_ptr<net::Server> server;
  std::thread thread;
};

TEST_F(TurnTest, AFeedGivesItsHistoryThenNewEntries) {
  std::ofstream(model + "/exit") << "1";  // no briefing: nothing is spoken to the app meanwhile
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})", Env());
  // The transcript is read once the tailer finds it, or at once on a stop.
  Post(d, "/hook/stop", StopBody(R"(,"harness":"codex")"));
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read(Ctx()));  // the hello
  std::string history;
  for (int i = 0; i < 50 && history.find(R"("entries":[{)") == std::string::npos; ++i) {
    ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"feed_subscribe","session_id":"3f2a"})", net::MessageKind::kText,
                             std::chrono::seconds(10)));
    auto m = (*ws)->Read(Ctx());
    ASSERT_TRUE(m);
    history = m->data;
    if (history.find(R"("type":"feed_history")") == std::string::npos) continue;  // another app frame
    if (history.find(R"("entries":[{)") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(history, StartsWith(R"({"type":"feed_history","session_id":"3f2a","entries":[{)"));
  EXPECT_THAT(history, HasSubstr("Lint is clean: 0 problems."));

  // A record written now reaches the follower live.
  std::ofstream(transcript, std::ios::app)
      << R"({"cwd":"/home/ana/web","sessionId":"3f2a","type":"user","message":{"role":"user","content":"And the docs?"},"uuid":"u9","timestamp":")"
      << base::Time::Now().FormatRFC3339Nano() << "\"}\n";
  Post(d, "/hook/stop", StopBody(R"(,"harness":"codex")"));
  std::string live;
  for (int i = 0; i < 20 && live.find(R"("type":"feed_entry")") == std::string::npos; ++i) {
    auto m = (*ws)->Read(Ctx());
    ASSERT_TRUE(m);
    live = m->data;
  }
  EXPECT_THAT(live, StartsWith(R"({"type":"feed_entry","session_id":"3f2a",)"));
  EXPECT_THAT(live, HasSubstr("And the docs?"));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(TurnTest, LiveBriefingReachesTheAttendingApp) {
  SpeechStub speech;
  auto env = EnvWithPlayer();
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "local_tts_url": "http://)" +
                                   speech.addr + R"(/tts"})",
                               env);
  d.WaitForLog("engine: local at http://" + speech.addr + "/tts via " + bin + "/ffplay");

  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read(Ctx()));  // the hello
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);

  std::string audioID;
  bool framed = false, spoken = false;
  for (int i = 0; i < 20 && !spoken; ++i) {
    auto m = (*ws)->Read(Ctx());
    ASSERT_TRUE(m) << m.error().Message();
    if (m->kind == net::MessageKind::kBinary) {
      ASSERT_FALSE(audioID.empty()) << "audio came before its speaking record";
      ASSERT_GE(m->data.size(), 1 + audioID.size());
      EXPECT_EQ(m->data.substr(1, static_cast<unsigned char>(m->data[0])), audioID);
      framed = true;
      continue;
    }
    auto v = json::Parse(m->data);
    ASSERT_TRUE(v);
    std::string type = (*v)["type"].get<std::string>();
    if (type == "speaking") {
      audioID = (*v)["audio_id"].get<std::string>();
      EXPECT_EQ((*v)["session_id"], "3f2a");
      EXPECT_FALSE(audioID.empty());
    } else if (type == "spoken") {
      EXPECT_TRUE(framed) << "spoken came before the audio";
      EXPECT_EQ((*v)["audio_id"], audioID);
      EXPECT_FALSE(v->contains("error")) << m->data;
      spoken = true;
    }
  }
  EXPECT_TRUE(spoken);
  d.WaitForLog("briefing from web: live, 1 of 1 connected attending");
  {
    std::lock_guard lock(speech.mu);
    ASSERT_FALSE(speech.bodies.empty());
    EXPECT_THAT(speech.bodies.back(), HasSubstr("Web here. The linter found nothing to fix in web."));
  }
  EXPECT_EQ(d.Stop().code, 0);
}

// A speech server that takes every request and never answers it.
class SilentSpeech {
 public:
  SilentSpeech() {
    auto router = std::make_shared<net::Router>();
    (void)router->Handle("POST /tts", [this](net::ResponseWriter&, net::ServerRequest& r) {
      asked.Close();
      (void)release.Wait(r.ctx);  // until the daemon hangs up, or the test ends
    });
    auto listener = net::ListenTCP("127.0.0.1:0");
    addr = listener->Addr();
    server = std::make_unique<net::Server>(std::move(*listener), router);
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~SilentSpeech() {
    release.Close();
    server->Close();
    thread.join();
  }
  std::string addr;
  base::Signal asked;

 private:
  base::Signal release;
  std::unique_ptr<net::Server> server;
  std::thread thread;
};

// SIGTERM while the line being spoken waits on a speech server that never
// answers: the daemon still ends within its shut-down bound, the live
// briefing queued behind that line is kept in the backlog, and the state
// is saved.
TEST_F(TurnTest, AStopWhileTheSpeechServerNeverAnswersEndsInTimeAndKeepsTheBriefing) {
  SilentSpeech speech;
  auto env = EnvWithPlayer();
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "local_tts_voices": ["alba"], )"
                               R"("local_tts_url": "http://)" + speech.addr + R"(/tts"})",
                               env);
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read(Ctx()));  // the hello

  EXPECT_EQ(Post(d, "/say", R"({"text":"Hold the line."})").status_code, 200);
  ASSERT_TRUE(speech.asked.WaitFor(kPatience)) << "the speech server was never asked";
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  d.WaitForLog("briefing from web: live, 1 of 1 connected attending");
  // Queued behind the line that waits.
  bool queued = false;
  for (auto until = std::chrono::steady_clock::now() + kPatience; !queued && std::chrono::steady_clock::now() < until;) {
    queued = Get(d, "GET", "/status").body.find(R"("queue_size":1)") != std::string::npos;
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(queued) << Get(d, "GET", "/status").body;

  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Stop().code, 0);
  // 2 s for the line being spoken, with room; no task waits on the server
  // past it (a warm-up ends with the run).
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));
  std::string log = ReadAll(home.Log());
  EXPECT_THAT(log, testing::ContainsRegex("briefing u[0-9]+ from [a-z]+: retained after going live, the daemon stopped before it was spoken"));
  EXPECT_THAT(ReadAll(home.State() + "/backlog.json"), HasSubstr("The linter found nothing to fix in web."));
  EXPECT_THAT(ReadAll(home.State() + "/state.json"), HasSubstr(R"("session_id": "3f2a")"));
}

}  // namespace
}  // namespace pellora::e2e

namespace pellora::e2e {
namespace {

TEST(EngineChoiceTest, UnknownEngineAndASilentLocalServerAreReported) {
  TempHome home;
  home.WriteConfig(R"({"listen_addr": "", "engine": "Local"})");
  Daemon d(home);
  d.Start();
  d.WaitListening();
  d.WaitForLog(R"(engine: unknown engine "Local" in config; auto-detecting)");
  d.WaitForLog("engine: log. No speech engine is configured, so answers are written to the log instead of spoken. "
               "Run `pellora setup` to choose one.");
  EXPECT_EQ(d.Stop().code, 0);

  // A local server where nothing answers is chosen all the same, and said so.
  std::string bin = std::filesystem::path(home.State()).parent_path().string() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/pellora-fake-program", bin + "/ffplay");
  auto closed = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string url = "http://" + closed->Addr() + "/tts";
  closed->Close();
  home.WriteConfig(R"({"listen_addr": "", "local_tts_url": ")" + url + "\"}");
  Daemon again(home);
  again.Start({"PATH=" + bin + ":" + std::getenv("PATH")});
  again.WaitForLog("engine: local at " + url + " via " + bin +
                   "/ffplay, though nothing is answering there yet and there is no fallback, so briefings wait in "
                   "the backlog until it does");
  EXPECT_EQ(again.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
