// The rollup end to end: a real daemon with waiting briefings, speaking
// through a local speech server, played to an app that plays rollups and
// reports its playback (or stays silent); what it says when nothing waits,
// and when speech is down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "e2e/appframes.h"
#include "e2e/e2e.h"
#include "e2e/wavspeech.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;

// Plays waiting briefings from a real daemon to a simulated app and checks what is spoken, logged
// and sent. A test that wants a backlog calls WaitingFive before StartWith, since the file is
// written for the daemon to find at startup. Dial then connects the app, and Send asks for
// playback or speaks an utterance. The speech member is the server that Config points the daemon
// at, so a test can make speech fail while the daemon runs.
class RollupE2E : public DaemonTest {
 protected:
  void SetUp() override {
    std::string model = home.State() + "/../model";
    std::filesystem::create_directories(model);
    // The fakes directory comes first in PATH, so a program there wins over an installed one of
    // the same name.
    env = {"FAKE_CLAUDE_DIR=" + model, std::string("PATH=") + PELLORA_TESTDATA + "/fakes:" + std::getenv("PATH")};
  }
  std::string Config() const {
    return R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "speech_fallback": false, "summarize": false,)"
           R"( "local_tts_url": "http://)" +
           speech.addr + R"(/tts"})";
  }
  // Writes the waiting briefings the daemon finds when it starts: two
  // decisions and three finished pieces of work from three sessions.
  void WaitingFive() const {
    // All five records share one timestamp, the present.
    const std::string ts = base::Time::Now().UTC().Format("2006-01-02T15:04:05Z07:00");
    struct B {
      const char *id, *session, *project, *kind, *text;
    };
    std::string out = "[";
    const B all[] = {{"u901", "s-api", "api", "decision", "Should the cache be per user or global?"},
                     {"u902", "s-web", "web", "decision", "Ship the header change now?"},
                     {"u903", "s-api", "api", "done", "The checkout tests pass."},
                     {"u904", "s-docs", "docs", "done", "The guide is written."},
                     {"u905", "s-web", "web", "done", "The layout is fixed."}};
    for (const B& b : all) {
      // The text starts as "[", one character long, so the first record gets no comma and each
      // later one does.
      if (out.size() > 1) out += ",";
      // Values go into the JSON unescaped, so a text added above must hold no quote or backslash.
      // The id also makes the turn id: u901 gives t-u901.
      out += base::Sprintf(
          R"({"id":"%s","session_id":"%s","turn_id":"t-%s","project":"%s","identity":{"name":"%s"},)"
          R"("text":"%s","kind":"%s","kind_from":"model","refined":true,"ts":"%s"})",
          b.id, b.session, b.id, b.project, b.project, b.text, b.kind, ts);
    }
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test starts the daemon.
    std::ofstream(home.State() + "/backlog.json") << out << "]";
  }
  // The fixture owns the socket. The returned reference is good only until the next Dial, which
  // replaces it.
  net::WebSocket& Dial(const std::string& addr, const std::string& query) {
    auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?" + query);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().Message());
    app = std::move(*ws);
    EXPECT_TRUE(app->Read(Ctx()));  // the hello
    return *app;
  }
  // A failed ASSERT here returns from Send only; the calling test carries on.
  void Send(const std::string& text) {
    ASSERT_TRUE(app->Write(Ctx(), text, net::MessageKind::kText, base::seconds(5)));
  }
  WavSpeech speech;
  std::vector<std::string> env;
  std::unique_ptr<net::WebSocket> app;
};

