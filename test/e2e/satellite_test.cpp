// A hub and a satellite: two real `pellora daemon` processes on this
// machine, linked over loopback with one credential.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/time.h"
#include "e2e/apps.h"
#include "e2e/e2e.h"
#include "e2e/webturn.h"
#include "net/tls_test_util.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

constexpr const char* kLinkKey = "e2e-link-credential";

std::string WaitForFile(const std::string& path, const std::string& want) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  std::string got;
  while (std::chrono::steady_clock::now() < until) {
    got = ReadAll(path);
    if (got == want) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

// How often `text` occurs in the log at `path`.
int CountInLog(const std::string& path, const std::string& text) { return Count(ReadAll(path), text); }

// The credential in <state>/link.key, readable by this account alone.
void WriteLinkKey(const std::string& state, const std::string& key) {
  std::ofstream(state + "/link.key") << key << "\n";
  std::filesystem::permissions(state + "/link.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Starts a hub with the link credential and an app listener on a free
// loopback port; its address.
std::string StartHub(const TempHome& h, Daemon& hub) {
  WriteLinkKey(h.State(), kLinkKey);
  h.WriteConfig(R"({"listen_addr": "127.0.0.1:0", "summarize": false})");
  hub.Start();
  hub.WaitListening();
  return hub.AppAddress();
}

// Starts a satellite "sat1" of the hub at `addr` mirroring <state>/tr,
// with `key` as its credential, dialling `scheme` with `env` added.
std::string StartSatellite(const TempHome& s, Daemon& sat, const std::string& addr, const std::string& key = kLinkKey,
                           const std::string& scheme = "ws", const std::vector<std::string>& env = {}) {
  WriteLinkKey(s.State(), key);
  std::string tr = s.State() + "/tr";
  std::filesystem::create_directories(tr + "/proj-a");
  s.WriteConfig(R"({"hub":")" + scheme + "://" + addr + R"(/link","host_name":"sat1","transcript_roots":[")" + tr +
                R"("]})");
  sat.Start(env);
  return tr;
}

