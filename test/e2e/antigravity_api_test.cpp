// Antigravity's language-server API end to end: the real daemon and the
// fake agy of test/fakes/antigravity hosting a stand-in for agy's language
// server (agy is not installed here: the fake follows what Pellora expects
// of it), its token learned once the agent runs a command, the session
// bound to its pane, and turn ends from the run status and the Stop hook.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "e2e/e2e.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// The expected log lines hold this id cut short, as "5f0c1e2d" or "5f0c1e2d-3b4", so a new id
// means changing those texts too.
constexpr const char* kAPIConversation = "5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4f5";
// Plays the fourth process's conversation in one test and a subagent's in another.
constexpr const char* kAPIChild = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string Stamp() { return base::Time::Now().UTC().FormatRFC3339Nano(); }

// Appends, so a transcript or stream can grow while the daemon is following it.
void AppendTo(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::app) << text;
}

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
int Occurrences(const std::string& all, const std::string& text) {
  int n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// The fake agy with its language server, its process group ended with it.
class AgyServer {
 public:
  // `dir` is where test and fake meet: the test writes conversations, run-command and the streams
  // there, and the fake leaves requests, port and ran. `more` adds variables for one process, such
  // as its token or the address it names.
  AgyServer(const std::string& home, const std::string& dir, std::vector<std::string> more = {}) {
    base::StartOptions o;
    o.args = {std::string(PELLORA_TESTDATA) + "/fakes/antigravity/agy"};
    // The pane id here is the one the session is later expected to be bound to, "main pane 3".
    o.env = std::vector<std::string>{"HOME=" + home, "FAKE_AGY_DIR=" + dir, "FAKE_AGY_LS=1",
                                     "ZELLIJ_SESSION_NAME=main", "ZELLIJ_PANE_ID=3",
                                     std::string("PATH=") + std::getenv("PATH")};
    o.env->insert(o.env->end(), more.begin(), more.end());
    auto child = base::Start(o);
    EXPECT_TRUE(child) << child.error().Message();
    // A failed start leaves the child empty; Pid then gives 0 and the destructor has nothing to
    // end.
    if (child) child_.emplace(std::move(*child));
  }
  ~AgyServer() {
    if (child_) child_->Kill();
  }
  int Pid() const { return child_ ? child_->Pid() : 0; }

 private:
  std::optional<base::Child> child_;
};

// SetUp only lays out files. Each test starts the daemon itself with StartWith, so it can first
// write what the daemon should find at start, as the Stop hook test does with state.json.
class AntigravityAPITest : public DaemonTest {
 protected:
  void SetUp() override {
    brain = home.Home() + "/.gemini/antigravity-cli/brain";
    project = home.Home() + "/code/web";
    transcript = brain + "/" + kAPIConversation + "/.system_generated/logs/transcript_full.jsonl";
    // The fake's folder and the model's lie beside the daemon's state folder, not inside it.
    fake = home.State() + "/../agy";
    model = home.State() + "/../model";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(fake);
    std::filesystem::create_directories(model);
    // The words the fake model answers with, looked for in the backlog to show that a briefing was
    // made.
    std::ofstream(model + "/out") << "Antigravity fixed the build.\n";
    std::ofstream(fake + "/conversations") << kAPIConversation << "\n";
    // The transcript opens with a request and no answer, so the daemon first meets a turn that is
    // unfinished. The first test depends on this.
    Step(0, "USER_INPUT", R"("content":"<USER_REQUEST>fix the build</USER_REQUEST>")");
  }

  // Appends one transcript line. `more` is raw JSON members without braces, spliced in after a
  // comma, so it must not be empty and its text must already be escaped.
  void Step(int index, const std::string& type, const std::string& more) {
    AppendTo(transcript, R"({"step_index":)" + std::to_string(index) + R"(,"type":")" + type + R"(","created_at":")" +
                             Stamp() + "\"," + more + "}\n");
  }
  // Appends one line to the stream the fake serves for this conversation; the name of the file
  // carries the conversation's id.
  void Update(const std::string& update) { AppendTo(fake + "/stream-" + kAPIConversation + ".jsonl", update + "\n"); }
  // Announces the session as the session-start hook would, with process id 0, so it begins bound
  // to no process. The first test then sees it resumed with "was 0".
  void Register() {
    auto started = Post(d, "/hook/session-start",
                        std::string(R"({"claude_pid":0,"session_id":")") + kAPIConversation + R"(","transcript_path":")" +
                            transcript + R"(","cwd":")" + project + R"(","harness":"antigravity"})");
    EXPECT_EQ(started.status_code, 200);
  }
  // Runs the real program as agy's Stop hook with `body` on its standard input. Only the run
  // itself is checked here; tests read the effect from the daemon's log.
  void Hook(const std::string& body) {
    base::RunOptions run;
    run.args = {ProgramUnderTest(), "hook", "stop", "--harness", "antigravity"};
    run.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                       std::string("PATH=") + std::getenv("PATH")};
    run.stdin_data = body;
    run.timeout = 30s;
    auto r = base::Run(run);
    EXPECT_TRUE(r) << r.error().Message();
  }
  // The requests the fake has recorded, one after another; empty as long as nobody has called it.
  std::string Requests() { return ReadAll(fake + "/requests.jsonl"); }

  std::string brain, project, transcript, fake, model;
};

