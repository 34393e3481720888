// Briefing scenes from a turn's evidence, end to end: a Claude Code turn
// that ran a failing pytest and edited a file gives a test-run piece, the
// changed passage and the changed files; the model shows two of them, and
// an app that draws only the base node types receives the diff as code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "e2e/e2e.h"
#include "e2e/wavspeech.h"
#include "e2e/webturn.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The same id goes into each transcript record, to MakeWebTurn and into the stop hook's body, so
// the turn the hook reports is the one written in the transcript.
constexpr std::string_view kSession = "7c2e";

// The two F marks among the twelve results, the FAILED lines and the closing count agree with each
// other. The expected e1 text takes its "2 failed, 10 passed" and the names test_total and
// test_empty from here, so change both together.
const char* const kPytest =
    "============================= test session starts ==============================\n"
    "collected 12 items\n\n"
    "tests/test_cart.py ..F.F.......                                          [100%]\n\n"
    "=========================== short test summary info ============================\n"
    "FAILED tests/test_cart.py::test_total - AssertionError: 3 != 4\n"
    "FAILED tests/test_cart.py::test_empty - assert None == 0\n"
    "========================= 2 failed, 10 passed in 0.12s =========================\n";

// A Claude Code record of the session in `cwd`, stamped `ts`.
std::string record(const std::string& cwd, const std::string& ts, const std::string& uuid, const std::string& type,
                   nlohmann::json content) {
  // `type` fills both the record's type and the message's role. That is why tool results below are
  // written as "user" records: they come back to the assistant from the user's side.
  nlohmann::json r = {{"parentUuid", nullptr},
                      {"isSidechain", false},
                      {"userType", "external"},
                      {"cwd", cwd},
                      {"sessionId", std::string(kSession)},
                      {"version", "2.1.0"},
                      {"type", type},
                      {"message", {{"role", type}, {"content", std::move(content)}}},
                      {"uuid", uuid},
                      {"timestamp", ts}};
  // The newline ends the record, as the transcript is JSON Lines with one object to a line.
  return r.dump() + "\n";
}

class BriefScenesEvidenceE2E : public DaemonTest {
 protected:
  // Everything the daemon will read is laid down here, before the test calls StartWith: the
  // project file, the transcript and the scripted model answers.
  void SetUp() override {
    WebTurn turn = MakeWebTurn(home, std::string(kSession));
    env = turn.env;
    transcript = turn.transcript;
    project = home.Home() + "/shop";
    // This also creates the shop folder above src. An ofstream makes no folders, so the write
    // below needs them to exist.
    std::filesystem::create_directories(project + "/src");
    // The file as the edit left it: the changed line is its third.
    std::ofstream(project + "/src/cart.py") << "def total(items):\n    # every item counts\n"
                                               "    return sum(i.price for i in items)\n";
    const std::string ts = base::Time::Now().UTC().Format("2006-01-02T15:04:05Z");
    // Opening without append mode replaces whatever the transcript held. Each result follows its
    // call and is tied to it by id: toolu_1 joins the Bash command to the pytest output, toolu_2
    // joins the edit to its confirmation.
    std::ofstream(transcript)
        << record(project, ts, "u1", "user", "Why do the cart tests fail?")
        << record(project, ts, "a1", "assistant",
                  {{{"type", "tool_use"},
                    {"id", "toolu_1"},
                    {"name", "Bash"},
                    {"input", {{"command", "cd " + project + " && pytest -q"}}}}})
        << record(project, ts, "r1", "user",
                  {{{"tool_use_id", "toolu_1"}, {"type", "tool_result"}, {"content", kPytest}, {"is_error", true}}})
        << record(project, ts, "a2", "assistant",
                  {{{"type", "tool_use"},
                    {"id", "toolu_2"},
                    {"name", "Edit"},
                    {"input",
                     {{"file_path", project + "/src/cart.py"},
                      {"old_string", "    return sum(items)"},
                      {"new_string", "    return sum(i.price for i in items)"}}}}})
        << record(project, ts, "r2", "user",
                  {{{"tool_use_id", "toolu_2"}, {"type", "tool_result"}, {"content", "The file has been updated."}}})
        << record(project, ts, "a3", "assistant",
                  {{{"type", "text"}, {"text", "Two cart tests failed; I changed how the total is summed."}}});
    model = home.State() + "/../model";
    // The briefing first; every later model call is the scene's choice.
    std::ofstream(model + "/out.1") << "Two cart tests failed, and I changed how the total is summed.\n";
    // The JSON sits behind the word "Here:", so the choice has to be picked out of surrounding
    // text. It names e2 before e1, the reverse of the order found, which lets the test tell the
    // model's order from the evidence order.
    std::ofstream(model + "/out") << R"(Here: {"show": ["e2", "e1"]})"
                                  << "\n";
  }
  // Port 0 lets the system pick a free port, so the real address is known only from what StartWith
  // returns.
  std::string Config() const {
    return R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "speech_fallback": false, "local_tts_url": "http://)" +
           speech.addr + R"(/tts"})";
  }
  WavSpeech speech;
  std::string transcript, model, project;
  std::vector<std::string> env;
};