TEST(Satellite, MirrorsTranscriptsAndForwardsHooksToItsHub) {
  TempHome h, s;
  Daemon hub(h), sat(s);
  std::string addr = StartHub(h, hub);
  ASSERT_FALSE(addr.empty());
  // A paired app on the hub, there before the satellite.
  net::DialOptions paired;
  paired.header.Set("Authorization", "Bearer " + PairApp(hub, addr));
  auto app = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws", paired);
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_TRUE((*app)->Read(Ctx()));  // the hello

  std::string tr = StartSatellite(s, sat, addr);
  sat.WaitListening();
  ASSERT_TRUE(hub.WaitForLog("link: sat1 connected, mirroring 1 folders, 0 files already here"));
  ASSERT_TRUE(sat.WaitForLog("linked to hub as \"sat1\""));
  auto health = nlohmann::json::parse(Get(sat, "GET", "/health").body);
  EXPECT_EQ(health["linked"], true);
  EXPECT_EQ(health["satellite"], "sat1");
  nlohmann::json hosts;
  for (int i = 0; i < 50 && hosts.is_null(); ++i) {
    auto m = (*app)->Read(Ctx());
    ASSERT_TRUE(m) << m.error().Message();
    auto v = nlohmann::json::parse(m->data);
    if (v.value("type", "") == "hosts" && !v["hosts"].empty()) hosts = v;
  }
  ASSERT_EQ(hosts["hosts"].size(), 1u) << hosts.dump();
  EXPECT_EQ(hosts["hosts"][0]["name"], "sat1");
  EXPECT_EQ(hosts["hosts"][0]["connected"], true);
  (*app)->CloseNow();

  // A transcript grows on the satellite and its copy on the hub follows.
  std::string line = R"({"type":"user","cwd":"/work/proj-a","message":{"role":"user","content":"hi"}})" "\n";
  std::string text;
  while (text.size() < 600 * 1024) text += line;
  std::string src = tr + "/proj-a/5f1c.jsonl";
  std::string copy = h.State() + "/hosts/sat1/0/proj-a/5f1c.jsonl";
  std::ofstream(src, std::ios::binary) << text;
  EXPECT_EQ(WaitForFile(copy, text).size(), text.size());
  std::ofstream(src, std::ios::binary | std::ios::app) << line;
  text += line;
  EXPECT_EQ(WaitForFile(copy, text).size(), text.size());
  std::ofstream(src, std::ios::binary | std::ios::trunc) << line;
  EXPECT_EQ(WaitForFile(copy, line), line);

  // Hooks on the satellite's socket are the hub's: the session runs on
  // sat1 with its transcript in the mirror; a path outside the roots is blanked.
  nlohmann::json start = {{"session_id", "5f1c"}, {"transcript_path", src}, {"cwd", "/work/proj-a"},
                          {"source", "startup"}};
  auto started = Post(sat, "/hook/session-start", start.dump());
  EXPECT_LT(started.status_code, 300) << started.body;
  nlohmann::json outside = {{"session_id", "0bad"}, {"transcript_path", s.Home() + "/.ssh/id_ed25519"},
                            {"cwd", "/work/proj-b"}, {"source", "startup"}};
  EXPECT_LT(Post(sat, "/hook/session-start", outside.dump()).status_code, 300);

  // The hub goes away: hooks get 503 and the satellite retries with back-off.
  hub.Stop();
  ASSERT_TRUE(sat.WaitForLog("retrying in 1s"));
  auto refused = Post(sat, "/hook/stop", R"({"session_id":"5f1c"})");
  EXPECT_EQ(refused.status_code, 503);
  EXPECT_EQ(refused.body, "pellora satellite: the hub is not connected\n");
  // At once, before the body: this one never sends its megabyte.
  Raw early = Raw::Unix(s.Socket());
  ASSERT_TRUE(early.Send("POST /hook/stop HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"));
  EXPECT_TRUE(early.ReadHead().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  ASSERT_TRUE(sat.WaitForLog("retrying in 2s"));
  ASSERT_TRUE(sat.WaitForLog("retrying in 4s"));  // the wait keeps doubling

  auto state = nlohmann::json::parse(ReadAll(h.State() + "/state.json"));
  std::string dump = state.dump();
  EXPECT_NE(dump.find(R"("host":"sat1")"), std::string::npos) << dump;
  EXPECT_NE(dump.find(copy), std::string::npos) << dump;
  EXPECT_EQ(dump.find(".ssh"), std::string::npos) << dump;

  // Back again on the same port: the hub lists sat1 from its mirror, the
  // link returns and mirroring resumes at the hub's size.
  h.WriteConfig(R"({"listen_addr": ")" + addr + R"(", "summarize": false})");
  hub.Start();
  ASSERT_TRUE(hub.WaitForLog("link: sat1 connected, mirroring 1 folders, 1 files already here"));
  std::ofstream(src, std::ios::binary | std::ios::app) << line;
  EXPECT_EQ(WaitForFile(copy, line + line), line + line);
  EXPECT_EQ(CountInLog(s.Log(), "linked to hub as \"sat1\""), 2);
  hub.Stop();
  sat.Stop();
}

// A hub reached over wss:// through TLS in front of its app listener, with
// a certificate the satellite trusts through SSL_CERT_FILE.
TEST(Satellite, LinksToAHubOverTLS) {
  TempHome h, s;
  Daemon hub(h), sat(s);
  std::string addr = StartHub(h, hub);
  ASSERT_FALSE(addr.empty());
  net::nettest::TestCertificate cert("IP:127.0.0.1");
  cert.WritePEM(s.State() + "/hub.pem");
  net::nettest::TlsFront front(cert, addr);
  std::string tr = StartSatellite(s, sat, front.Addr(), kLinkKey, "wss", {"SSL_CERT_FILE=" + s.State() + "/hub.pem"});
  ASSERT_TRUE(hub.WaitForLog("link: sat1 connected, mirroring 1 folders, 0 files already here"));
  ASSERT_TRUE(sat.WaitForLog("linked to hub as \"sat1\""));
  std::string line = R"({"type":"user","cwd":"/work/proj-a"})" "\n";
  std::ofstream(tr + "/proj-a/9e2d.jsonl", std::ios::binary) << line;
  EXPECT_EQ(WaitForFile(h.State() + "/hosts/sat1/0/proj-a/9e2d.jsonl", line), line);
  sat.Stop();
  hub.Stop();
}

TEST(Satellite, AWrongCredentialIsRefusedAndRetried) {
  TempHome h, s;
  Daemon hub(h), sat(s);
  StartSatellite(s, sat, StartHub(h, hub), "not-the-credential");
  ASSERT_TRUE(sat.WaitForLog("expected handshake response status code 101 but got 401; retrying in 1s"));
  ASSERT_TRUE(sat.WaitForLog("got 401; retrying in 2s"));
  EXPECT_EQ(ReadAll(s.Log()).find("not-the-credential"), std::string::npos);
  auto health = nlohmann::json::parse(Get(sat, "GET", "/health").body);
  EXPECT_EQ(health["linked"], false);
  sat.Stop();
  hub.Stop();
}

TEST(Satellite, AnInterruptFromTheHubEndsTheCommandOfAnAgentOnTheSatellite) {
  TempHome h, s;
  Daemon hub(h), sat(s);
  std::string tr = StartSatellite(s, sat, StartHub(h, hub));
  ASSERT_TRUE(sat.WaitForLog("linked to hub as \"sat1\""));

  // A program named claude running a tool command the way Claude Code
  // does: a child in a process group of its own, from a shell snapshot.
  std::string bin = s.Home() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file("/bin/bash", bin + "/claude");
  base::StartOptions options;
  options.args = {bin + "/claude", "-c", "setsid bash -c 'sleep 120; : shell-snapshots/snapshot-1' & wait"};
  auto agent = base::Start(options);
  ASSERT_TRUE(agent) << agent.error().Message();
  struct Ender {
    base::Child& child;
    ~Ender() {
      (void)child.Kill();
      (void)child.Wait();
    }
  } ender{*agent};
  int pid = agent->Pid();

  std::string sid = "7a1c";
  std::string src = tr + "/proj-a/" + sid + ".jsonl";
  std::string now = base::Time::Now().UTC().FormatRFC3339Nano();
  std::ofstream(src) << R"({"type":"user","cwd":"/work/proj-a","sessionId":")" << sid
                     << R"(","message":{"role":"user","content":"go"},"uuid":"u1","timestamp":")" << now << "\"}\n";
  nlohmann::json start = {{"session_id", sid}, {"transcript_path", src}, {"cwd", "/work/proj-a"},
                          {"source", "startup"}, {"claude_pid", pid}};
  EXPECT_LT(Post(sat, "/hook/session-start", start.dump()).status_code, 300);
  nlohmann::json tool = {{"session_id", sid}, {"claude_pid", pid}, {"event", "PreToolUse"},
                         {"tool_name", "Bash"}, {"tool_use_id", "t1"}, {"transcript_path", src}};
  EXPECT_LT(Post(sat, "/hook/tool", tool.dump()).status_code, 300);

  // The hub learns the agent is alive from the satellite's next report.
  std::string last;
  std::string want = "interrupt: ended 1 running command(s) of claude " + std::to_string(pid);
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until && ReadAll(s.Log()).find(want) == std::string::npos) {
    last = Post(hub, "/interrupt", nlohmann::json{{"session", sid}}.dump()).body;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(sat.WaitForLog(want)) << last << "\nthe hub's log:\n" << ReadAll(h.Log());
  sat.Stop();
  hub.Stop();
}

