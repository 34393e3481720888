// The real `codex app-server` (Codex 0.155.1) with real daemons: the first
// daemon starts the shared server and leaves it running, a second reuses
// it, follows a thread that a test client started before it came, catches
// up on that thread's first turn, logs live turns, and sees an approval
// Codex asks for resolved. Codex talks only to a stub of the Responses API
// on the loopback of a network namespace of its own (see
// ../claude/main.cpp); the tests skip, saying why, where that or Codex is
// missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/process.h"
#include "codex/appserver/appserver.h"
#include "codex/appserver/internal.h"
#include "e2e/e2e.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using appserver::Event;

constexpr auto kTurnPatience = std::chrono::seconds(90);

std::string skipReason() {
  if (const char* why = std::getenv("PELLORA_NETNS_SKIP"); why != nullptr && *why != '\0') return why;
  if (!base::LookPath("codex")) return "codex is not installed (scripts/install-deps.sh installs @openai/codex 0.155.1)";
  if (!base::LookPath("python3")) return "python3 is not installed, so the Responses API stub cannot run";
  return "";
}

// Events a test client saw, and waits for them.
class events {
 public:
  appserver::Observer observer() {
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      seen.push_back(e);
      cv.notify_all();
    };
  }
  std::optional<Event> wait(const std::function<bool(const Event&)>& pred,
                            std::chrono::seconds patience = std::chrono::seconds(kPatience)) {
    std::unique_lock lock(mu);
    std::optional<Event> found;
    cv.wait_for(lock, patience, [&] {
      for (const auto& e : seen) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> seen;
};

class CodexAppServer : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
    codex = *base::LookPath("codex");
    root = std::filesystem::path(home.State()).parent_path().string();
    codexHome = root + "/codex";
    project = root + "/project";
    std::filesystem::create_directories(codexHome);
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(home.Home());
    std::filesystem::permissions(codexHome, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    std::string portFile = root + "/stub.port";
    base::StartOptions stubOptions;
    stubOptions.args = {"python3", std::string(PELLORA_TESTDATA) + "/record/responses_stub.py", portFile};
    auto started = base::Start(stubOptions);
    ASSERT_TRUE(started) << started.error().Message();
    stub.emplace(std::move(*started));
    for (int i = 0; i < 200 && ReadAll(portFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string port = ReadAll(portFile);
    ASSERT_FALSE(port.empty()) << "the Responses API stub did not start";
    std::ofstream(codexHome + "/config.toml") << "model = \"gpt-5.5\"\n"
                                                 "model_provider = \"stub\"\n"
                                                 "approval_policy = \"on-request\"\n"
                                                 "sandbox_mode = \"read-only\"\n\n"
                                                 "[model_providers.stub]\n"
                                                 "name = \"stub\"\n"
                                                 "base_url = \"http://127.0.0.1:"
                                              << port
                                              << "/v1\"\n"
                                                 "wire_api = \"responses\"\n"
                                                 "env_key = \"STUB_API_KEY\"\n";
    home.WriteConfig(R"({"listen_addr":"127.0.0.1:0","codex":{"app_server":true,"path":")" + codex + R"(","home":")" + codexHome + R"("}})");
    socket = appserver::SocketPathOf(codexHome);
  }

  void TearDown() override {
    if (sessionRaw) sessionRaw->close();
    if (sessionAgent) sessionAgent->Kill();
    // The daemons leave the server running; it ends with its process group.
    if (serverPid > 0) {
      ::kill(-serverPid, SIGTERM);
      for (int i = 0; i < 100 && ::kill(serverPid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(-serverPid, SIGKILL);
    }
    if (stub) stub->Kill();
  }

  std::vector<std::string> env() { return {"STUB_API_KEY=stub", "CODEX_HOME=" + codexHome}; }

  // A raw connection of the test's own, to start threads and turns.
  std::shared_ptr<appserver::conn> rawClient() {
    auto c = appserver::conn::dial(base::Context::Background().WithTimeout(kPatience), socket, true);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) return nullptr;
    std::shared_ptr<appserver::conn> conn = *c;
    // PELLORA_RECORD_APPSERVER_FRAMES names a file that receives every
    // notification and request this client gets (bench/appserver_dispatch
    // reads such a recording).
    const char* record = std::getenv("PELLORA_RECORD_APPSERVER_FRAMES");
    readers.emplace_back([conn, record = std::string(record ? record : "")] {
      for (;;) {
        auto in = conn->read(base::Context::Background());
        if (in.err && in.raw.empty()) return;
        if (!record.empty() && in.msg.doc) std::ofstream(record, std::ios::app) << *json::Marshal(*in.msg.doc) << "\n";
      }
    });
    json::Value params = {{"clientInfo", {{"name", "e2e"}, {"title", "e2e"}, {"version", "1"}}},
                          {"capabilities", {{"experimentalApi", false}}}};
    EXPECT_TRUE(conn->call(base::Context::Background().WithTimeout(kPatience), "initialize", params, nullptr));
    EXPECT_TRUE(conn->sendText(base::Context::Background(), R"({"method":"initialized"})"));
    return conn;
  }
  std::string call(const std::shared_ptr<appserver::conn>& c, const std::string& method, const json::Value& params,
                   const char* member1, const char* member2 = nullptr) {
    json::Value reply;
    auto st = c->call(base::Context::Background().WithTimeout(kPatience), method, params, &reply);
    EXPECT_TRUE(st) << method << ": " << (st ? "" : st.error().Message());
    const json::Value* v = appserver::member(reply, member1);
    if (v != nullptr && member2 != nullptr) v = appserver::member(*v, member2);
    return appserver::strOf(v);
  }
  json::Value textInput(const std::string& text) {
    return json::Value::array({{{"type", "text"}, {"text", text}, {"text_elements", json::Value::array()}}});
  }
  int count(const std::string& log, const std::string& part) {
    int n = 0;
    for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }
  bool waitCount(const TempHome& h, const std::string& part, int n, std::chrono::seconds patience) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (count(ReadAll(h.Log()), part) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the log never showed " << n << " of: " << part << "\nlog:\n" << ReadAll(h.Log());
    return false;
  }

  // A daemon following the shared server with a live Codex session on it:
  // a live process standing for the session's agent, so the session is
  // shown to the apps (the session-start hook names it); a thread of the
  // test's raw client, whose first turn gives the session its rollout;
  // and the hook that makes it live. (The daemon may begin following the
  // thread in the middle of that turn, so its answer is waited for, not
  // its end.)
  void liveSession(std::optional<Daemon>& d) {
    home.WriteConfig(R"({"listen_addr":"127.0.0.1:0","pairing":"off","codex":{"app_server":true,"path":")" + codex +
                     R"(","home":")" + codexHome + R"("}})");
    std::string agent = root + "/claude";
    std::filesystem::create_symlink("/bin/sleep", agent);
    base::StartOptions agentOptions;
    agentOptions.args = {agent, "900"};
    auto started = base::Start(agentOptions);
    ASSERT_TRUE(started) << started.error().Message();
    sessionAgent.emplace(std::move(*started));
    d.emplace(home);
    d->Start(env());
    std::string pid = d->LogMatch("codex app-server: started pid ([0-9]+), listening at " + socket);
    ASSERT_FALSE(pid.empty());
    serverPid = std::stoi(pid);
    ASSERT_TRUE(d->WaitForLog("codex app-server: connected to Codex 0.155.1 at " + socket));
    sessionRaw = rawClient();
    ASSERT_TRUE(sessionRaw);
    sessionThread = call(sessionRaw, "thread/start", {{"cwd", project}}, "thread", "id");
    ASSERT_FALSE(sessionThread.empty());
    sessionLine = sessionThread.substr(sessionThread.size() - 12);
    const std::string who = sessionThread.substr(0, 8);
    call(sessionRaw, "turn/start", {{"threadId", sessionThread}, {"input", textInput("Say hello.")}}, "turn", "id");
    ASSERT_TRUE(waitCount(home, "codex " + sessionLine + ": said \"Hello from the stub.\"", 1, kTurnPatience));
    for (int i = 0; i < 100 && turnsOver() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The session is on record once its answer is taken in, which comes
    // after the turn's end on a busy machine; the start below is "again".
    ASSERT_TRUE(d->WaitForLog("answer from "));
    json::Value start = {{"claude_pid", sessionAgent->Pid()}, {"session_id", sessionThread}, {"cwd", project},
                         {"harness", "codex"}, {"source", "startup"}};
    Post(*d, "/hook/session-start", *json::Marshal(start));
    ASSERT_TRUE(d->WaitForLog("session " + who + " started again (codex project, source startup) in process"));
  }
  // The app address a daemon logged after `marker` in the log, waited for.
  std::string addressAfter(const std::string& marker) {
    for (int i = 0; i < 400; ++i) {
      std::string log = ReadAll(home.Log());
      std::string after = log.substr(std::min(log.size(), log.find(marker)));
      std::smatch m;
      if (std::regex_search(after, m, std::regex(R"(clients may connect at ws://([0-9.:]+)/ws)"))) return m[1].str();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no app address logged after " << marker;
    return "";
  }
  // The live session's turns over, completed or interrupted (a denied
  // command whose prompt offers no "decline" is cancelled, which ends the
  // turn); each wait is for one more than were over when its turn started.
  int turnsOver() {
    std::string log = ReadAll(home.Log());
    return count(log, "codex " + sessionLine + ": turn completed\n") +
           count(log, "codex " + sessionLine + ": turn interrupted\n");
  }
  bool turnOver(int before) {
    auto until = std::chrono::steady_clock::now() + kTurnPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (turnsOver() > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the turn never ended\nlog:\n" << ReadAll(home.Log());
    return false;
  }

  TempHome home;
  std::string codex, root, codexHome, project, socket;
  std::optional<base::Child> stub;
  int serverPid = 0;
  std::vector<std::jthread> readers;
  std::optional<base::Child> sessionAgent;
  std::shared_ptr<appserver::conn> sessionRaw;
  std::string sessionThread, sessionLine;
};

TEST_F(CodexAppServer, SharedServerThreadsTurnsAndApprovals) {
  // The first daemon starts the server and leaves it running.
  {
    Daemon first(home);
    first.Start(env());
    std::string pid = first.LogMatch("codex app-server: started pid ([0-9]+), listening at " + socket);
    ASSERT_FALSE(pid.empty());
    serverPid = std::stoi(pid);
    ASSERT_TRUE(first.WaitForLog("codex app-server: connected to Codex 0.155.1 at " + socket));
    EXPECT_EQ(ReadAll(home.Log()).find("is not 0.155.1"), std::string::npos);
    first.Stop();
  }
  ASSERT_EQ(::kill(serverPid, 0), 0) << "the server did not outlive the daemon";
  std::string serverLog = ReadAll(home.State() + "/codex-app-server.log");
  EXPECT_THAT(serverLog, testing::HasSubstr(" pellora starting: " + codex +
                                            " app-server --listen unix:// --managed-daemon\n"));

  // A thread without a turn, started before the second daemon comes.
  auto raw = rawClient();
  ASSERT_TRUE(raw);
  std::string thread = call(raw, "thread/start", {{"cwd", project}}, "thread", "id");
  ASSERT_FALSE(thread.empty());
  const std::string shortThread = thread.substr(thread.size() - 12);
  const std::string lineThread = thread.substr(thread.size() - 12);

  std::ofstream(home.Log(), std::ios::app) << "--- second daemon\n";
  Daemon second(home);
  second.Start(env());
  ASSERT_TRUE(second.WaitForLog("codex app-server: reusing the server already listening at " + socket));
  ASSERT_TRUE(second.WaitForLog("codex app-server: thread " + shortThread +
                                " has not had a turn yet, so it is followed once it does"));

  // A test client of our own, to see the requests and answer them.
  events seen;
  appserver::ClientOptions options;
  options.SocketPath = socket;
  options.Observer_ = seen.observer();
  options.ClientName = "pellora-e2e";
  auto client = std::make_unique<appserver::Client>(options);
  base::Context clientCtx = base::Context::Background().WithCancel();
  std::jthread running([&] { (void)client->Run(clientCtx); });
  // Ends the client and the raw connection however the test leaves, so a
  // failed assertion does not leave their threads waiting forever.
  struct closer {
    base::Context& ctx;
    std::shared_ptr<appserver::conn> raw;
    ~closer() {
      ctx.Cancel();
      raw->close();
    }
  } closeAtEnd{clientCtx, raw};
  ASSERT_TRUE(seen.wait([](const Event& e) { return e.Kind_ == appserver::kConnected; }));

  // Its first turn: caught up, and on the turn road once. On a loaded
  // machine the thread is followed while the turn still runs, and its end
  // comes live rather than caught up; the later counts of live ends allow
  // for that one.
  std::string turn1 = call(raw, "turn/start", {{"threadId", thread}, {"input", textInput("Say hello.")}}, "turn", "id");
  ASSERT_FALSE(turn1.empty());
  ASSERT_TRUE(waitCount(home, "codex " + lineThread + ": turn completed", 1, kTurnPatience));
  ASSERT_TRUE(waitCount(home, "answer from project (project)", 1, kTurnPatience));
  const int liveEnds = count(ReadAll(home.Log()), "codex " + lineThread + ": turn completed\n");

  // A live turn.
  std::string turn2 = call(raw, "turn/start", {{"threadId", thread}, {"input", textInput("Say hello again.")}}, "turn", "id");
  ASSERT_FALSE(turn2.empty());
  EXPECT_TRUE(waitCount(home, "codex " + lineThread + ": turn started\n", 1, kTurnPatience));
  EXPECT_TRUE(waitCount(home, "codex " + lineThread + ": turn completed\n", 1 + liveEnds, kTurnPatience));

  // A long answer, streamed.
  call(raw, "turn/start", {{"threadId", thread}, {"input", textInput("Tell a long story.")}}, "turn", "id");
  EXPECT_TRUE(waitCount(home, "codex " + lineThread + ": said \"Word0 Word1", 1, kTurnPatience));
  // A turn started while another runs is steered into it, so the next one
  // waits for this one to end.
  ASSERT_TRUE(waitCount(home, "codex " + lineThread + ": turn completed\n", 2 + liveEnds, kTurnPatience));

  // An escalated command: Codex asks every client; a decline settles it.
  std::string turn3 = call(raw, "turn/start", {{"threadId", thread}, {"input", textInput("Please escalate.")}}, "turn", "id");
  auto asked = seen.wait([](const Event& e) { return e.Kind_ == appserver::kServerRequest; }, kTurnPatience);
  ASSERT_TRUE(asked) << ReadAll(home.Log());
  EXPECT_EQ(asked->Request->Method, "item/commandExecution/requestApproval");
  EXPECT_EQ(asked->Request->Key, thread + "#0#call_1#");
  EXPECT_TRUE(second.WaitForLog("codex " + lineThread + ": waiting on item/commandExecution/requestApproval"));
  ASSERT_TRUE(client->Respond(base::Context::Background(), thread, asked->Request->Key, {{"decision", "decline"}}));
  EXPECT_TRUE(second.WaitForLog("codex " + lineThread + ": item/commandExecution/requestApproval resolved"));
  EXPECT_TRUE(waitCount(home, "codex " + lineThread + ": turn completed\n", 3 + liveEnds, kTurnPatience));

  // An interrupt of a turn that is over.
  auto idle = client->InterruptTurn(base::Context::Background(), thread, turn3);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(appserver::IsErrNoActiveTurn(idle.error())) << idle.error().Message();
  EXPECT_EQ(idle.error().Message(), "no active turn to interrupt: no active turn to interrupt");

  std::string log = ReadAll(home.Log());
  std::string afterSecond = log.substr(log.find("--- second daemon"));
  EXPECT_EQ(count(afterSecond, "reusing the server already listening"), 1);
  EXPECT_EQ(count(afterSecond, "has not had a turn yet"), 1);
  EXPECT_EQ(count(afterSecond, "is not 0.155.1"), 0);
  // What the server's own traffic draws as unfamiliar, for the record.
  std::istringstream lines(afterSecond);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("does not know") != std::string::npos || line.find("cannot read") != std::string::npos) {
      std::cout << "unfamiliar: " << line << "\n";
    }
    if (std::getenv("PELLORA_SHOW_CODEX_LOG") != nullptr && line.find("codex") != std::string::npos) {
      std::cout << line << "\n";
    }
  }
  second.Stop();
}

// The Codex driver with the real server: an escalated command waits on the
// phone and is denied from it, replies start and steer turns and are
// confirmed from Codex's stream, an interrupt stops a slow turn, and a
// reply left by a stopped daemon is confirmed from the rollout after the
// restart.
TEST_F(CodexAppServer, DriverAnswersRepliesAndInterrupts) {
  std::optional<Daemon> d;
  ASSERT_NO_FATAL_FAILURE(liveSession(d));
  const std::string addr = d->AppAddress();
  const std::shared_ptr<appserver::conn> raw = sessionRaw;
  const std::string thread = sessionThread, line = sessionLine, who = thread.substr(0, 8);
  auto startTurn = [&](const std::string& text) {
    int before = turnsOver();
    call(raw, "turn/start", {{"threadId", thread}, {"input", textInput(text)}}, "turn", "id");
    return before;
  };

  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Read(Ctx()));  // hello
  auto frameWith = [&](const std::vector<std::string>& parts) {
    auto until = std::chrono::steady_clock::now() + kTurnPatience;
    while (std::chrono::steady_clock::now() < until) {
      auto m = (*ws)->Read(base::Context::Background().WithTimeout(kTurnPatience));
      if (!m) break;
      bool all = true;
      for (const auto& p : parts) all = all && m->data.find(p) != std::string::npos;
      if (all) return m->data;
    }
    ADD_FAILURE() << "the app never got a frame with " << parts[0];
    return std::string();
  };
  auto sendApp = [&](const json::Value& v) {
    ASSERT_TRUE((*ws)->Write(Ctx(), *json::Marshal(v), net::MessageKind::kText, std::chrono::seconds(10)));
  };

  // An escalated command: the phone sees it and denies it.
  int before = startTurn("Please escalate.");
  const std::string requestID = "cx:" + thread + "#0#call_1#";
  std::string shown = frameWith({R"("type":"session")", R"("request_id":")" + requestID + "\""});
  std::cout << "the escalated command's prompt: " << shown << "\n";
  EXPECT_THAT(shown, testing::HasSubstr(R"("kind":"permission","tool":"Bash")"));
  EXPECT_THAT(shown, testing::HasSubstr(R"("summary":"touch escalated.txt")"));
  EXPECT_TRUE(d->WaitForLog("waiting: session " + who + " is waiting on a permission for Bash, from Codex's "
                            "item/commandExecution/requestApproval, answerable from the app"));
  json::Value verdict = {{"type", "permission_verdict"}, {"session_id", thread}, {"request_id", requestID},
                         {"behavior", "deny"}};
  sendApp(verdict);
  EXPECT_THAT(frameWith({R"("type":"permission_status")"}), testing::HasSubstr(R"("ok":true)"));
  EXPECT_TRUE(d->WaitForLog("permission: verdict deny on item/commandExecution/requestApproval for Codex session " +
                            who + " sent to the app-server"));
  EXPECT_TRUE(d->WaitForLog("waiting: session " + who +
                            " no longer waiting on a permission for Bash: Codex has nothing open"));
  sendApp(verdict);
  EXPECT_THAT(frameWith({R"("type":"permission_status")"}),
              testing::HasSubstr(R"("error":"That prompt has already been answered")"));
  ASSERT_TRUE(turnOver(before));
  EXPECT_FALSE(std::filesystem::exists(project + "/escalated.txt"));

  // A reply starts a turn and is confirmed by the reply road alone.
  before = turnsOver();
  sendApp({{"type", "reply"}, {"reply_id", "app-1"}, {"session_id", thread}, {"text", "Say hello."}});
  EXPECT_THAT(frameWith({R"("reply_id":"app-1")", R"("state":"delivered")"}), testing::HasSubstr("delivered to"));
  std::string replyID = d->LogMatch("codex reply ([^ ]+) to " + who +
                                    ": Codex started a turn with it \\(turn [^ ]{8}\\), 10 bytes, 0 pictures");
  EXPECT_FALSE(replyID.empty());
  ASSERT_TRUE(turnOver(before));

  // An idle session cannot be stopped; a slow turn is stopped on the server.
  auto idle = Post(*d, "/interrupt", R"({"session":")" + thread + R"("})");
  EXPECT_THAT(idle.body, testing::HasSubstr("that session isn't working right now"));
  int started = count(ReadAll(home.Log()), "codex " + line + ": turn started\n");
  before = startTurn("Be slow.");
  ASSERT_TRUE(waitCount(home, "codex " + line + ": turn started\n", started + 1, kTurnPatience));
  auto stopped = Post(*d, "/interrupt", R"({"session":")" + thread + R"("})");
  EXPECT_THAT(stopped.body, testing::HasSubstr(R"("ok":true)"));
  EXPECT_THAT(stopped.body, testing::HasSubstr(R"("stopped":true)"));
  EXPECT_TRUE(turnOver(before));
  EXPECT_FALSE(d->LogMatch("interrupt: ([^ ]+) stopped on the codex app-server \\(turn [^ ]{8}\\), commands ended: "
                           "false")
                   .empty());

  // During a slow turn a reply is steered into it, and told later.
  started = count(ReadAll(home.Log()), "codex " + line + ": turn started\n");
  before = startTurn("Be slow again.");
  ASSERT_TRUE(waitCount(home, "codex " + line + ": turn started\n", started + 1, kTurnPatience));
  sendApp({{"type", "reply"}, {"reply_id", "app-2"}, {"session_id", thread}, {"text", "And then?"}});
  std::string queued = frameWith({R"("reply_id":"app-2")", R"("state":"queued")"});
  EXPECT_THAT(queued, testing::HasSubstr("'s running turn. Codex reads it when the current step finishes"));
  EXPECT_THAT(frameWith({R"("reply_id":"app-2")", R"("state":"delivered")"}), testing::HasSubstr("delivered to"));
  ASSERT_TRUE(turnOver(before));

  // A reply steered into a slow turn, whose daemon stops before Codex
  // shows it, is confirmed from the rollout after the restart.
  started = count(ReadAll(home.Log()), "codex " + line + ": turn started\n");
  startTurn("Be slow once more.");
  ASSERT_TRUE(waitCount(home, "codex " + line + ": turn started\n", started + 1, kTurnPatience));
  sendApp({{"type", "reply"}, {"reply_id", "app-3"}, {"session_id", thread}, {"text", "Anything else?"}});
  frameWith({R"("reply_id":"app-3")", R"("state":"queued")"});
  std::string log = ReadAll(home.Log());
  std::regex steered("codex reply ([^ ]+) to " + who + ": Codex added it to the running turn");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(log.begin(), log.end(), steered), end; it != end; ++it) ids.push_back((*it)[1]);
  ASSERT_EQ(ids.size(), 2u) << log;
  const std::string third = ids[1];
  (*ws)->CloseNow();
  d->Stop();
  d.reset();
  EXPECT_THAT(ReadAll(home.State() + "/codex-replies.json"), testing::HasSubstr(third));
  // The rollout holds the reply's client id once Codex has read it.
  bool inRollout = false;
  for (int i = 0; i < 1800 && !inRollout; ++i) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(codexHome + "/sessions")) {
      if (entry.path().string().find(thread) != std::string::npos &&
          ReadAll(entry.path().string()).find("\"pellora:" + third + "\"") != std::string::npos) {
        inRollout = true;
      }
    }
    if (!inRollout) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(inRollout) << "the rollout never held pellora:" << third;
  std::ofstream(home.Log(), std::ios::app) << "--- restarted\n";
  d.emplace(home);
  d->Start(env());
  EXPECT_TRUE(d->WaitForLog("codex reply " + third + " arrived in "));
  log = ReadAll(home.Log());
  // Found by the restart's look at the rollout, or by the tailer's first
  // reading of it, whichever comes first.
  EXPECT_THAT(log.substr(log.find("--- restarted")),
              testing::ContainsRegex("codex reply " + third + " arrived in [^\\n]* \\(" + who +
                                     "\\), seen in the rollout(, after the restart)?, "));
  const std::string restartedAt = addressAfter("--- restarted");
  ASSERT_FALSE(restartedAt.empty());
  auto again = net::DialWebSocket(Ctx(), "ws://" + restartedAt + "/ws?presence=attending");
  ASSERT_TRUE(again) << again.error().Message();
  bool told = false;
  for (int i = 0; i < 10 && !told; ++i) {
    auto m = (*again)->Read(Ctx());
    if (!m) break;
    told = m->data.find(R"("reply_id":"app-3","state":"delivered")") != std::string::npos;
  }
  EXPECT_TRUE(told) << "the app was not told the reply was delivered";
  d->Stop();
}