TEST_F(BriefScenesEvidenceE2E, AFailingTestRunAndAnEditBecomeTheScene) {
  std::string addr = StartWith(Config(), env);
  // The app connects before the hook is posted, so the backlog frames that follow from it arrive
  // on this socket and are read at the end of the test.
  auto base = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=away&scenes=pellora.scene/0");
  ASSERT_TRUE(base);
  // Takes the greeting frame off the socket, so later reads start with what the turn causes.
  ASSERT_TRUE((*base)->Read(Ctx()));

  const std::string stop = R"({"session_id":")" + std::string(kSession) + R"(","transcript_path":")" + transcript +
                           R"(","cwd":")" + project + "\"}";
  EXPECT_EQ(Post(d, "/hook/stop", stop).status_code, 200);
  // The captured group is the new briefing's id, which the route and the log checks below need.
  std::string id = d.LogMatch(R"(backlog: retained briefing (u[0-9]+) from )");
  ASSERT_FALSE(id.empty()) << ReadAll(home.Log());
  d.WaitForLog("briefing scene " + id);

  auto built = json::Parse(Post(d, "/backlog/scene", R"({"item_id":")" + id + "\"}").body);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)["how"], "model") << built->dump();
  // The order is the model's, e2 then e1, and e3 is left out although it was found.
  EXPECT_EQ((*built)["shown"].dump(), R"(["e2","e1"])");
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ((*built)["found"].size(), 3u) << built->dump();
  EXPECT_EQ((*built)["found"][0], "e1 tests: pytest failed: 2 failed, 10 passed; failing: test_total, test_empty");
  // The edit swaps one old line for one new line, hence +1 −1. The minus is the character U+2212,
  // not a hyphen, so keep it when editing this text.
  EXPECT_EQ((*built)["found"][1], "e2 diff: a change to src/cart.py, +1 −1");
  EXPECT_EQ((*built)["found"][2], "e3 edits: changed 1 file, about +1 −1");
  const json::Value& root = (*built)["scene"]["root"];
  EXPECT_EQ(root["id"], "brief");
  ASSERT_EQ(root["children"].size(), 2u);
  // Children stand in the order shown: the diff e2 is child 0 and the test run e1 is child 1.
  const json::Value& diff = root["children"][0];
  EXPECT_EQ(diff["type"], "diff");
  // The edit record carries no line number. The 3 is where the new text stands in the cart.py that
  // SetUp wrote, after the def line and the comment.
  EXPECT_EQ(diff["first_line"], 3);
  EXPECT_EQ(diff["source"], "-    return sum(items)\n+    return sum(i.price for i in items)");
  EXPECT_EQ(root["children"][1]["items"][0]["title"], "2 failed, 10 passed");

  // The model was shown every piece, each on its own line.
  std::string asked;
  // Walks the recorded prompts from 1 until a number has no file or the scene's prompt is found.
  // If none matches, `asked` stays empty and the check below fails.
  for (int n = 1; std::filesystem::exists(model + "/stdin." + std::to_string(n)) && asked.empty(); ++n) {
    std::string prompt = ReadAll(model + "/stdin." + std::to_string(n));
    if (prompt.find("pieces of evidence") != std::string::npos) asked = prompt;
  }
  EXPECT_THAT(asked, HasSubstr("These were found:\n\n- e1, tests: pytest failed: 2 failed, 10 passed; failing: "
                               "test_total, test_empty\n- e2, diff: a change to src/cart.py, +1 −1\n"));

  // The app that draws only the base types gets the diff as code.
  json::Value seen;
  // Backlog frames without a scene can come first, so those are passed over, for at most 80
  // frames. The empty() test must stay ahead of the [0] lookups.
  for (int i = 0; i < 80 && seen.is_null(); ++i) {
    auto m = (*base)->Read(Ctx());
    ASSERT_TRUE(m);
    if (m->kind == net::MessageKind::kBinary) continue;
    auto v = json::Parse(m->data);
    ASSERT_TRUE(v);
    if ((*v)["type"] == "backlog" && !(*v)["backlog"].empty() && (*v)["backlog"][0].contains("scene")) seen = *v;
  }
  ASSERT_FALSE(seen.is_null());
  const json::Value& drawn = seen["backlog"][0]["scene"]["root"];
  EXPECT_EQ(drawn["id"], "brief");
  EXPECT_EQ(drawn["children"][0]["type"], "code");
  // Only the type changes for this app; the piece keeps its id e2.
  EXPECT_EQ(drawn["children"][0]["id"], "e2");
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