TEST_F(AntigravityAPITest, FollowsAgyFromItsTokenToItsTurnEnds) {
  StartWith(R"({"listen_addr": "", "pairing": "off", "antigravity": {"api": true}})", {"FAKE_CLAUDE_DIR=" + model});
  d.WaitForLog("antigravity API: on in the config");
  // The session is registered before agy starts, so it is there to be bound once the process has a
  // token.
  Register();
  AgyServer agy(home.Home(), fake);
  const std::string pid = std::to_string(agy.Pid());
  d.WaitForLog("antigravity: agy pid " + pid +
               " appeared, no token yet; its sessions fall back until the agent runs a command");
  // Without a token the daemon must not have called the server at all.
  EXPECT_EQ(Requests(), "");

  // This file makes the fake run a command, which is when its token can be learned.
  std::ofstream(fake + "/run-command") << "";
  d.WaitForLog("antigravity: agy pid " + pid + " now has a token; its sessions are fully reachable");
  d.WaitForLog("session 5f0c1e2d resumed (antigravity web) in agy process " + pid + ", was 0, main pane 3");
  d.WaitForLog("antigravity 5f0c1e2d-3b4: \"Conversation 5f0c1e2d\"");  // after the conversation list came
  // The fake records the token sent with each request, so this shows that the learned token is the
  // one in use.
  EXPECT_THAT(Requests(), HasSubstr(R"("path": "/exa.language_server_pb.LanguageServerService/GetAllCascadeTrajectories", "token": "fake-token", "body": "{}")"));

  // Found idle with its turn unfinished.
  Update(R"({"conversationId":"5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4f5","trajectoryId":"t1","status":"CASCADE_RUN_STATUS_IDLE"})");
  d.WaitForLog("antigravity 5f0c1e2d-3b4: CASCADE_RUN_STATUS_IDLE (caught up)");
  d.WaitForLog("antigravity 5f0c1e2d-3b4: idle with its last turn unfinished, so it ended without an answer while "
               "nobody was following");

  // A turn runs and ends with an answer: briefed once.
  Step(1, "USER_INPUT", R"("content":"<USER_REQUEST>and the tests</USER_REQUEST>")");
  Update(R"({"status":"CASCADE_RUN_STATUS_RUNNING"})");
  d.WaitForLog("antigravity 5f0c1e2d-3b4: CASCADE_RUN_STATUS_RUNNING");
  // Step 2 in the transcript and index 2 in the update below are the same answer. The daemon can
  // learn of it from both, and the count further down must still be one.
  Step(2, "PLANNER_RESPONSE", R"("content":"The build and the tests pass again.")");
  Update(R"({"status":"CASCADE_RUN_STATUS_IDLE","mainTrajectoryUpdate":{"stepsUpdate":{"indices":[2],"steps":[{"type":"CORTEX_STEP_TYPE_PLANNER_RESPONSE","status":"CORTEX_STEP_STATUS_DONE","plannerResponse":{"response":"The build and the tests pass again."}}]}}})");
  d.WaitForLog("antigravity 5f0c1e2d-3b4: said \"The build and the tests pass again.\"");
  // Waiting for the briefing before the next turn keeps the two turns apart in the log.
  d.WaitForLog("backlog: retained briefing u");
  EXPECT_THAT(ReadAll(home.State() + "/backlog.json"), HasSubstr("Antigravity fixed the build."));

  // Running, cancelling, idle: cut off.
  Step(3, "USER_INPUT", R"("content":"<USER_REQUEST>now deploy</USER_REQUEST>")");
  // The cancelling status between running and idle is what sets this turn apart from one that
  // simply ended without an answer.
  Update(R"({"status":"CASCADE_RUN_STATUS_RUNNING"})");
  Update(R"({"status":"CASCADE_RUN_STATUS_CANCELING"})");
  Update(R"({"status":"CASCADE_RUN_STATUS_IDLE"})");
  d.WaitForLog("antigravity 5f0c1e2d-3b4: turn cancelled (local API), not briefed");
  // The one briefing belongs to the answered turn; neither the turn found unfinished nor the
  // cancelled one adds another.
  EXPECT_EQ(Occurrences(ReadAll(home.Log()), "backlog: retained briefing u"), 1);

  // The token store: the token and the conversation's place, for the user alone.
  const std::string store = home.State() + "/antigravity-api.json";
  auto until = std::chrono::steady_clock::now() + kPatience;
  // The test has no log line to wait for here, so it polls the file. When time runs out the loop
  // just ends and the expectations below report what is missing.
  while (ReadAll(store).find("\"done_through\": 2") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(ReadAll(store), HasSubstr(R"("tokens": {)"));
  EXPECT_THAT(ReadAll(store), HasSubstr(R"("conversations": {)"));
  // Step 2 is the answered one; the cancelled request at step 3 does not move this mark.
  EXPECT_THAT(ReadAll(store), HasSubstr(R"("done_through": 2)"));
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The mask leaves only the permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(ReadAll(home.Log()), Not(HasSubstr("fake-token")));
  // Only the daemon stops here. agy keeps running with the same process id, which lets the stored
  // token be matched to it after the restart.
  EXPECT_EQ(d.Stop().code, 0);

  // After a restart the same agy's token comes from the store and what the
  // stream holds is a replay.
  d.Start({"FAKE_CLAUDE_DIR=" + model});
  d.WaitListening();
  d.WaitForLog("antigravity: agy pid " + pid + " appeared, token known");
  // The log still holds the first run's line, so the replay shows as a second occurrence, and
  // waiting for the text alone would not tell the two apart.
  const std::string replayed = "antigravity 5f0c1e2d-3b4: CASCADE_RUN_STATUS_IDLE (caught up)";
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       Occurrences(ReadAll(home.Log()), replayed) < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  // Exactly two: the replay is reported once, not once for each update the stream holds.
  EXPECT_EQ(Occurrences(ReadAll(home.Log()), replayed), 2);
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(AntigravityAPITest, OffInTheConfigCallsNothing) {
  StartWith(R"({"listen_addr": "", "pairing": "off", "antigravity": {"api": false}})");
  d.WaitForLog("antigravity API: off in the config");
  AgyServer agy(home.Home(), fake);
  // The command makes a token available, so the silence checked below comes from the setting and
  // not from a lack of tokens.
  std::ofstream(fake + "/run-command") << "";
  Register();
  d.WaitForLog("session 5f0c1e2d");
  std::this_thread::sleep_for(3s);  // several scans' worth
  EXPECT_EQ(Requests(), "");
  // With the API off, the daemon does not even report the process.
  EXPECT_THAT(ReadAll(home.Log()), Not(HasSubstr("antigravity: agy pid")));
  EXPECT_EQ(d.Stop().code, 0);
}

// An address in agy's environment is used only as this machine's loopback
// host and port. Three agy processes name addresses that would reach the
// language server of a fourth, which plays another host, and each runs a
// command, so its token is there to take: none of those tokens reaches the
// fourth, none of those processes gets a token, and each address is
// logged once. The fourth's own token is taken meanwhile.
TEST_F(AntigravityAPITest, AnAddressOffThisMachineGetsNothing) {
  // The config leaves out the antigravity section, and the API is expected to work all the same.
  StartWith(R"({"listen_addr": "", "pairing": "off"})");
  // A folder of its own keeps this process's port and request log apart from those of the others.
  const std::string elsewhereDir = home.State() + "/../elsewhere";
  std::filesystem::create_directories(elsewhereDir);
  std::ofstream(elsewhereDir + "/conversations") << kAPIChild << "\n";
  AgyServer elsewhere(home.Home(), elsewhereDir, {"FAKE_AGY_TOKEN=elsewhere-token"});
  // The rows below need the port, which the fake writes to this file itself. If it does not come
  // in time, the assertion after the loop ends the test.
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       ReadAll(elsewhereDir + "/port").empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string port = ReadAll(elsewhereDir + "/port");
  ASSERT_FALSE(port.empty());
  // In the first two rows a URL parser would take the text before the @ as user information and
  // connect to what follows it, the fourth process's port. The third is a plain host and port, but
  // the host is not loopback.
  struct Row {
    std::string addr;
    std::string why;
  } rows[] = {
      {"[::1]@127.0.0.1:" + port, "which is not an address and port; its API is not used"},
      {"127.0.0.1:1@127.0.0.1:" + port, "which is not an address and port; its API is not used"},
      {"192.0.2.1:" + port, "which is not this machine's loopback; its API is not used"},
  };
  std::vector<std::unique_ptr<AgyServer>> agys;
  std::vector<std::string> dirs;
  for (const auto& row : rows) {
    // The number is the count before this folder is added, so the folders are agy-0, agy-1 and
    // agy-2, in the order of the rows.
    dirs.push_back(home.State() + "/../agy-" + std::to_string(dirs.size()));
    std::filesystem::create_directories(dirs.back());
    std::ofstream(dirs.back() + "/conversations") << kAPIConversation << "\n";
    // Written before the process starts, so the command is already asked for when the fake comes
    // up.
    std::ofstream(dirs.back() + "/run-command") << "";
    agys.push_back(std::make_unique<AgyServer>(home.Home(), dirs.back(),
                                               std::vector<std::string>{"FAKE_AGY_TOKEN=leaked-token",
                                                                        "ANTIGRAVITY_LS_ADDR=" + row.addr}));
  }
  // Waits first for proof that the command ran and then for the refusal in the log, so no process
  // passes merely because it had no token to take.
  for (std::size_t i = 0; i < agys.size(); ++i) {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !std::filesystem::exists(dirs[i] + "/ran") && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(dirs[i] + "/ran")) << rows[i].addr;
    d.WaitForLog("antigravity: agy pid " + std::to_string(agys[i]->Pid()) + " names \"" + rows[i].addr +
                 "\" for its language server, " + rows[i].why);
  }
  // Their commands run; the next token taken is the fourth's.
  std::ofstream(elsewhereDir + "/run-command") << "";
  d.WaitForLog("antigravity: agy pid " + std::to_string(elsewhere.Pid()) +
               " now has a token; its sessions are fully reachable");
  // The title comes from the conversation list, so the fourth process's own token has been used by
  // now and its request log is not empty.
  d.WaitForLog("antigravity 0a1b2c3d-4e5: \"Conversation 0a1b2c3d\"");
  std::this_thread::sleep_for(1500ms);  // more harvests and calls

  EXPECT_THAT(Requests(), Not(HasSubstr("token")));
  // The fourth process's request log is where a misdirected token would turn up. Finding its own
  // token there shows that the log does record tokens, which gives the check for the leaked one
  // its meaning.
  const std::string reached = ReadAll(elsewhereDir + "/requests.jsonl");
  EXPECT_THAT(reached, HasSubstr("elsewhere-token"));
  EXPECT_THAT(reached, Not(HasSubstr("leaked-token")));
  const std::string log = ReadAll(home.Log());
  for (std::size_t i = 0; i < agys.size(); ++i) {
    const std::string pid = std::to_string(agys[i]->Pid());
    EXPECT_THAT(log, Not(HasSubstr("agy pid " + pid + " now has a token"))) << rows[i].addr;
    EXPECT_EQ(Occurrences(log, "agy pid " + pid + " names"), 1) << rows[i].addr;
  }
  EXPECT_EQ(d.Stop().code, 0);
}

// The Stop hook's road: a cancelled turn is cut off once and its mark is in
// a new subscriber's history; other reasons fail the turn; a subagent's
// conversation registered before is no session at start.
TEST_F(AntigravityAPITest, StopHookSettlesTurns) {
  // This record in the parent's subagents folder names the child conversation, which is how the
  // child can be told from a session.
  const std::string record = brain + "/" + kAPIConversation + "/.system_generated/subagents/" + kAPIChild + ".json";
  AppendTo(record, R"({"conversationId":")" + std::string(kAPIChild) + R"(","spawnStepIndex":1,"subagentDescriptor":{"typeName":"code_reader"}})");
  const std::string child = brain + "/" + kAPIChild + "/.system_generated/logs/transcript_full.jsonl";
  AppendTo(child, R"({"step_index":0,"type":"USER_INPUT","created_at":")" + Stamp() + R"(","content":"read y"})" "\n");
  // Written before the daemon starts, so the child is a session it remembers from an earlier run
  // and has to drop.
  std::ofstream(home.State() + "/state.json")
      << R"({"version":1,"sessions":[{"session_id":")" << kAPIChild << R"(","cwd":")" << project
      << R"(","project":"web","transcript_path":")" << child << R"(","harness":"antigravity","claude_pid":4242,"last_seen":")"
      << Stamp() << R"("}]})";
  // Port 0 lets the system choose a free port, and the address returned is dialled below. With the
  // API off, only the Stop hook can settle turns here.
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "antigravity": {"api": false}})");
  d.WaitForLog("session 0a1b2c3d is an Antigravity subagent's conversation, not a session; no longer listed");
  Register();

  // Left open inside the transcript path's string; each use adds the closing quote, a reason and
  // the brace.
  const std::string stop = std::string(R"({"conversationId":")") + kAPIConversation + R"(","transcriptPath":")" + transcript;
  Hook(stop + R"(","terminationReason":"USER_CANCELED"})");
  d.WaitForLog("antigravity 5f0c1e2d-3b4: turn cancelled (stop hook), not briefed");
  // The same stop again, with no new request in between, must not settle the turn a second time;
  // the count of one below checks it.
  Hook(stop + R"(","terminationReason":"USER_CANCELED"})");
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Read(Ctx()));  // hello
  ASSERT_TRUE((*ws)->Write(Ctx(), std::string(R"({"type":"feed_subscribe","session_id":")") + kAPIConversation + "\"}",
                           net::MessageKind::kText, 5s));
  std::string history;
  // Other messages may arrive before the history and are passed over. A failed read ends the loop
  // with an empty history, which fails the expectation after it.
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    auto m = (*ws)->Read(Ctx());
    if (!m) break;
    if (m->data.find("feed_history") != std::string::npos) {
      history = m->data;
      break;
    }
  }
  // This mark is how a subscriber who joins after the cancellation learns of it.
  EXPECT_THAT(history, HasSubstr("[Request interrupted by user]"));
  EXPECT_EQ(Occurrences(ReadAll(home.Log()), "turn cancelled (stop hook)"), 1);

  // A new request opens a new turn, so the next stop has something to settle.
  Step(1, "USER_INPUT", R"("content":"<USER_REQUEST>again</USER_REQUEST>")");
  // A made-up reason shows how one without special wording is reported: as it came, and then in
  // lower case with a space for the underscore, "abc def".
  Hook(stop + R"(","terminationReason":"ABC_DEF"})");
  d.WaitForLog("antigravity 5f0c1e2d-3b4: stop hook for a turn that ended without an answer: ABC_DEF, The turn "
               "ended without an answer (abc def).");
  (*ws)->CloseNow();
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
