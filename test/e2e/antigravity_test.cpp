// The Antigravity harness end to end: the real daemon in a home whose agy
// brain directory is the default transcript root, an agy conversation
// written line by line (its files are written from the layout the harness
// reads: agy itself is not installed here), the app's feed and session
// frames, the Stop hook through `pellora hook stop --harness antigravity`,
// a subagent's session start and the session's slash commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "e2e/e2e.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// The conversation's id serves as its directory name under `brain` and as the session id the app
// subscribes to. The daemon's log shortens it to the first eight characters, 5f0c1e2d.
constexpr const char* kConversation = "5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4f5";
constexpr const char* kChild = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string Now() { return base::Time::Now().UTC().FormatRFC3339Nano(); }

// Builds one transcript line. `more` is spliced in unescaped, so it must be finished JSON members
// with no leading comma or outer braces. Step(3, "FOO") gives an object with step_index 3, type
// FOO and created_at, then the newline that ends the record.
std::string Step(int index, const std::string& type, const std::string& more = "") {
  std::string line = R"({"step_index":)" + std::to_string(index) + R"(,"type":")" + type +
                     R"(","created_at":")" + Now() + "\"";
  if (!more.empty()) line += "," + more;
  return line + "}\n";
}

void Append(const std::string& path, const std::string& text) {
  // The first write to a transcript comes before its directory exists, and opening a stream does
  // not create directories.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the text has left its buffer
  // before the caller waits for a frame about it.
  std::ofstream(path, std::ios::app) << text;
}

// The next frame of the app whose text holds every one of `texts`.
std::string FrameWith(net::WebSocket& ws, const std::vector<std::string>& texts) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  // The deadline is looked at between reads and is not passed to Read, so it does not cut short a
  // read already in progress.
  while (std::chrono::steady_clock::now() < until) {
    auto m = ws.Read(Ctx());
    // A failed read ends the wait at once and falls through to the failure below. That failure is
    // not fatal: the test goes on with an empty string.
    if (!m) break;
    bool all = true;
    // Matching is by plain substring on the raw text, so key order and spacing count. Frames that
    // do not match are dropped for good, so successive waits must follow the order in which the
    // daemon sends.
    for (const auto& t : texts) all = all && m->data.find(t) != std::string::npos;
    if (all) return m->data;
  }
  ADD_FAILURE() << "the app never got a frame with " << testing::PrintToString(texts);
  return "";
}

class AntigravityTest : public DaemonTest {
 protected:
  // Runs before the test calls StartWith, so the brain directory, the skill and the history are in
  // place when the daemon comes up.
  void SetUp() override {
    brain = home.Home() + "/.gemini/antigravity-cli/brain";
    project = home.Home() + "/code/web";
    transcript = brain + "/" + kConversation + "/.system_generated/logs/transcript_full.jsonl";
    std::filesystem::create_directories(project + "/.agents/skills/ship");
    std::ofstream(project + "/.agents/skills/ship/SKILL.md") << "---\ndescription: Ship the web app\n---\n";
    std::filesystem::create_directories(brain);
    // This line ties the conversation to its workspace. The transcript steps do not name the
    // project, so until a session start posts a cwd this is where the test supplies the path.
    std::ofstream(home.Home() + "/.gemini/antigravity-cli/history.jsonl")
        << R"({"display":"look at y","timestamp":1,"workspace":")" << project << R"(","conversationId":")"
        << kConversation << "\"}\n";
    model = home.State() + "/../model";
    std::filesystem::create_directories(model);
    // The test hands this directory over as FAKE_CLAUDE_DIR. The sentence differs from the agent's
    // own last answer, so finding it in the backlog shows that the briefing's text was kept and
    // not the transcript's.
    std::ofstream(model + "/out") << "Antigravity read y and found it in order.\n";
  }

  // Runs the real command with `body` on its standard input. HOME and PELLORA_HOME point into the
  // test's own home, so the command works with this test's daemon and state.
  void Hook(const std::string& verb, const std::string& body) {
    base::RunOptions run;
    run.args = {ProgramUnderTest(), "hook", verb, "--harness", "antigravity"};
    run.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                       std::string("PATH=") + std::getenv("PATH")};
    run.stdin_data = body;
    run.timeout = 30s;
    auto r = base::Run(run);
    EXPECT_TRUE(r) << r.error().Message();
  }

  std::string brain, project, transcript, model;
};

