// The backlog end to end: a briefing nobody heard is kept with its speech
// made ahead, played by id to an app, answered with nothing_to_play once
// gone; speech failures show in /status; the clear route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/time.h"
#include "e2e/appframes.h"
#include "e2e/e2e.h"
#include "e2e/wavspeech.h"
#include "e2e/webturn.h"
#include "json/parse.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;

constexpr std::string_view kBacklogSession = "3f2a";

using BacklogSpeech = WavSpeech;

// Prepares one finished turn of web. Where a test posts the Stop hook, no app is connected yet, so
// the briefing is retained and its id can be taken from the log. Apps connect afterwards to play
// it.
class BacklogE2E : public DaemonTest {
 protected:
  void SetUp() override {
    WebTurn turn = MakeWebTurn(home, std::string(kBacklogSession));
    transcript = turn.transcript;
    env = turn.env;
  }
  // Pairing is off so that an app can connect without a credential and still be served.
  std::string Config() const {
    return R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "speech_fallback": false, "local_tts_url": "http://)" +
           speech.addr + R"(/tts"})";
  }
  std::string StopBody() const {
    return R"({"session_id":")" + std::string(kBacklogSession) + R"(","transcript_path":")" + transcript + "\"}";
  }
  BacklogSpeech speech;
  std::string transcript;
  std::vector<std::string> env;
};

TEST_F(BacklogE2E, AKeptBriefingHasItsSpeechMadeAheadAndPlaysOnceByID) {
  std::string addr = StartWith(Config(), env);
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  std::string id = d.LogMatch(R"(backlog: retained briefing (u[0-9]+) from web \(web\), 1 waiting; a [a-z]+ \([a-z_]+\), [0-9]+s, first guess in )");
  ASSERT_FALSE(id.empty()) << ReadAll(home.Log());
  // The id is part of the pattern, so only this briefing's speech ends the wait. It comes before
  // any app connects, which shows that the speech was made ahead and not on request.
  d.LogMatch(R"(backlog: speech ready for )" + id + R"(, ([0-9]+) bytes audio/[a-z]+ in )");

  // A GET on the clear route reports what would be cleared and takes nothing off: the briefing is
  // still there to be played below.
  auto state = json::Parse(Get(d, "GET", "/backlog/clear").body);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["waiting"], 1);
  EXPECT_EQ((*state)["said"], "Clear 1 briefing?");

  // The query sets the app's presence as it connects, so no separate presence message is needed.
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read(Ctx()));  // the hello
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"backlog_play","item_id":")" + id + "\"}", net::MessageKind::kText, base::seconds(5)));
  auto speaking = NextOfType(**ws, "speaking");
  EXPECT_EQ(speaking["session_id"], "3f2a");
  EXPECT_FALSE(speaking["audio_id"].get<std::string>().empty());

  // The same request again. The first play took the briefing off the backlog without waiting for a
  // heard message, so this one finds nothing under that id.
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"backlog_play","item_id":")" + id + "\"}", net::MessageKind::kText, base::seconds(5)));
  auto nothing = NextOfType(**ws, "nothing_to_play");
  EXPECT_EQ(nothing["reason"], "that briefing is no longer waiting");

  // No ids are named and nothing is waiting by now, so the count is 0 and the request still
  // succeeds.
  auto cleared = json::Parse(Post(d, "/backlog/clear", R"({"ids": []})").body);
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)["cleared"], 0);
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(BacklogE2E, ATurnTheModelCouldNotBriefWaitsWithItsOwnWordsAndPlays) {
  // With this file in the model's directory the turn gets no briefing, and the log reports
  // outcome=silent after one attempt. It is written before the daemon starts.
  std::ofstream(home.State() + "/../model/exit") << "1\n";
  std::string addr = StartWith(Config(), env);
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  d.LogMatch(R"((briefing web outcome=silent attempts=1 ))");
  d.LogMatch(R"((answer from web \(web\) not spoken: no briefing could be produced and the sign-off fallback is off, so it is kept))");
  std::string id = d.LogMatch(R"(backlog: retained briefing (u[0-9]+) from web \(web\), 1 waiting)");
  ASSERT_FALSE(id.empty()) << ReadAll(home.Log());
  auto kept = json::Parse(ReadAll(home.State() + "/backlog.json"));
  // The size is asserted before the first element is read. A fatal check stops the test here and
  // prints the file, so a missing entry does not fail less clearly below.
  ASSERT_TRUE(kept && kept->is_array() && kept->size() == 1u) << ReadAll(home.State() + "/backlog.json");
  EXPECT_EQ((*kept)[0]["id"], id);
  // The kept text is the turn's own closing words, since there is no briefing text to keep. The
  // same words must come back in the speaking frame.
  EXPECT_EQ((*kept)[0]["text"], "Lint is clean: 0 problems.");
  // Unbriefed: the turn's summary says none could be made.
  EXPECT_THAT(ReadAll(home.State() + "/summaries/" + std::string(kBacklogSession) + ".jsonl"),
              HasSubstr(R"("unavailable":true)"));

  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read(Ctx()));  // the hello
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"backlog_play","item_id":")" + id + "\"}", net::MessageKind::kText, base::seconds(5)));
  auto speaking = NextOfType(**ws, "speaking");
  EXPECT_EQ(speaking["text"], "Lint is clean: 0 problems.");
  EXPECT_FALSE(speaking["audio_id"].get<std::string>().empty());
  EXPECT_EQ(d.Stop().code, 0);
}