TEST_F(RollupE2E, BacklogPlayBriefsOverEveryWaitingBriefingAsTheAppPlaysIt) {
  WaitingFive();
  std::string addr = StartWith(Config(), env);
  Dial(addr, "flow=1&rollup=1");
  Send(R"({"type":"backlog_play"})");
  d.WaitForLog("flow: rollup-1 opened (What's waiting)");
  d.WaitForLog(
      "rollup: rollup-1 for 5 briefings via backlog_play: 5 waiting: 2 decisions and 3 finished pieces of work.\n");
  // Each line played and reported, until the flow is done.
  std::vector<std::string> said;
  // Both reports go out for a line before the next message is read, so the flow can move on.
  // Binary frames are skipped, and only a flow message with state "done" ends the loop normally.
  for (;;) {
    auto m = app->Read(Ctx());
    ASSERT_TRUE(m) << ReadAll(home.Log());
    if (m->kind == net::MessageKind::kBinary) continue;
    auto v = json::Parse(m->data);
    ASSERT_TRUE(v);
    if ((*v)["type"] == "flow" && (*v).value("state", "") == "done") break;
    if ((*v)["type"] != "speaking") continue;
    ASSERT_TRUE(v->contains("flow")) << m->data;
    said.push_back((*v)["text"].get<std::string>());
    const std::string audio = (*v)["audio_id"].get<std::string>();
    ASSERT_FALSE(audio.empty());
    Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"playing","word":0})");
    Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"finished"})");
    // Stops a flow that never reports done: the twentieth spoken line fails the test.
    ASSERT_LT(said.size(), 20u) << "the rollup never ends";
  }
  ASSERT_FALSE(said.empty());
  // Five records from s-api, s-web and s-docs: u901 and u902 are decisions, u903 to u905 are done.
  EXPECT_EQ(said.front(), "Five things, from three sessions. Two want you, and three are done.");
  EXPECT_THAT(said, testing::Contains("Should the cache be per user or global?"));
  EXPECT_THAT(ReadAll(home.Log()), HasSubstr("rollup: first line queued "));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(RollupE2E, ALineASilentAppNeverReportsCountsAsHeardSixSecondsAfterItsAudio) {
  WaitingFive();
  std::string addr = StartWith(Config(), env);
  Dial(addr, "flow=1&rollup=1");
  Send(R"({"type":"backlog_play"})");
  auto speaking = NextOfType(*app, "speaking");
  const auto sent = std::chrono::steady_clock::now();
  // The log names the line by its audio id without the first character.
  const std::string uid = speaking["audio_id"].get<std::string>().substr(1);
  ASSERT_FALSE(uid.empty());
  d.WaitForLog("flow: rollup-1: " + uid + " was never reported played; counting it heard");
  const auto waited = std::chrono::steady_clock::now() - sent;
  // The full wait is 500 ms plus 6000 ms. The bound of 6300 leaves 200 ms of slack, because the
  // clock here starts only once the message has been received.
  EXPECT_GE(waited, std::chrono::milliseconds(6300)) << "half a second of audio and six seconds of grace";
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(RollupE2E, NothingWaitingIsSaidAndAnsweredAsNothingToPlay) {
  // WaitingFive is not called, so this test writes no backlog.
  std::string addr = StartWith(Config(), env);
  Dial(addr, "flow=1&rollup=1");
  Send(R"({"type":"utterance","utterance_id":"q1","text":"What's waiting?"})");
  auto status = NextOfType(*app, "utterance_status");
  EXPECT_EQ(status["spoken"], "Nothing's waiting.");
  Send(R"({"type":"backlog_play"})");
  auto m = NextOfType(*app, "nothing_to_play");
  // The whole text is compared, so an extra field or another key order fails too.
  EXPECT_EQ(m.dump(), R"({"type":"nothing_to_play","reason":"nothing is waiting"})");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(RollupE2E, SpeechThatFailsTwiceOpensNoFlowAndLeavesANoteOnScreen) {
  WaitingFive();
  std::string addr = StartWith(Config(), env);
  speech.failing = true;
  // The first failure. The request still answers 200, so the log line is what shows that speech
  // failed, and waiting for it puts this failure before the app's request, which meets the second.
  EXPECT_EQ(Post(d, "/say", R"({"text":"Hello there."})").status_code, 200);
  d.WaitForLog("SPEECH FAILING: every speech engine failed for");
  Dial(addr, "flow=1&rollup=1");
  Send(R"({"type":"backlog_play"})");
  auto m = NextOfType(*app, "nothing_to_play");
  EXPECT_THAT(m.value("reason", ""), testing::StartsWith("speech is not working: "));
  // Read without waiting, so the note must be in the feed before the app gets its answer.
  EXPECT_THAT(ReadAll(home.State() + "/pellora-feed.jsonl"),
              HasSubstr("I can't speak right now, so I haven't played your briefings. Five are still waiting, on "
                        "screen; they'll keep."));
  // The absence means something only now, after the request has been answered.
  EXPECT_THAT(ReadAll(home.Log()), testing::Not(HasSubstr("flow: rollup-1 opened")));
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