TEST_F(AntigravityTest, AConversationFromTranscriptToBriefing) {
  // Port 0 lets the system pick a free port, so the sockets below must use the returned address.
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})", {"FAKE_CLAUDE_DIR=" + model});
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Read(Ctx()));  // hello
  // ASSERT_TRUE inside a lambda returns from the lambda alone. A failed write is recorded, but the
  // test body carries on to its next wait.
  auto send = [&](const std::string& text) {
    ASSERT_TRUE((*ws)->Write(Ctx(), text, net::MessageKind::kText, 5s));
  };
  send(std::string(R"({"type":"feed_subscribe","session_id":")") + kConversation + "\"}");
  // Waiting for the history first puts the subscription in place before any step is written, so
  // the steps below can be awaited as feed_entry frames.
  FrameWith(**ws, {"feed_history"});

  // Written line by line, as agy writes it.
  Append(transcript, Step(0, "USER_INPUT", R"("content":"<USER_REQUEST>look at y</USER_REQUEST>")"));
  FrameWith(**ws, {"feed_entry", "look at y"});
  Append(transcript, Step(1, "PLANNER_RESPONSE",
                          R"("content":"Reading it.","tool_calls":[{"name":"view_file","args":{"AbsolutePath":"file:///x/y"}}])"));
  std::string call = FrameWith(**ws, {"feed_entry", R"("tool":"Read")"});
  EXPECT_THAT(call, HasSubstr("/x/y"));
  Append(transcript, Step(2, "GENERIC", R"("content":"contents of y")"));
  // Two steps of the unknown type go in together so that the count near the end means something:
  // the log may mention FOO just once, however many such steps arrive.
  Append(transcript, Step(3, "FOO") + Step(4, "FOO"));
  FrameWith(**ws, {"feed_entry", "Antigravity recorded something Pellora does not read yet (FOO)."});
  Append(transcript, Step(5, "PLANNER_RESPONSE", R"("content":"I read y from top to bottom and everything in it is in order.")"));
  FrameWith(**ws, {"feed_entry", "everything in it is in order"});

  // The working directory came from history.jsonl: the project's skill is offered.
  send(std::string(R"({"type":"commands_request","session_id":")") + kConversation + "\"}");
  std::string commands = FrameWith(**ws, {R"("type":"commands")", "/add-dir"});
  // The whole object is compared as text, so this pins the order of the keys as well as the
  // description taken from SKILL.md.
  EXPECT_THAT(commands, HasSubstr(R"({"name":"/ship","description":"Ship the web app","source":"project","skill":true})"));
  // The count is exact: a change to the commands offered for this session changes this number too.
  d.WaitForLog("slash command: listed 36 commands for 5f0c1e2d");

  // The session's agy runs; a subagent starts and reads a file.
  FakeAgent agy(home.State() + "/../bin", "agy");
  auto started = Post(d, "/hook/session-start",
                      R"({"claude_pid":)" + std::to_string(agy.Pid()) + R"(,"session_id":")" + kConversation +
                          R"(","transcript_path":")" + transcript + R"(","cwd":")" + project +
                          R"(","harness":"antigravity"})");
  EXPECT_EQ(started.status_code, 200);
  // The record lies under the parent's conversation and is named after the child, which links the
  // two. It is written before the child's session start is posted, so the daemon can find it then.
  const std::string record = brain + "/" + kConversation + "/.system_generated/subagents/" + kChild + ".json";
  Append(record, R"({"conversationId":")" + std::string(kChild) + R"(","spawnStepIndex":7,"subagentDescriptor":{"typeName":"code_reader"}})");
  const std::string childTranscript = brain + "/" + kChild + "/.system_generated/logs/transcript_full.jsonl";
  // The child's transcript has its own directory beside the parent's. Its tool call is what the
  // activity "Read: /x/y" is checked against.
  Append(childTranscript, Step(0, "USER_INPUT", R"("content":"read y")") +
                              Step(1, "PLANNER_RESPONSE",
                                   R"("tool_calls":[{"name":"view_file","args":{"AbsolutePath":"file:///x/y"}}])"));
  auto child = Post(d, "/hook/session-start",
                    R"({"claude_pid":)" + std::to_string(agy.Pid()) + R"(,"session_id":")" + kChild +
                        R"(","transcript_path":")" + childTranscript + R"(","cwd":")" + project +
                        R"(","harness":"antigravity"})");
  EXPECT_EQ(child.status_code, 200);
  std::string frame = FrameWith(**ws, {R"("type":"session")", kChild, R"("activity":"Read: /x/y")"});
  // The description comes from the record's typeName, with the underscore turned into a space:
  // code_reader becomes "code reader".
  EXPECT_THAT(frame, HasSubstr(R"("description":"code reader")"));

  // The Stop hook briefs the final answer.
  Hook("stop", std::string(R"({"conversationId":")") + kConversation + R"(","transcriptPath":")" + transcript + "\"}");
  // The hook's return does not show that a briefing was made. Waiting for this line keeps the read
  // of backlog.json from coming too early.
  d.WaitForLog("backlog: retained briefing u");
  EXPECT_THAT(ReadAll(home.State() + "/backlog.json"), HasSubstr("Antigravity read y and found it in order."));

  // The subagent registered nothing: a new app sees one session.
  auto other = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws");
  ASSERT_TRUE(other);
  auto hello = (*other)->Read(Ctx());
  ASSERT_TRUE(hello);
  EXPECT_THAT(hello->data, HasSubstr(kConversation));
  // The child's id is looked for as a session_id value, not on its own, since the parent's entry
  // may name its subagent.
  EXPECT_THAT(hello->data, Not(HasSubstr(R"("session_id":")" + std::string(kChild))));

  const std::string unknown = "antigravity: a transcript step of type FOO is not one Pellora reads (checked against "
                              "agy 1.3.6); it is shown in the feed as a placeholder";
  EXPECT_EQ(Count(ReadAll(home.Log()), unknown), 1);
  (*ws)->CloseNow();
  (*other)->CloseNow();
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
