// The rollup opened at one tapped briefing and briefings kept while a
// rollup plays, end to end: the rollup holds on the tapped briefing before a
// word is said, offers the rest and goes on at a spoken yes; a briefing kept
// during the ending is introduced and followed by a second ending; two kept
// at once both join, nothing is pushed while the rollup plays, and their
// alerts go to the push relay when the phone that asked leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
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
using testing::Not;

class RollupJoinE2E : public DaemonTest {
 protected:
  void SetUp() override {
    WebTurn turn = MakeWebTurn(home, "7c1d");
    env = turn.env;
    transcripts = std::filesystem::path(turn.transcript).parent_path().string();
    // A second session of the same project, for a second turn at once.
    std::filesystem::copy_file(turn.transcript, transcripts + "/8e2f.jsonl");
    std::ofstream(home.State() + "/relay.json")
        << R"({"url":"http://127.0.0.1:)" << relay.Port() << R"(","credential_id":"c1","secret":"s1"})";
  }
  std::string Config() const {
    return R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "speech_fallback": false, "summarize": false,)"
           R"( "local_tts_url": "http://)" +
           speech.addr + R"(/tts"})";
  }
  // The briefings the daemon finds waiting when it starts: id and kind.
  void Waiting(const std::vector<std::pair<std::string, std::string>>& briefings) const {
    const std::string ts = base::Time::Now().UTC().Format("2006-01-02T15:04:05Z07:00");
    std::string out;
    for (const auto& [id, kind] : briefings) {
      out += out.empty() ? "[" : ",";
      out += base::Sprintf(
          R"({"id":"%s","session_id":"s-%s","turn_id":"t-%s","project":"api","identity":{"name":"api"},)"
          R"("text":"The %s question is open.","kind":"%s","kind_from":"model","refined":true,"ts":"%s"})",
          id, id, id, id, kind, ts);
    }
    std::ofstream(home.State() + "/backlog.json") << out << "]";
  }
  void Dial(const std::string& addr) {
    auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?flow=1&rollup=1");
    ASSERT_TRUE(ws) << ws.error().Message();
    app = std::move(*ws);
    ASSERT_TRUE(app->Read(Ctx()));  // the hello
    Send(R"({"type":"push_register","token":"abcdef0123456789","environment":"production"})");
    d.WaitForLog("push: registered new device token abcdef01");
  }
  void Send(const std::string& text) {
    ASSERT_TRUE(app->Write(Ctx(), text, net::MessageKind::kText, base::seconds(5)));
  }
  // The next "speaking" or "flow" event, skipping the rest.
  json::Value Next() {
    for (int i = 0; i < 200; ++i) {
      auto m = app->Read(Ctx());
      if (!m) break;
      if (m->kind == net::MessageKind::kBinary) continue;
      auto v = json::Parse(m->data);
      if (v && v->is_object() && ((*v)["type"] == "speaking" || (*v)["type"] == "flow")) return *v;
    }
    ADD_FAILURE() << "no event came\n" << ReadAll(home.Log());
    return json::Value::object();
  }
  // The next line said, skipping flow events.
  json::Value NextLine() {
    for (;;) {
      json::Value v = Next();
      if (v.empty() || v["type"] == "speaking") return v;
    }
  }
  void Played(const json::Value& line, bool toTheEnd = true) {
    const std::string audio = line.value("audio_id", "");
    Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"playing","word":0})");
    if (toTheEnd) Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"finished"})");
  }
  void Stop(const std::string& session) {
    EXPECT_EQ(Post(d, "/hook/stop",
                   R"({"session_id":")" + session + R"(","transcript_path":")" + transcripts + "/" + session +
                       R"(.jsonl"})")
                  .status_code,
              200);
  }
  // The briefing alerts pushed through the relay (badge updates aside).
  int Pushes(const std::string& id = "") {
    int n = 0;
    for (const auto& seen : relay.Requests()) {
      n += seen.target == "/v1/push" && seen.body.find("item_id") != std::string::npos &&
           seen.body.find(id) != std::string::npos;
    }
    return n;
  }

  stub::StubServer relay{[](const stub::Seen& s) {
    return stub::HttpAnswer("200 OK", s.target == "/v1/push" ? R"({"apns_status":200})" : "{}");
  }};
  WavSpeech speech;
  std::vector<std::string> env;
  std::string transcripts;
  std::unique_ptr<net::WebSocket> app;
};

