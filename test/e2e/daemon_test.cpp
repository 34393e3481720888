// `pellora daemon` end to end: start-up and its log, the local API socket,
// the app listener and its WebSocket, and the orderly stop.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "e2e/e2e.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The daemon on its default address, in a network namespace of its own
// with its loopback up, so that whatever listens on this machine's
// 127.0.0.1:8791 (a developer's own daemon) is not in its way, nor it in
// theirs; why that cannot be done here, or "" when it can.
const std::vector<std::string> kOwnNetwork = {"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
std::string OwnNetworkUnavailable() {
  base::RunOptions run;
  run.args = kOwnNetwork;
  run.args.push_back("true");
  run.timeout = std::chrono::seconds(10);
  auto r = base::Run(run);
  if (!r) return "unshare cannot run: " + r.error().Message();
  if (r->exit.code != 0) return "no network namespace of our own (user namespaces not allowed?): " + r->stderr_text;
  return "";
}

TEST(DaemonStartTest, StartsListensAndStopsInOrder) {
  if (auto why = OwnNetworkUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempHome home;
  // A question wait left by an earlier run loses its id (its hook is gone),
  // which the save at the stop must write.
  std::ofstream(home.State() + "/state.json")
      << R"({"version":1,"sessions":[{"session_id":"s1","project":"web",)"
      << R"("waiting":{"kind":"question","question":{"id":"q1","questions":[],"message":"which?"}}}]})";
  Daemon d(home);
  d.launcher = kOwnNetwork;
  d.Start();
  d.WaitListening();
  d.WaitForLog("clients may connect at ws://127.0.0.1:8791/ws");
  EXPECT_THAT(ReadAll(home.Log()),
              HasSubstr("pellora 0.1.0-beta.3 starting, watching " + home.Home() + "/.claude/projects"));

  struct stat st {};
  ASSERT_EQ(::stat(home.Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second daemon refuses to start and leaves the first one's socket.
  Daemon second(home);
  second.launcher = kOwnNetwork;
  second.Start();
  auto exit = second.Wait();
  EXPECT_EQ(exit.code, 1);
  EXPECT_THAT(second.Stderr(), HasSubstr("pellora: a pellora daemon is already listening on " + home.Socket()));
  EXPECT_TRUE(std::filesystem::exists(home.Socket()));

  EXPECT_EQ(d.Stop().code, 0);
  EXPECT_FALSE(std::filesystem::exists(home.Socket()));
  std::string saved = ReadAll(home.State() + "/state.json");
  EXPECT_THAT(saved, HasSubstr(R"("message": "which?")"));
  EXPECT_THAT(saved, Not(HasSubstr(R"("q1")")));
}

TEST(DaemonStartTest, ASatelliteDoesNotDialAHubOutsideThisComputerAndTheTailnet) {
  TempHome home;
  home.WriteConfig(R"({"hub": "ws://user:pw@hub.example:8791/link?t=1", "host_name": "lab \"two\""})");
  Daemon d(home);
  d.Start();
  d.WaitListening();
  std::string log = ReadAll(home.Log());
  EXPECT_THAT(log, HasSubstr(R"(starting as satellite "lab \"two\"" of ws://hub.example:8791/link, mirroring )"));
  EXPECT_THAT(log, HasSubstr("link to hub: not dialling ws://hub.example:8791/link: ws:// would send the link "
                             "credential in the clear to hub.example"));
  EXPECT_THAT(log, Not(HasSubstr("pw@")));
  EXPECT_THAT(Get(d, "GET", "/health").body, HasSubstr(R"("linked":false)"));
  EXPECT_EQ(d.Stop().code, 0);
}

// A build whose pattern table is broken: a copy of the executable with one
// built-in pattern made unbalanced (same length, so nothing else moves).
// The start fails naming the pattern, before any state file is written.
TEST(DaemonStartTest, ABadPatternTableFailsTheStartNamingItAndWritesNothing) {
  TempHome home;
  const std::string good = "^[a-z0-9][a-z0-9-]{0,31}$", bad = "^(a-z0-9][a-z0-9-]{0,31}$";
  std::string exe = ReadAll(ProgramUnderTest());
  std::size_t at = exe.find(good);
  ASSERT_NE(at, std::string::npos) << "the satellite host pattern is not in the executable as it is compiled";
  ASSERT_EQ(exe.find(good, at + 1), std::string::npos) << "the pattern's text is in the executable twice";
  exe.replace(at, good.size(), bad);
  std::string broken = home.State() + "/../pellora-broken";
  std::ofstream(broken, std::ios::binary) << exe;
  std::filesystem::permissions(broken, std::filesystem::perms::owner_all);
  home.WriteConfig(R"({"listen_addr": "127.0.0.1:0"})");

  Daemon d(home);
  d.executable = broken;
  d.Start();
  EXPECT_EQ(d.Wait().code, 1);
  EXPECT_THAT(d.Stderr(), HasSubstr("pellora: compiling pattern 41 (satelliteHostRe) `" + bad + "`: missing )"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(home.State())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, testing::ElementsAre("config.json", "pellora.log"));
  EXPECT_THAT(ReadAll(home.Log()), Not(HasSubstr("listening on")));
}

TEST_F(DaemonTest, StaleSocketIsRemovedAndNoListenerWhenTurnedOff) {
  std::ofstream(home.Socket()) << "left by a crashed daemon";
  StartWith(R"({"listen_addr": ""})");
  std::string log = ReadAll(home.Log());
  EXPECT_THAT(log, HasSubstr("removed stale socket at " + home.Socket()));
  EXPECT_THAT(log, Not(HasSubstr("clients may connect")));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST(DaemonStartTest, UnreadableConfigFailsTheCommand) {
  TempHome home;
  home.WriteConfig("[]");
  Daemon d(home);
  d.Start();
  EXPECT_EQ(d.Wait().code, 1);
  EXPECT_THAT(d.Stderr(), StartsWith("pellora: parsing " + home.State() + "/config.json: "));
}

TEST_F(DaemonTest, LocalAPIHealthAndRouting) {
  StartWith(R"({"listen_addr": "127.0.0.1:0"})");

  auto health = Get(d, "GET", "/health");
  EXPECT_EQ(health.status_code, 200);
  EXPECT_EQ(health.header.Get("Content-Type"), "application/json");
  std::regex shape(
      R"re(^\{"attending":0,"clients":0,"goroutines":[1-9][0-9]*,"ok":true,"sessions_with_mcp":\[\],"started_at":"[0-9T:.+Z-]+"\}\n$)re");
  EXPECT_TRUE(std::regex_match(health.body, shape)) << health.body;

  auto post = Get(d, "POST", "/health");
  EXPECT_EQ(post.status_code, 405);
  EXPECT_THAT(post.header.Get("Allow"), HasSubstr("GET"));
  EXPECT_EQ(Get(d, "GET", "/nowhere").status_code, 404);

  auto status = Get(d, "GET", "/status");
  EXPECT_EQ(status.status_code, 200);
  EXPECT_THAT(status.body, StartsWith(R"({"sessions":[],"engine":"log","queue_size":0,"started_at":)"));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(DaemonTest, AppWebSocketHelloAndLimits) {
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})");
  ASSERT_FALSE(addr.empty());

  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws) << ws.error().Message();
  auto hello = (*ws)->Read(Ctx());
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_THAT(hello->data, StartsWith(R"({"type":"hello","protocol_version":1,"daemon_version":"0.1.0-beta.3",)"));
  d.WaitForLog(
      "client attached (1 total): client 1 attending, said on "
      "connecting, no scenes, flows false, rollups false, "
      "attention false, unpaired");
  (*ws)->CloseNow();
  d.WaitForLog("client 1 detached (0 remaining)");

  // One byte over the largest app message ends the connection with 1009,
  // as soon as the daemon reads the message's length.
  {
    Raw raw = Raw::TCP(addr);
    ASSERT_TRUE(raw.Upgrade(addr));
    EXPECT_EQ(raw.ReadFrame().first, 1);  // the hello, as text
    raw.SendHeaderOnly(56'972'630);
    EXPECT_EQ(raw.CloseCode(), 1009);
  }  // the client hangs up in answer
  d.WaitForLog("client 2 detached (0 remaining)");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(DaemonTest, UnpairedAppsGetOnlyWhatPairingNeeds) {
  std::filesystem::create_directories(home.State() + "/uploads");
  std::ofstream(home.State() + "/uploads/1-2-0123456789abcdef0123456789abcdef.png") << "png bytes";
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");  // pairing is required by default

  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws");
  ASSERT_TRUE(ws);
  auto hello = (*ws)->Read(Ctx());
  ASSERT_TRUE(hello);
  EXPECT_THAT(hello->data, HasSubstr(R"("sessions":[],"backlog":[])"));
  EXPECT_THAT(hello->data, HasSubstr(R"("pairing":{"required":true,"paired":false)"));
  // Nor does it get a session's conversation.
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"feed_subscribe","session_id":"5e55a1de-4242"})",
                           net::MessageKind::kText, std::chrono::seconds(10)));
  auto history = (*ws)->Read(Ctx());
  ASSERT_TRUE(history);
  EXPECT_THAT(history->data, HasSubstr(R"("entries":[],"error":"This device isn't paired)"));

  // Acting needs pairing: a reply is refused with its status and the
  // pairing record, while a read-only message is taken.
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"reply","reply_id":"r9","text":"go"})", net::MessageKind::kText,
                           std::chrono::seconds(10)));
  auto status = (*ws)->Read(Ctx());
  ASSERT_TRUE(status);
  EXPECT_THAT(status->data, HasSubstr(R"("reply_id":"r9","state":"failed","detail":"This device isn't paired)"));
  auto required = (*ws)->Read(Ctx());
  ASSERT_TRUE(required);
  EXPECT_THAT(required->data, StartsWith(R"({"type":"pairing_required","refused":"reply",)"));
  d.WaitForLog(R"(pairing: refused "reply" from unpaired client 1)");

  auto refused = App(addr, "GET", "/uploads/1-2-0123456789abcdef0123456789abcdef.png");
  EXPECT_EQ(refused.status_code, 401);
  EXPECT_THAT(refused.body, StartsWith("This device isn't paired with Pellora"));
  EXPECT_EQ(App(addr, "GET", "/siri/sessions").status_code, 401);
  EXPECT_EQ(App(addr, "GET", "/health").status_code, 200);
  d.WaitForLog("pairing: refused GET /uploads/1-2-0123456789abcdef0123456789abcdef.png from an unpaired device");

  // A web page on another site cannot reach the listener's routes.
  EXPECT_EQ(App(addr, "GET", "/health", "http://evil.example").status_code, 403);
  EXPECT_EQ(App(addr, "GET", "/health", "http://" + addr).status_code, 200);

  // The local API serves uploads by their bare names only.
  EXPECT_EQ(Get(d, "GET", "/uploads/1-2-0123456789abcdef0123456789abcdef.png").body, "png bytes");
  EXPECT_EQ(Get(d, "GET", "/uploads/1-2-0123456789abcdef0123456789abcdef.png").header.Get("Content-Type"), "image/png");
  EXPECT_EQ(Get(d, "GET", "/uploads/..%2fconfig.json").status_code, 404);
  EXPECT_EQ(Get(d, "GET", "/uploads/3-4-0123456789abcdef0123456789abcdef.png").status_code, 404);
  EXPECT_EQ(d.Stop().code, 0);
}

// Every file the daemon keeps is whole however it ends: started three times
// and each time killed outright while hooks, pairings, mutes and a setting
// keep its files changing, it leaves only files that read, and starts again
// on them without a complaint.
TEST_F(DaemonTest, EveryStateFileIsWholeAfterTheDaemonIsKilled) {
  home.WriteConfig(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})");
  // Starts the daemon; the app address it logs this time.
  auto start = [&] {
    const std::size_t before = ReadAll(home.Log()).size();
    d.Start();
    std::regex re(R"(clients may connect at ws://([0-9.:]+)/ws)");
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      std::string fresh = ReadAll(home.Log());
      fresh = fresh.substr(std::min(before, fresh.size()));
      std::smatch m;
      if (fresh.find("listening on") != std::string::npos && std::regex_search(fresh, m, re)) return std::string(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no start in the log";
    return std::string();
  };
  auto checkFiles = [&](int round) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.State())) {
      if (!entry.is_regular_file()) continue;
      std::string name = entry.path().filename().string();
      // Temporary files of a write the kill cut short are never read.
      if (name.starts_with(".") || name.find(".tmp") != std::string::npos) continue;
      std::string text = ReadAll(entry.path().string());
      SCOPED_TRACE("round " + std::to_string(round) + ": " + entry.path().string());
      if (name.ends_with(".json")) {
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
      } else if (name.ends_with(".jsonl")) {
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "a torn last line";
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      }
    }
  };
  for (int round = 1; round <= 3; ++round) {
    std::string addr = start();
    ASSERT_FALSE(addr.empty());
    std::atomic<bool> stop{false};
    std::thread hooks([&] {
      for (int i = 0; !stop; ++i) {
        std::string id = base::Sprintf("5e55a1de-%d-%d", round, i);
        net::Request req;
        req.method = "POST";
        req.url = "/hook/session-start";
        req.body = R"({"session_id":")" + id + R"(","cwd":"/srv/shop)" + std::to_string(i) + R"(","source":"startup"})";
        if (!d.Local().Do(Ctx(), req)) return;
      }
    });
    std::thread app([&] {
      auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws");
      if (!ws || !(*ws)->Read(Ctx())) return;
      for (int i = 0; !stop; ++i) {
        std::string id = base::Sprintf("5e55a1de-%d-%d", round, i / 2);
        std::string msg = i % 3 == 0 ? R"({"type":"conversation_mode_set","enabled":)" + std::string(i % 2 ? "true" : "false") + "}"
                          : i % 3 == 1 ? R"({"type":"mute_session","session_id":")" + id + R"(","for":"hour"})"
                                       : R"({"type":"unmute_session","session_id":")" + id + R"("})";
        if (!(*ws)->Write(Ctx(), msg, net::MessageKind::kText, std::chrono::seconds(2))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::thread pairings([&] {
      while (!stop) {
        net::Request req;
        req.method = "POST";
        req.url = "/pair/start";
        auto started = d.Local().Do(Ctx(), req);
        if (!started || started->status_code != 200) return;
        auto code = nlohmann::json::parse(started->body, nullptr, false);
        if (!code.is_object() || !code.contains("code")) return;
        net::Request claim;
        claim.method = "POST";
        claim.url = "http://" + addr + "/pair";
        claim.body = R"({"code":")" + code["code"].get<std::string>() + R"(","name":"Pad"})";
        auto claimed = net::Client().Do(Ctx(), claim);
        if (!claimed) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // under the claim limit
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 400 * round));
    ::kill(d.Pid(), SIGKILL);
    (void)d.Wait();
    stop = true;
    hooks.join();
    app.join();
    pairings.join();
    checkFiles(round);
  }
  const std::size_t before = ReadAll(home.Log()).size();
  ASSERT_FALSE(start().empty());
  std::string started = ReadAll(home.Log()).substr(before);
  EXPECT_THAT(started, Not(testing::ContainsRegex("unreadable|invalid|could not read|\\.bad|skipped")));
  EXPECT_FALSE(nlohmann::json::parse(ReadAll(home.State() + "/paired.json"))["devices"].empty());
  EXPECT_EQ(d.Stop().code, 0);
  checkFiles(4);
}

TEST_F(DaemonTest, WithPairingOffTheAppRoutesAnswer) {
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})");
  auto siri = App(addr, "GET", "/siri/sessions");
  EXPECT_EQ(siri.status_code, 200);
  EXPECT_EQ(siri.body, "[]\n");
  EXPECT_EQ(App(addr, "PUT", "/reply").status_code, 405);
  EXPECT_EQ(App(addr, "GET", "/nowhere").status_code, 404);
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
