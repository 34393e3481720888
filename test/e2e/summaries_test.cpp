// Turn summaries end to end: after a Stop hook the daemon records what was
// said about the turn in summaries/<session>.jsonl, sends it live to the apps
// following the session, and gives it in their next feed history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e.h"
#include "e2e/webturn.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// Follows one turn from the Stop hook to its summary, with the fake model answering, failing, or
// still running when the daemon ends. SetUp lays down the transcript and the model's folder; Model
// must write its files there before StartWith, and Stop then posts the hook. The result is read
// from the app's socket through Next, from the log and from the summary file. This id names the
// transcript and the summary file and goes into the hook body, and Subscribe spells it out
// literally, so the two must change together.
constexpr std::string_view kSessionID = "3f2a";

class SummaryTest : public DaemonTest {
 protected:
  void SetUp() override {
    const std::string projects = home.Home() + "/.claude/projects/-home-ana-web";
    std::filesystem::create_directories(projects);
    transcript = projects + "/" + std::string(kSessionID) + ".jsonl";
    CopyTwoTurnsNow(transcript);
    model = home.State() + "/../model";
    std::filesystem::create_directories(model);
  }
  // The stream is a temporary, so the file is written and closed by the end of the statement,
  // before a daemon started next can look at it.
  void Model(const std::string& file, const std::string& content) const { std::ofstream(model + "/" + file) << content; }
  // Ends a turn, not the daemon; d.Stop() does that.
  void Stop() const {
    auto resp = Post(d, "/hook/stop",
                     R"({"session_id":")" + std::string(kSessionID) + R"(","transcript_path":")" + transcript + "\"}");
    EXPECT_EQ(resp.status_code, 200);
  }
  std::string SummaryFile() const { return home.State() + "/summaries/" + std::string(kSessionID) + ".jsonl"; }

  // The next message of `type` the app gets.
  static json::Value Next(net::WebSocket& ws, const std::string& type) {
    // Messages of other types are thrown away, not kept, so a test must ask for messages in the
    // order they arrive.
    for (int i = 0; i < 50; ++i) {
      auto m = ws.Read(Ctx());
      if (!m) {
        ADD_FAILURE() << m.error().Message();
        break;
      }
      if (m->kind != net::MessageKind::kText) continue;
      auto v = json::Parse(m->data);
      if (v && v->is_object() && v->value("type", "") == type) return *v;
    }
    ADD_FAILURE() << "no " << type << " message came";
    return json::Value::object();
  }
  // Returns void because ASSERT_TRUE can only be used in such functions.
  static void Subscribe(net::WebSocket& ws) {
    ASSERT_TRUE(ws.Write(Ctx(), R"({"type":"feed_subscribe","session_id":"3f2a"})", net::MessageKind::kText,
                         std::chrono::seconds(10)));
  }

  std::string transcript;
  std::string model;
};

TEST_F(SummaryTest, ABriefedTurnIsStoredSentLiveAndInTheNextHistory) {
  Model("out", "The linter found nothing to fix in web.\n");
  const std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})",
                                     {"FAKE_CLAUDE_DIR=" + model});
  // The app is connected as away, so the test shows that a summary arrives without the app
  // attending.
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=away");
  ASSERT_TRUE(ws);
  // Waiting for the history shows that the subscription was handled before the turn ends;
  // otherwise the live summary could be sent before the app follows the session.
  Subscribe(**ws);
  Next(**ws, "feed_history");  // nothing known yet; the app follows the session all the same

  Stop();
  json::Value live = Next(**ws, "feed_summary");
  EXPECT_EQ(live["session_id"], "3f2a");
  // The daemon picks the turn id, so the test takes it from the live message and expects the same
  // one in the file and in the history.
  const std::string turn = live["summary"].value("turn_id", "");
  EXPECT_FALSE(turn.empty());
  EXPECT_EQ(live["summary"]["text"], "The linter found nothing to fix in web.");
  EXPECT_FALSE(live["summary"].contains("unavailable"));

  const std::string line = ReadAll(SummaryFile());
  // MatchesRegex must match the whole content: exactly one record with its newline (the line break
  // inside the raw string), and no `unavailable` key.
  EXPECT_THAT(line, MatchesRegex(R"(\{"turn_id":")" + turn +
                                 R"(","ts":"[-0-9T:.Z+]+","text":"The linter found nothing to fix in web\."\}
)"));
  // The folder must be 0700 and the file 0600. The mask leaves out the bits beyond the nine
  // permission bits.
  EXPECT_EQ(std::filesystem::status(home.State() + "/summaries").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(SummaryFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Subscribing again on the same socket brings a fresh history, now with the one stored summary.
  Subscribe(**ws);
  json::Value history = Next(**ws, "feed_history");
  ASSERT_TRUE(history.contains("summaries")) << history.dump();
  ASSERT_EQ(history["summaries"].size(), 1u);
  EXPECT_EQ(history["summaries"][0]["turn_id"], turn);
  EXPECT_EQ(history["summaries"][0]["text"], "The linter found nothing to fix in web.");
  d.WaitForLog("client subscribed to feed for session 3f2a, ");
  d.WaitForLog(" entries, 1 summaries");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(SummaryTest, WithTheModelFailingAndNoFallbackTheTurnIsUnavailable) {
  // No `out` file is written here, so there is no sentence to fall back on.
  Model("exit", "3");
  StartWith(R"({"listen_addr": "127.0.0.1:0"})", {"FAKE_CLAUDE_DIR=" + model});
  Stop();
  d.WaitForLog("briefing web outcome=silent attempts=1");
  // The summary is written just after the outcome is logged.
  EXPECT_TRUE(WaitForFileWith(SummaryFile(), R"(,"text":"","unavailable":true})")) << ReadAll(SummaryFile());
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(SummaryTest, ATurnTheModelStillHoldsAtShutDownIsKept) {
  // Longer than the 10 s allowed below, so a daemon that waited for the model to finish would fail
  // the test.
  Model("sleep", "30");
  StartWith(R"({"listen_addr": "127.0.0.1:0"})", {"FAKE_CLAUDE_DIR=" + model});
  Stop();
  // The model has the turn: its run is under way.
  for (int i = 0; i < 500 && !std::filesystem::exists(model + "/stdin.1"); ++i) {
    // 500 rounds of 20 ms give the run up to 10 s to begin; the loop then ends either way and the
    // checks below decide.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Stop().code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  // The daemon has ended, so its log and files are final and can be read without waiting.
  EXPECT_THAT(ReadAll(home.Log()), HasSubstr("briefing web outcome=kept attempts=1"));
  // The model gave no sentence, so what is kept is the answer from the transcript itself.
  EXPECT_THAT(ReadAll(home.State() + "/backlog.json"), HasSubstr("Lint is clean: 0 problems."));
  // The summary gets the same empty, unavailable record as when the model fails, although the turn
  // is in the backlog.
  EXPECT_THAT(ReadAll(SummaryFile()), HasSubstr(R"(,"text":"","unavailable":true})"));
}

}  // namespace
}  // namespace pellora::e2e