// Slash commands from the app on the shared server: "/rename" and
// "/review" are thread commands, "/compact" waits while a turn runs, a
// skill Codex lists for a fresh home starts a skill turn, and the command
// list holds the server's skills (the harness's own list without it).
TEST_F(CodexAppServer, SlashCommandsAndSkillsOnTheSharedServer) {
  std::optional<Daemon> d;
  ASSERT_NO_FATAL_FAILURE(liveSession(d));
  const std::shared_ptr<appserver::conn> raw = sessionRaw;
  const std::string thread = sessionThread, line = sessionLine, who = thread.substr(0, 8);

  std::unique_ptr<net::WebSocket> ws;
  auto connect = [&](const std::string& addr) {
    auto dialed = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
    ASSERT_TRUE(dialed) << dialed.error().Message();
    ws = std::move(*dialed);
    ASSERT_TRUE(ws->Read(Ctx()));  // hello
  };
  connect(d->AppAddress());
  if (!ws) return;
  auto frameWith = [&](const std::vector<std::string>& parts) {
    auto until = std::chrono::steady_clock::now() + kTurnPatience;
    while (std::chrono::steady_clock::now() < until) {
      auto m = ws->Read(base::Context::Background().WithTimeout(kTurnPatience));
      if (!m) break;
      bool all = true;
      for (const auto& p : parts) all = all && m->data.find(p) != std::string::npos;
      if (all) return m->data;
    }
    ADD_FAILURE() << "the app never got a frame with " << parts.back();
    return std::string();
  };
  auto sendApp = [&](const json::Value& v) {
    ASSERT_TRUE(ws->Write(Ctx(), *json::Marshal(v), net::MessageKind::kText, std::chrono::seconds(10)));
  };
  auto slash = [&](const std::string& text, const std::string& id) {
    sendApp({{"type", "slash_command"}, {"session_id", thread}, {"text", text}, {"request_id", id}});
    return frameWith({R"("type":"slash_command_status")", R"("request_id":")" + id + "\""});
  };
  // The listed commands, by name.
  auto listed = [&] {
    sendApp({{"type", "commands_request"}, {"session_id", thread}});
    auto doc = nlohmann::json::parse(frameWith({R"("type":"commands")"}), nullptr, false);
    std::map<std::string, nlohmann::json> byName;
    if (doc.is_object() && doc["commands"].is_array()) {
      for (const auto& c : doc["commands"]) byName[c.value("name", "")] = c;
    }
    return byName;
  };

  EXPECT_THAT(slash("/rename", "s1"),
              testing::HasSubstr(R"("error":"/rename needs the new name after it, such as /rename tidy up the parser")"));
  EXPECT_THAT(slash("/rename tidy", "s2"), testing::HasSubstr(R"("ok":true,"command":"/rename tidy")"));
  EXPECT_TRUE(d->WaitForLog("codex " + line + ": named \"tidy\""));

  auto commands = listed();
  ASSERT_TRUE(commands.contains("/imagegen"));
  EXPECT_EQ(commands["/imagegen"].value("skill", false), true);
  ASSERT_TRUE(commands.contains("/review"));
  EXPECT_FALSE(commands["/review"].contains("interactive")) << commands["/review"].dump();

  // "/compact" waits while a turn runs; the turn is then stopped.
  int started = count(ReadAll(home.Log()), "codex " + line + ": turn started\n");
  int before = turnsOver();
  call(raw, "turn/start", {{"threadId", thread}, {"input", textInput("Be slow.")}}, "turn", "id");
  ASSERT_TRUE(waitCount(home, "codex " + line + ": turn started\n", started + 1, kTurnPatience));
  EXPECT_THAT(slash("/compact", "s3"),
              testing::HasSubstr(R"("error":"Codex is working, and /compact has to wait until it's done")"));
  EXPECT_THAT(Post(*d, "/interrupt", R"({"session":")" + thread + R"("})").body, testing::HasSubstr(R"("ok":true)"));
  ASSERT_TRUE(turnOver(before));

  before = turnsOver();
  EXPECT_THAT(slash("$imagegen make a logo", "s4"),
              testing::HasSubstr(R"("ok":true,"command":"/imagegen make a logo")"));
  EXPECT_FALSE(d->LogMatch("slash command: skill imagegen is turn ([^ ]+) of thread " + who).empty());
  ASSERT_TRUE(turnOver(before));

  EXPECT_THAT(slash("/review", "s5"), testing::HasSubstr(R"("ok":true,"command":"/review")"));
  EXPECT_FALSE(d->LogMatch("slash command: /review for [^\\n]* through the app-server after [^:]*: review turn "
                           "([^ ]+), of the uncommitted changes\n")
                   .empty());

  // Without the app-server: the harness's own list.
  ws->CloseNow();
  ws.reset();
  d->Stop();
  d.reset();
  home.WriteConfig(R"({"listen_addr":"127.0.0.1:0","pairing":"off","codex":{"app_server":false}})");
  std::ofstream(home.Log(), std::ios::app) << "--- without the app-server\n";
  d.emplace(home);
  d->Start(env());
  const std::string addr = addressAfter("--- without the app-server");
  ASSERT_FALSE(addr.empty());
  connect(addr);
  if (!ws) return;
  commands = listed();
  ASSERT_TRUE(commands.contains("/review"));
  EXPECT_EQ(commands["/review"].value("interactive", false), true);
  d->Stop();
}

// The real `codex queue` reads a reply that starts with "-" as the
// message when it is passed as "--message=<text>", as the driver passes it.
TEST_F(CodexAppServer, QueueTakesAMessageThatLooksLikeAnOption) {
  base::RunOptions run;
  run.args = {codex, "queue", "--thread=019b2f4e-0000-7000-8000-000000000000", "--message=-1, try the other way"};
  run.env = std::vector<std::string>{"CODEX_HOME=" + codexHome, "PATH=" + std::string(std::getenv("PATH"))};
  run.timeout = std::chrono::seconds(60);
  auto ran = base::Run(run);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_THAT(ran->stderr_text, testing::Not(testing::HasSubstr("unexpected argument")));
  EXPECT_THAT(ran->stderr_text, testing::Not(testing::HasSubstr("a value is required")));
  EXPECT_THAT(ran->stderr_text, testing::HasSubstr("no rollout found for thread id 019b2f4e"));
}

// Every method the server's own schema names is in the embedded schema.
TEST_F(CodexAppServer, EmbeddedSchemaCoversTheServersOwn) {
  std::string out = root + "/schema";
  base::RunOptions run;
  run.args = {codex, "app-server", "generate-json-schema", "--experimental", "--out", out};
  run.timeout = std::chrono::seconds(60);
  auto ran = base::Run(run);
  ASSERT_TRUE(ran && ran->exit.Success()) << (ran ? ran->stderr_text : ran.error().Message());
  auto methods = [&](const std::string& file) {
    std::vector<std::string> names;
    auto doc = json::Parse(ReadAll(out + "/" + file));
    EXPECT_TRUE(doc) << file;
    if (!doc) return names;
    for (const auto& one : (*doc)["oneOf"]) names.push_back(one["properties"]["method"]["enum"][0].get<std::string>());
    return names;
  };
  appserver::Schema::Used used;
  used.ClientRequests = methods("ClientRequest.json");
  used.Notifications = methods("ServerNotification.json");
  used.ServerRequests = methods("ServerRequest.json");
  // The record types: every file's own title and its definitions.
  std::set<std::string> types;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
    if (entry.path().extension() != ".json") continue;
    auto doc = json::Parse(ReadAll(entry.path().string()));
    if (!doc || !doc->is_object()) continue;
    types.insert(entry.path().stem().string());
    if (doc->contains("definitions")) {
      for (const auto& [name, def] : (*doc)["definitions"].items()) types.insert(name);
    }
  }
  appserver::Schema schema = appserver::EmbeddedSchema();
  for (const auto& [type, members] : schema.Types) used.Types.push_back(type);
  EXPECT_THAT(schema.Missing(used), testing::IsEmpty());
  for (const auto& [type, members] : schema.Types) EXPECT_EQ(types.count(type), 1u) << type;
}

}  // namespace
}  // namespace pellora::e2e