// An app that cannot play a briefing from the backlog says so: its speech is
// thrown away and the briefing goes back to wait for the next play.
TEST_F(BacklogE2E, ABriefingAnAppCouldNotPlayIsPutBack) {
  std::string addr = StartWith(Config(), env);
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  std::string id = d.LogMatch(R"(backlog: retained briefing (u[0-9]+) from web \(web\), 1 waiting)");
  ASSERT_FALSE(id.empty());
  // Waits until the speech exists, so that the play below starts from a briefing that is ready.
  d.LogMatch(R"(backlog: speech ready for )" + id + R"(, ([0-9]+) bytes audio/)");

  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read(Ctx()));  // the hello
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"backlog_play","item_id":")" + id + "\"}", net::MessageKind::kText, base::seconds(5)));
  std::string audioID = NextOfType(**ws, "speaking")["audio_id"].get<std::string>();
  ASSERT_EQ(audioID, "a" + id);
  // Inside the raw string, \n is two characters that JSON decodes to a line break. The log drops
  // it, so "no\ncodec" appears as "nocodec" and the entry stays on one line.
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"unplayable","audio_id":")" + audioID + R"(","reason":"no\ncodec"})",
                           net::MessageKind::kText, base::seconds(5)));
  d.WaitForLog("client 1 could not play " + audioID + ": nocodec");
  // The count is asked for after this line: earlier, the briefing could still be off the backlog
  // and the answer would be 0 instead of 1.
  d.WaitForLog("backlog: put back " + id + ", client 1 could not play it");
  auto state = json::Parse(Get(d, "GET", "/backlog/clear").body);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["waiting"], 1);
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(BacklogE2E, PelloraClearTakesTheWaitingBriefingOff) {
  StartWith(Config(), env);
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  // The command runs as a separate process, so the briefing must be seen in the backlog first or
  // there might be nothing to clear.
  d.LogMatch(R"((backlog: retained briefing u[0-9]+) from web \(web\), 1 waiting)");
  base::RunOptions run;
  run.args = {ProgramUnderTest(), "clear", "--yes"};
  run.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                     std::string("PATH=") + std::getenv("PATH")};
  run.timeout = std::chrono::seconds(30);
  auto r = base::Run(run);
  // `r` tells whether the process could be run at all. How the command ended is in its exit code,
  // checked next.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit.code, 0) << r->stderr_text;
  EXPECT_THAT(r->stdout_text, HasSubstr("Cleared 1 briefing."));
  d.LogMatch(R"((clear: 1 briefing cleared by cli, unheard; 0 still waiting, 0 sessions still need him))");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(BacklogE2E, ThreeFailuresShowAsFailingInStatus) {
  StartWith(Config(), env);
  // Set once the daemon is up. The fallback is off in Config, so a failure here counts as every
  // engine failing.
  speech.failing = true;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Post(d, "/say", R"({"text":"Hello there."})").status_code, 200);
    // Each failure is awaited before the next request. The first is logged as "failed for" and the
    // later ones as "failed again for", so the pattern depends on the round.
    d.LogMatch(base::Sprintf("(SPEECH FAILING: every speech engine failed%s)", i == 0 ? " for" : " again for"));
  }
  std::string body;
  // The status may trail the log, so it is polled up to 100 times, 50 ms apart: about 5 seconds
  // plus the requests themselves. If the text never comes, the check after the loop fails with the
  // last body.
  for (int i = 0; i < 100; ++i) {
    body = Get(d, "GET", "/status").body;
    if (body.find(R"("every engine failed, 3 time(s) in a row: )") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(body, HasSubstr(R"("state":"failing","detail":"every engine failed, 3 time(s) in a row: )"));
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