TEST_F(RollupJoinE2E, OpenedAtOneBriefingItHoldsThenOffersTheRestAndAYesGoesOn) {
  Waiting({{"u901", "decision"}, {"u902", "decision"}});
  Dial(StartWith(Config(), env));
  Send(R"({"type":"rollup_action","action":"open_at","briefing_ids":["u901"],"via":"touch"})");
  json::Value first = Next();
  while (first["type"] == "flow" && first.value("state", "") != "held") first = Next();
  EXPECT_EQ(first["type"], "flow") << "held before a word is said: " << first.dump();
  d.WaitForLog("rollup: rollup-1 opened at u901 via touch, held there; 1 more after it\n");

  auto yes = [&] {
    Send(R"({"type":"utterance","utterance_id":"y1","text":"yes"})");
  };
  yes();
  json::Value tapped = NextLine();
  EXPECT_EQ(tapped.value("text", ""), "The u901 question is open.");
  Played(tapped);
  json::Value offer = NextLine();
  EXPECT_EQ(offer.value("text", ""), "One more is waiting, and it wants you. Carry on when you want them.");
  Played(offer);
  d.WaitForLog("flow: rollup-1 held before part 2, waiting to be carried on");
  yes();
  EXPECT_EQ(NextLine().value("text", ""), "The u902 question is open.");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(RollupJoinE2E, ABriefingKeptDuringTheEndingIsIntroducedAndEndedAgainWithoutAPush) {
  Waiting({{"u901", "done"}});
  Dial(StartWith(Config(), env));
  Send(R"({"type":"backlog_play"})");
  Played(NextLine());  // the overview
  Played(NextLine());  // u901
  json::Value ending = NextLine();
  ASSERT_EQ(ending["flow"].value("part", -1), 2) << ending.dump();
  Played(ending, false);
  Stop("7c1d");
  d.LogMatch(R"(rollup: (u[0-9]+) from .+ \(a [a-z]+\) arrived while rollup-1 plays; it joins the plan at part 3, 1 to come)");
  Send(R"({"type":"playback","audio_id":")" + ending.value("audio_id", "") + R"(","state":"finished"})");
  json::Value came = NextLine();
  EXPECT_EQ(came.value("text", ""), "One more just came in.");
  std::vector<std::string> said, sessions;
  Played(came);
  for (json::Value event = Next(); event.value("state", "") != "done"; event = Next()) {
    ASSERT_FALSE(event.empty());
    if (event["type"] != "speaking") continue;
    said.push_back(event.value("text", ""));
    sessions.push_back(event.value("session_id", ""));
    ASSERT_LT(said.size(), 5u) << ReadAll(home.Log());
    Played(event);
  }
  // Its kind's connective, the late briefing, and a second ending.
  EXPECT_THAT(said, testing::ElementsAre("Then a progress note.", "Lint is clean: 0 problems.", "That's everything."));
  EXPECT_EQ(sessions[1], "7c1d");
  EXPECT_EQ(Pushes(), 0) << ReadAll(home.Log());
  EXPECT_EQ(d.Stop().code, 0);
  EXPECT_THAT(ReadAll(home.Log()), Not(HasSubstr("push: delivered")));
}

TEST_F(RollupJoinE2E, TwoKeptAtOnceBothJoinAndArePushedWhenTheAskerLeaves) {
  Waiting({{"u901", "decision"}, {"u902", "decision"}});
  Dial(StartWith(Config(), env));
  Send(R"({"type":"rollup_action","action":"open_at","briefing_ids":["u901"],"via":"touch"})");
  d.WaitForLog("rollup: rollup-1 opened at u901 via touch, held there; 1 more after it\n");
  std::thread other([&] { Stop("8e2f"); });
  Stop("7c1d");
  other.join();
  const std::string a = d.LogMatch(R"(rollup: (u[0-9]+) from .+ \(a [a-z]+\) arrived while rollup-1 plays)");
  const std::string b =
      d.LogMatch(R"(rollup: ((?!)" + a + R"()u[0-9]+) from .+ \(a [a-z]+\) arrived while rollup-1 plays)");
  // The flow's last word on its plan holds both sessions.
  ASSERT_TRUE(base::Eventually([&] {
    auto state = json::Parse(Get(d, "GET", "/flow/state").body);
    if (!state) return false;
    const std::string text = state->dump();
    return text.find(R"("id":"7c1d")") != std::string::npos && text.find(R"("id":"8e2f")") != std::string::npos;
  })) << Get(d, "GET", "/flow/state").body;
  EXPECT_EQ(Pushes(), 0) << "held while the rollup plays";

  app.reset();
  d.WaitForLog("flow: rollup-1 stopped: nobody is left to hear it");
  d.WaitForLog("rollup: " + a + " joined the rollup and was never heard; pushed now\n");
  d.WaitForLog("rollup: " + b + " joined the rollup and was never heard; pushed now\n");
  EXPECT_TRUE(base::Eventually([&] { return Pushes(a) == 1 && Pushes(b) == 1; }));
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
