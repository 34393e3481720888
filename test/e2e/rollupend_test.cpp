// The rollup's heard parts and its end, end to end: a briefing heard to the
// end on the app leaves the backlog, "close" puts the overview away, a line
// the speech engine fails stops the rollup with a note in the feed, a
// briefing kept afterwards has the rollup's lines made ahead, and a briefing
// joined into a rollup whose listener left is pushed through the relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/eventually_testing.h"
#include "base/format.h"
#include "base/time.h"
#include "client/stub_server_testing.h"
#include "e2e/e2e.h"
#include "e2e/wavspeech.h"
#include "e2e/webturn.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;

class RollupEndE2E : public DaemonTest {
 protected:
  void SetUp() override { env = MakeWebTurn(home, "7c1d").env; }
  std::string Config() const {
    return R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "speech_fallback": false, "summarize": false,)"
           R"( "local_tts_url": "http://)" +
           speech.addr + R"(/tts"})";
  }
  // The briefings the daemon finds waiting when it starts, one per id, from
  // project api.
  void Waiting(const std::vector<std::string>& ids) const {
    const std::string ts = base::Time::Now().UTC().Format("2006-01-02T15:04:05Z07:00");
    std::string out;
    for (const std::string& id : ids) {
      out += out.empty() ? "[" : ",";
      out += base::Sprintf(
          R"({"id":"%s","session_id":"s-api","turn_id":"t-%s","project":"api","identity":{"name":"api"},)"
          R"("text":"The %s change is in and its tests pass.","kind":"done","kind_from":"model","refined":true,)"
          R"("ts":"%s"})",
          id, id, id, ts);
    }
    std::ofstream(home.State() + "/backlog.json") << out << "]";
  }
  void Dial(const std::string& addr, const std::string& presence = "") {
    auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?flow=1&rollup=1" + presence);
    ASSERT_TRUE(ws) << ws.error().Message();
    app = std::move(*ws);
    ASSERT_TRUE(app->Read(Ctx()));  // the hello
  }
  void Send(const std::string& text) {
    ASSERT_TRUE(app->Write(Ctx(), text, net::MessageKind::kText, base::seconds(5)));
  }
  // The next "speaking" event or the next message of `type`, skipping the
  // rest (and audio frames).
  json::Value Next(const std::string& type) {
    for (int i = 0; i < 200; ++i) {
      auto m = app->Read(Ctx());
      if (!m) break;
      if (m->kind == net::MessageKind::kBinary) continue;
      auto v = json::Parse(m->data);
      if (v && v->is_object() && ((*v)["type"] == type || (*v)["type"] == "speaking")) return *v;
    }
    ADD_FAILURE() << "no " << type << " came";
    return json::Value();
  }
  void TurnEnds() {
    EXPECT_EQ(Post(d, "/hook/stop",
                   R"({"session_id":"7c1d","transcript_path":")" + home.Home() +
                       R"(/.claude/projects/-home-ana-web/7c1d.jsonl"})")
                  .status_code,
              200);
  }
  WavSpeech speech;
  std::vector<std::string> env;
  std::unique_ptr<net::WebSocket> app;
};

TEST_F(RollupEndE2E, ABriefingHeardToTheEndLeavesTheBacklogAndCloseStopsTheRest) {
  Waiting({"u901", "u902"});
  const std::string addr = StartWith(Config(), env);
  Dial(addr);
  Send(R"({"type":"backlog_play"})");
  // Each line reported played to its end, until the first briefing's part.
  for (int lines = 0;; ++lines) {
    ASSERT_LT(lines, 5) << ReadAll(home.Log());
    json::Value said = Next("speaking");
    if (said["type"] != "speaking") continue;
    const std::string audio = said["audio_id"].get<std::string>();
    Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"playing","word":0})");
    Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"finished"})");
    if (said["flow"].value("part", -1) == 1) break;  // the overview, then u901
  }
  d.WaitForLog("rollup: u901 from api heard to the end on client 1 no presence reported, counted as attending "
               "(part 1), taken off the backlog; 1 still waiting\n");
  Send(R"({"type":"rollup_action","action":"close"})");
  d.WaitForLog("rollup: close via -, 0 briefings [], session -\n");
  d.WaitForLog("flow: rollup-1 stopped: the overview was put away by -\n");
  const std::string backlog = ReadAll(home.State() + "/backlog.json");
  EXPECT_THAT(backlog, HasSubstr("u902"));
  EXPECT_THAT(backlog, testing::Not(HasSubstr("u901")));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(RollupEndE2E, ALineTheEngineFailsStopsTheRollupAndAKeptBriefingHasItsLinesMadeAhead) {
  Waiting({"u901"});
  speech.failing = true;
  const std::string addr = StartWith(Config(), env);
  Dial(addr);
  Send(R"({"type":"backlog_play"})");
  json::Value nothing = Next("nothing_to_play");
  while (nothing["type"] == "speaking") nothing = Next("nothing_to_play");
  EXPECT_THAT(nothing.value("reason", ""), testing::StartsWith("speech is not working: "));
  d.WaitForLog("flow: rollup-1 stopped: a line could not be made into speech: ");
  EXPECT_THAT(ReadAll(home.State() + "/pellora-feed.jsonl"),
              HasSubstr("My voice stopped working, so I stopped the briefings. One is still waiting; they'll keep."));

  // Speech is back; a turn that ends with no app to hear it is kept, and the
  // rollup's lines for the two waiting are made ahead.
  speech.failing = false;
  app.reset();
  d.WaitForLog("client 1 detached (0 remaining)");
  TurnEnds();
  d.LogMatch(R"(backlog: retained briefing (u[0-9]+) from web)");
  d.LogMatch(R"(rollup: ([0-9]+) lines made ahead for 2 waiting briefings in )");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(RollupEndE2E, ABriefingJoinedIntoARollupWhoseListenerLeftIsPushedThroughTheRelay) {
  stub::StubServer relay([](const stub::Seen& s) {
    if (s.target == "/v1/push") return stub::HttpAnswer("200 OK", R"({"apns_status":200})");
    return stub::HttpAnswer("200 OK", "{}");
  });
  std::ofstream(home.State() + "/relay.json")
      << R"({"url":"http://127.0.0.1:)" << relay.Port() << R"(","credential_id":"c1","secret":"s1"})";
  Waiting({"u901", "u902", "u903", "u904"});
  const std::string addr = StartWith(Config(), env);
  // Away, so the turn below is kept rather than told live.
  Dial(addr, "&presence=away");
  Send(R"({"type":"push_register","token":")" + std::string(64, 'a') + R"(","environment":"development"})");
  d.WaitForLog("push: registered new device token");
  Send(R"({"type":"backlog_play"})");
  d.WaitForLog("flow: rollup-1 opened (What's waiting)");
  TurnEnds();
  const std::string id = d.LogMatch(R"(rollup: (u[0-9]+) from web \(a [a-z]+\) arrived while rollup-1 plays)");
  ASSERT_FALSE(id.empty());
  app.reset();  // the asker leaves, and nobody else listens
  d.WaitForLog("flow: rollup-1 stopped: nobody is left to hear it\n");
  d.WaitForLog("rollup: " + id + " joined the rollup and was never heard; pushed now\n");
  auto pushedFor = [&relay](const std::string& item) {
    for (const stub::Seen& s : relay.Requests()) {
      if (s.target == "/v1/push" && s.body.find(R"("item_id":")" + item + "\"") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(base::Eventually([&] { return pushedFor(id); })) << ReadAll(home.Log());
  EXPECT_FALSE(pushedFor("u901")) << "only the late arrival was held back";
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
