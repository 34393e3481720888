// Attendance end to end, against the real daemon: presence messages and
// their log lines, a briefing sent live to an attending app and heard, one
// kept at shut-down while still unheard, an unpaired app that counts for
// nothing, and a turn seen in the app as it ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "e2e/e2e.h"
#include "e2e/wavspeech.h"
#include "e2e/webturn.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;

// Prepares a finished turn of session 3f2a. The tests then start the daemon, connect an app, set
// its presence and post the Stop hook. What the app said before that post decides whether the
// briefing goes live, is kept or is not made.
class AttendanceE2E : public DaemonTest {
 protected:
  void SetUp() override {
    WebTurn turn = MakeWebTurn(home, "3f2a");
    transcript = turn.transcript;
    env = turn.env;
  }
  // `pairing` is a raw piece of JSON that must bring its own trailing comma and space. An empty
  // string leaves the setting out, so the daemon's default applies.
  std::string Config(const std::string& pairing = R"("pairing": "off", )") const {
    return R"({"listen_addr": "127.0.0.1:0", )" + pairing + R"("speech_fallback": false, "local_tts_url": "http://)" +
           speech.addr + R"(/tts"})";
  }
  std::string StopBody() const { return R"({"session_id":"3f2a","transcript_path":")" + transcript + "\"}"; }
  // Returns null after recording a failure, because ASSERT macros cannot be used in a function
  // that returns a value. Callers must check the pointer before using it.
  std::unique_ptr<net::WebSocket> App(const std::string& addr) {
    auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws");
    EXPECT_TRUE(ws);
    if (!ws) return nullptr;
    // Taking the hello here means that the next read on the socket gives a later frame.
    EXPECT_TRUE((*ws)->Read(Ctx()));  // the hello
    return std::move(*ws);
  }
  static void Send(net::WebSocket& ws, const std::string& text) {
    ASSERT_TRUE(ws.Write(Ctx(), text, net::MessageKind::kText, base::seconds(10)));
  }
  WavSpeech speech{10};
  std::string transcript;
  std::vector<std::string> env;
};

TEST_F(AttendanceE2E, PresenceLinesAndALiveBriefingHeard) {
  std::string addr = StartWith(Config(), env);
  auto app = App(addr);
  ASSERT_TRUE(app);
  Send(*app, R"({"type":"presence","attending":false,"device":"iPhone","reason":"locked"})");
  d.WaitForLog("presence: client 1 (iPhone) away, locked");
  // This message should log nothing, so there is no line to wait for. The attending message sent
  // after it on the same socket acts as a marker: once its line appears, this one has been handled
  // too.
  Send(*app, R"({"type":"presence","attending":false,"device":"iPhone","reason":"in a pocket"})");
  Send(*app, R"({"type":"presence","attending":true})");
  d.WaitForLog("presence: client 1 attending");
  EXPECT_THAT(ReadAll(home.Log()), testing::Not(HasSubstr("in a pocket"))) << "a changed reason alone logs nothing";

  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  // The unescaped parentheses capture the briefing's id, and the escaped ones match the log's own.
  // The audio id is the briefing's with an "a" in front: u7 is sent as au7.
  std::string id = d.LogMatch(
      R"(briefing (u[0-9]+) sent live \(au[0-9]+\), waiting up to 25s to hear it was heard: client 1 attending)");
  ASSERT_FALSE(id.empty()) << ReadAll(home.Log());
  Send(*app, R"({"type":"heard","audio_id":"a)" + id + "\"}");
  d.WaitForLog("briefing " + id + " heard on client 1 attending");
  EXPECT_EQ(d.Stop().code, 0);
  // Read after the daemon has stopped, so a briefing kept during shut-down would show here. The
  // next test leaves out the heard message and finds it kept.
  EXPECT_THAT(ReadAll(home.State() + "/backlog.json"), testing::Not(HasSubstr("The linter found nothing")));

  // The scorecard followed the briefing under its one id.
  std::vector<std::string> kinds;
  std::istringstream scores(ReadAll(home.State() + "/scorecard.jsonl"));
  for (std::string line; std::getline(scores, line);) {
    // With exceptions turned off, a line that does not parse gives a discarded value, which is not
    // an object and is skipped.
    auto ev = nlohmann::json::parse(line, nullptr, false);
    if (ev.is_object() && ev.value("id", "") == id) kinds.push_back(ev.value("kind", ""));
  }
  // ElementsAre checks order and completeness, so an extra, missing or repeated event for this id
  // fails the test.
  EXPECT_THAT(kinds, testing::ElementsAre("briefing_made", "briefing_live", "interruption", "briefing_heard"));
}

TEST_F(AttendanceE2E, ALiveBriefingUnheardAtShutDownIsKept) {
  std::string addr = StartWith(Config(), env);
  auto app = App(addr);
  ASSERT_TRUE(app);
  Send(*app, R"({"type":"presence","attending":true})");
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  // The stop must come after the briefing has gone live and before it is heard, so the test waits
  // for this line and sends no heard message.
  ASSERT_FALSE(d.LogMatch(R"(briefing (u[0-9]+) sent live)").empty()) << ReadAll(home.Log());
  EXPECT_EQ(d.Stop().code, 0);
  EXPECT_THAT(ReadAll(home.Log()), HasSubstr("retained after going live, the daemon stopped before an app reported it heard"));
  EXPECT_THAT(ReadAll(home.State() + "/backlog.json"), HasSubstr("The linter found nothing to fix in web."));
}

TEST_F(AttendanceE2E, AnUnpairedAppAloneCountsForNothing) {
  // With no pairing setting the app can still connect and read its hello, but the log below counts
  // it as no client at all.
  std::string addr = StartWith(Config(""), env);
  auto app = App(addr);
  ASSERT_TRUE(app);
  Send(*app, R"({"type":"presence","attending":true,"device":"Stranger"})");
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  d.WaitForLog("briefing from web: retaining, no client connected");
  EXPECT_THAT(ReadAll(home.Log()), testing::Not(HasSubstr("presence: client 1 (Stranger)")));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(AttendanceE2E, ATurnSeenInTheAppAsItEndedIsNotBriefed) {
  std::string addr = StartWith(Config(), env);
  auto app = App(addr);
  ASSERT_TRUE(app);
  Send(*app, R"({"type":"presence","attending":true,"viewing":"3f2a"})");
  // Presence arrives on the socket and the Stop hook by a separate request, so nothing orders the
  // two. This wait makes sure the viewed session is known before the turn ends.
  d.WaitForLog("presence: client 1 has ");
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  // The outer parentheses capture the whole message, so a match gives a text that is not empty.
  ASSERT_FALSE(d.LogMatch(R"((seen: turn \S+ of web \(3f2a\) seen as it ended in the app, on client 1 attending; not briefed))")
                   .empty())
      << ReadAll(home.Log());
  EXPECT_EQ(d.Stop().code, 0);
  EXPECT_THAT(ReadAll(home.Log()), testing::Not(HasSubstr("sent live")));
}

}  // namespace
}  // namespace pellora::e2e