// A satellite acts for its own host only: what changes the hub itself is
// refused, a session of the hub's is left alone, and a path that names a
// hub file is blanked; its own agents still get their pictures.
TEST(Satellite, ASatelliteActsForItsOwnHostOnly) {
  TempHome h, s;
  Daemon hub(h), sat(s);
  StartSatellite(s, sat, StartHub(h, hub));
  sat.WaitListening();
  ASSERT_TRUE(sat.WaitForLog("linked to hub as \"sat1\""));

  auto paired = Post(sat, "/pair/start", "{}");
  EXPECT_EQ(paired.status_code, 403);
  EXPECT_EQ(paired.body,
            "A satellite cannot pair devices with the hub or change them: pairing belongs to the hub itself, so do "
            "it there.\n");
  auto cleared = Post(sat, "/backlog/clear", "{}");
  EXPECT_EQ(cleared.status_code, 403);
  EXPECT_EQ(cleared.body,
            "A satellite cannot clear the hub's backlog: it holds the hub's briefings, so clear it on the hub "
            "itself.\n");
  EXPECT_TRUE(hub.WaitForLog("link: sat1 asked for POST /pair/start, which a satellite may not do; refused"));

  // A hub file named by a path member in another letter case.
  WebTurn secret = MakeWebTurn(h, "bb22");
  nlohmann::json start = {{"session_id", "bb22"}, {"Transcript_Path", secret.transcript}, {"cwd", "/srv/b"},
                          {"source", "startup"}};
  EXPECT_EQ(Post(sat, "/hook/session-start", start.dump()).status_code, 200);
  nlohmann::json stop = {{"session_id", "bb22"}, {"Transcript_Path", secret.transcript}};
  EXPECT_EQ(Post(sat, "/hook/stop", stop.dump()).status_code, 200);
  EXPECT_TRUE(hub.WaitForLog("link: sat1 sent Transcript_Path outside its transcript folders; left it empty"));
  EXPECT_EQ(CountInLog(h.Log(), "answer from"), 0) << ReadAll(h.Log());

  // A session of the hub's own, waiting at a prompt: the satellite's Stop
  // hook for it ends nothing.
  nlohmann::json local = {{"session_id", "hub-1111"}, {"cwd", h.Home()}, {"source", "startup"},
                          {"claude_pid", ::getpid()}};
  EXPECT_EQ(Post(hub, "/hook/session-start", local.dump()).status_code, 200);
  nlohmann::json prompt = {{"session_id", "hub-1111"}, {"kind", "permission_prompt"},
                           {"message", "Claude needs your permission to use Bash"}};
  EXPECT_EQ(Post(hub, "/hook/notification", prompt.dump()).status_code, 200);
  ASSERT_TRUE(hub.WaitForLog("notification: session hub-1111 is at a permission prompt"));
  EXPECT_EQ(Post(sat, "/hook/stop", R"({"session_id":"hub-1111"})").status_code, 200);
  EXPECT_TRUE(hub.WaitForLog("stop hook for hub-1111 from sat1, a session that runs elsewhere; ignoring"));
  EXPECT_EQ(CountInLog(h.Log(), "hub-1111 no longer waiting"), 0) << ReadAll(h.Log());

  // A reply with a picture to one of the satellite's own sessions lands on
  // the satellite, under the name the hub gave it.
  nlohmann::json attach = {{"type", "attach"}, {"session_id", "c0ffee00"}, {"cwd", "/work/proj-a"},
                           {"pid", ::getpid()}};
  auto attached = Post(sat, "/mcp/attach", attach.dump());
  ASSERT_EQ(attached.status_code, 200) << attached.body;
  std::string png = "\x89PNG\r\n\x1a\n-pixels";
  std::thread replier([&] {
    Post(hub, "/reply",
         R"({"reply_id":"app-9","session_id":"c0ffee00","text":"look at this","images":[")" + base::Base64Encode(png) +
             "\"]}");
  });
  auto polled = Get(sat, "GET", "/mcp/wait?session_id=c0ffee00");
  replier.join();
  ASSERT_EQ(polled.status_code, 200) << polled.body;
  auto delivery = nlohmann::json::parse(polled.body);
  ASSERT_EQ(delivery["images"].size(), 1u) << polled.body;
  std::string path = delivery["images"][0];
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(s.State() + "/uploads"));
  EXPECT_EQ(ReadAll(path), png);
  EXPECT_EQ(delivery["text"], "look at this\n[Attached image: " + path + "]");
  sat.Stop();
  hub.Stop();
}

}  // namespace
}  // namespace pellora::e2e
