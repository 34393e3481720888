#include "satellite/satellite.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "base/port_testing.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/testenv.h"
#include "net/router.h"
#include "net/server.h"
#include "net/server_test_util.h"
#include "net/tls_test_util.h"
#include "net/websocket.h"
#include "protocol/uploads.h"
#include "satellite/link_testing.h"

namespace pellora::satellite {
namespace {

using testing::Bytes;
using testing::Frame;
using testing::LinkPeer;

// A satellite of a scripted hub: the test plays the hub's side of each link.
class SatelliteTest : public ::testing::Test {
 protected:
  SatelliteTest() {
    root = sandbox.state() + "/tr";
    base::MkdirAll(root + "/proj-a", 0700);
    config::testing::Sandbox::Write(sandbox.state() + "/config.json",
                                    R"({"hub":"ws://127.0.0.1:)" + std::to_string(base::ClosedPort()) +
                                        R"(/link","host_name":"sat1","transcript_roots":[")" + root +
                                        R"("]})");
    config::testing::Sandbox::Write(sandbox.state() + "/link.key", "k-of-this-satellite-test");
    (void)base::Chmod(sandbox.state() + "/link.key", 0600);
    auto loaded = config::Load();
    EXPECT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    sat = std::make_unique<Satellite>(*cfg, log.Func(), nullptr);
    auto router = std::make_shared<net::Router>();
    EXPECT_TRUE(router->Handle("GET /link", [this](net::ResponseWriter& w, net::ServerRequest& r) {
      authorization = r.header.Get("Authorization");
      auto ws = net::AcceptWebSocket(r, w, {.read_limit = protocol::kLinkReadLimit});
      if (!ws) return;
      auto peer = std::make_shared<LinkPeer>(std::move(*ws));
      (void)accepted.Send(base::Context::Background(), peer);
      // The connection is the test's now; this handler keeps it alive.
      while (peer->ws && !r.ctx.WaitFor(std::chrono::milliseconds(50))) {
      }
    }));
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    server = std::make_unique<net::nettest::RunningServer>(std::move(*l), router);
    sat->hub = "ws://" + server->Addr() + "/link";
  }
  ~SatelliteTest() override {
    stop.Cancel();
    if (hubPeer) hubPeer->ws->CloseNow();
    if (linker.joinable()) linker.join();
    server.reset();
  }

  // Starts connect and plays the hub's handshake; the link is up after it.
  void Link(std::map<std::string, std::int64_t> offsets = {}) {
    linker = std::thread([this] { ended = sat->connect(stop); });
    auto peer = accepted.ReceiveFor(std::chrono::seconds(20));
    ASSERT_TRUE(peer);
    hubPeer = *peer;
    auto hello = hubPeer->Next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, "hello");
    EXPECT_EQ(hello->host, "sat1");
    EXPECT_EQ(hello->version, 1);
    EXPECT_EQ(hello->roots, std::vector<std::string>{root});
    auto welcome = Frame("welcome");
    welcome.offsets = std::move(offsets);
    hubPeer->Send(welcome);
    auto alive = hubPeer->Next();
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->type, "alive");
    EXPECT_TRUE(sat->linked());
  }

  config::testing::Sandbox sandbox;
  std::string root;
  testing::LogLines log;  // outlives the satellite, which logs to it
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Satellite> sat;
  std::unique_ptr<net::nettest::RunningServer> server;
  base::Chan<std::shared_ptr<LinkPeer>> accepted{4};
  std::shared_ptr<LinkPeer> hubPeer;
  std::string authorization;
  base::Context stop = base::Context::Background().WithCancel();
  std::thread linker;
  base::Status ended;
};

TEST_F(SatelliteTest, RetriesAfterWaitsThatDoubleToThirtyTwoSeconds) {
  const std::string addr = "127.0.0.1:" + std::to_string(base::ClosedPort());  // nothing listens there
  sat->hub = "ws://" + addr + "/link";
  std::vector<base::Duration> waits;
  sat->pause = [&](const base::Context&, base::Duration wait) {
    waits.push_back(wait);
    return waits.size() < 7;
  };
  sat->linkLoop(stop);
  EXPECT_EQ(waits, (std::vector<base::Duration>{base::seconds(1), base::seconds(2), base::seconds(4), base::seconds(8),
                                                base::seconds(16), base::seconds(32), base::seconds(32)}));
  EXPECT_TRUE(log.Wait("link to hub: websocket dial ws://" + addr + "/link: dial tcp " + addr +
                       ": connect: connection refused; retrying in 1s"));
}

TEST_F(SatelliteTest, TheCredentialGoesOnlyWhereItIsSafe) {
  struct Case {
    std::string hub;
    bool dialled;
  } cases[] = {
      {"ws://127.0.0.1:8791/link", true},      {"ws://localhost:8791/link", true},
      {"ws://[::1]:8791/link", true},          {"ws://100.101.102.103:8791/link", true},
      {"ws://hub.example.com:8791/link", false}, {"ws://192.168.1.5:8791/link", false},
      {"http://127.0.0.1/link", false},        {"ws://0.0.0.0:8791/link", false},
      {"wss://hub.example.com/link", true},    {"WSS://203.0.113.5:8791/link", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Satellite::refuseHub(c.hub).empty(), c.dialled) << c.hub;
  EXPECT_EQ(Satellite::shownHub("ws://user:pw@127.0.0.1:8791/link?token=x"), "ws://127.0.0.1:8791/link");
  EXPECT_EQ(Satellite::shownHub("ws://127.0.0.1:8791/link"), "ws://127.0.0.1:8791/link");
}

// A hub behind TLS: the link comes up when its certificate is trusted and
// names it, and the credential never goes to one whose certificate is not.
// A credential that cannot be used is never sent: no dial, and the reason.
TEST_F(SatelliteTest, AnUnusableCredentialIsNotDialled) {
  cfg->LinkKey.clear();
  cfg->LinkKeyProblem = "the credential in link.key is 3 characters long, too short to be safe";
  auto st = sat->connect(stop.WithTimeout(std::chrono::seconds(5)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), cfg->LinkKeyProblem);
  EXPECT_FALSE(accepted.TryReceive());
}

TEST_F(SatelliteTest, LinksToAHubOverTLS) {
  net::nettest::TempDir dir;
  net::nettest::TestCertificate cert("IP:127.0.0.1"), other("IP:127.0.0.1");
  cert.WritePEM(dir.File("hub.pem"));
  other.WritePEM(dir.File("other.pem"));
  net::nettest::TlsFront front(cert, server->Addr());
  sat->hub = "wss://" + front.Addr() + "/link";
  {
    net::nettest::TrustedRoots roots(dir.File("other.pem"));
    auto refused = sat->connect(stop);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "websocket dial " + sat->hub +
                                             ": tls: failed to verify certificate: self-signed certificate");
    EXPECT_FALSE(front.Handshaken());
  }
  net::nettest::TrustedRoots roots(dir.File("hub.pem"));
  Link();
  EXPECT_EQ(authorization, "Bearer k-of-this-satellite-test");
  EXPECT_TRUE(front.Handshaken());
}

// Passes read the status of a few directories, not of every old file, yet
// find each new transcript at once, in the glob's order; an old one comes
// in when a session's flush tracks it or, grown again, at a full rescan.
TEST_F(SatelliteTest, PassesFindNewTranscriptsAndOldOnesThatGrowAgain) {
  auto setTime = [](const std::string& path, long secs) {
    timeval t[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(path.c_str(), t), 0) << path;
  };
  auto scanned = [&] {
    std::vector<std::string> rels;
    for (const auto& f : sat->scan()) rels.push_back(f->rel);
    return rels;
  };
  long old = 1600000000, settled = static_cast<long>(::time(nullptr)) - 60;
  for (const char* rel : {"proj-a/old.jsonl", "proj-a/gone/subagents/agent-0.jsonl", "proj-a/older.jsonl"}) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(root + "/" + rel), 0700));
    ASSERT_TRUE(base::WriteFile(root + "/" + rel, "{}\n", 0600));
    setTime(root + "/" + rel, old);
  }
  for (const char* dir : {"", "/proj-a", "/proj-a/gone", "/proj-a/gone/subagents"}) setTime(root + dir, settled);
  sat->rescanEvery = base::hours(1);
  EXPECT_EQ(scanned(), std::vector<std::string>{});

  ASSERT_TRUE(base::MkdirAll(root + "/proj-b/s2/subagents", 0700));
  for (const char* rel : {"proj-a/s1.jsonl", "proj-b/s2.jsonl", "proj-b/s2/subagents/agent-1.meta.json",
                          "proj-b/s2/subagents/agent-1.jsonl", "proj-a/gone/subagents/agent-2.jsonl"}) {
    ASSERT_TRUE(base::WriteFile(root + "/" + rel, "{}\n", 0600));
  }
  std::vector<std::string> fresh = {"proj-a/s1.jsonl", "proj-b/s2.jsonl", "proj-a/gone/subagents/agent-2.jsonl",
                                    "proj-b/s2/subagents/agent-1.jsonl", "proj-b/s2/subagents/agent-1.meta.json"};
  EXPECT_EQ(scanned(), fresh);
  EXPECT_EQ(scanned(), fresh);

  // A flush of its session tracks an old transcript: in every pass from now.
  sat->flushFor(stop, json::Value{{"session_id", "old"}});
  fresh.insert(fresh.begin(), "proj-a/old.jsonl");
  EXPECT_EQ(scanned(), fresh);

  // Another grows again, which its folder does not show: a full rescan finds it.
  std::ofstream(root + "/proj-a/older.jsonl", std::ios::app) << "{}\n";
  sat->rescanEvery = base::Duration::zero();
  fresh.insert(fresh.begin() + 1, "proj-a/older.jsonl");
  EXPECT_EQ(scanned(), fresh);
}

TEST_F(SatelliteTest, AHubAnsweringOtherThanWelcomeEndsTheAttempt) {
  linker = std::thread([this] { ended = sat->connect(stop); });
  auto peer = accepted.ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(peer);
  EXPECT_EQ(authorization, "Bearer k-of-this-satellite-test");
  ASSERT_TRUE((*peer)->Next());
  (*peer)->Send(Frame("style"));
  linker.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "hub answered \"style\", not welcome");
}

TEST_F(SatelliteTest, ANewFileGoesInChunksAndItsProjectsAreAnnounced) {
  Link();
  // 600 KiB of lines, one of whose "cwd" members the first chunk cuts.
  std::string text;
  while (text.size() < 262144 - 10) text += R"({"type":"x","n":1})" "\n";
  text.resize(262144 - 10, ' ');
  text += R"({"cwd":"/work/proj-a","type":"user"})" "\n";
  while (text.size() < 600 * 1024) text += R"({"type":"x","n":1})" "\n";
  text.resize(600 * 1024);
  ASSERT_TRUE(base::WriteFile(root + "/proj-a/s1.jsonl", text, 0600));

  auto files = sat->scan();
  ASSERT_EQ(files.size(), 1u);
  auto sent = sat->syncFile(stop, *files[0], -1);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 600 * 1024);
  struct Want {
    std::int64_t offset;
    bool reset, partial;
  } want[] = {{0, true, true}, {262144, false, true}, {524288, false, false}};
  std::string copy;
  bool announced = false;
  for (const auto& w : want) {
    auto f = hubPeer->Next();
    ASSERT_TRUE(f);
    if (f->type == "project") {
      EXPECT_EQ(f->cwd, "/work/proj-a");
      EXPECT_EQ(copy.size(), 262144u);  // announced before the chunk that completes its line
      announced = true;
      f = hubPeer->Next();
      ASSERT_TRUE(f);
    }
    EXPECT_EQ(f->type, "file");
    EXPECT_EQ(f->path, "proj-a/s1.jsonl");
    EXPECT_EQ(f->offset, w.offset);
    EXPECT_EQ(f->reset, w.reset);
    EXPECT_EQ(f->partial, w.partial);
    copy.append(f->data.begin(), f->data.end());
  }
  EXPECT_TRUE(announced);
  EXPECT_EQ(copy, text);

  // Nothing new: nothing sent. Shrunk: again from 0, with reset only first.
  EXPECT_EQ(*sat->syncFile(stop, *files[0], -1), 0);
  ASSERT_TRUE(base::WriteFile(root + "/proj-a/s1.jsonl", "short\n", 0600));
  EXPECT_EQ(*sat->syncFile(stop, *files[0], -1), 6);
  auto again = hubPeer->NextOf("file");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reset);
  EXPECT_FALSE(again->partial);
  EXPECT_EQ(again->offset, 0);

  // A one-key welcome moves that file only.
  auto correction = Frame("welcome");
  correction.offsets = {{"0:proj-a/s1.jsonl", 2}};
  hubPeer->Send(correction);
  auto position = [&] {
    std::lock_guard lock(files[0]->mu);
    return std::make_pair(files[0]->sent, files[0]->known);
  };
  for (int i = 0; i < 2000 && position().first != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(position(), std::make_pair(std::int64_t{2}, true));
}

TEST_F(SatelliteTest, InterruptsEndOnlyThisMachinesAgents) {
  Link();
  auto stopIt = Frame("interrupt");
  stopIt.claude_pid = static_cast<int>(::getpid());
  hubPeer->Send(stopIt);
  EXPECT_TRUE(log.Wait(base::Sprintf("interrupt: the hub named %d, which is none of this machine's agents; ignoring",
                                    ::getpid())));
}

TEST_F(SatelliteTest, LocalRequestsGoToTheHubAndBack) {
  auto call = [&](std::string method, std::string target, std::string body, base::Context ctx) {
    auto r = net::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r);
    r->ctx = ctx;
    net::ResponseWriter w;
    sat->serveLocal(w, *r);
    return std::make_pair(w.Status(), w.Body());
  };
  // Unlinked: /health here, the rest refused.
  auto health = call("GET", "/health", "", stop);
  EXPECT_EQ(health.first, 200);
  EXPECT_TRUE(base::Contains(health.second, R"("linked":false)")) << health.second;
  EXPECT_TRUE(base::Contains(health.second, R"("satellite":"sat1")"));
  auto refused = call("POST", "/hook/stop", "{}", stop);
  EXPECT_EQ(refused.first, 503);
  EXPECT_EQ(refused.second, "pellora satellite: the hub is not connected\n");

  Link();
  std::pair<int, std::string> answered;
  std::thread caller([&] { answered = call("POST", "/hook/stop?x=1", R"({"session_id":"a/b","pid":"7"})", stop); });
  // On a failed assertion the callers still waiting are let go and joined.
  struct Joiner {
    std::thread& t;
    base::Context& ctx;
    ~Joiner() {
      if (!t.joinable()) return;
      ctx.Cancel();
      t.join();
    }
  } joinCaller{caller, stop};
  auto req = hubPeer->NextOf("request");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url, "/hook/stop?x=1");
  ASSERT_TRUE(req->facts.has_value());
  EXPECT_EQ(req->facts->parent_pid, 0);  // a pid given as a string is no pid
  auto resp = Frame("response");
  resp.id = req->id;
  resp.status = 202;
  resp.body = Bytes("done");
  hubPeer->Send(resp);
  caller.join();
  EXPECT_EQ(answered, std::make_pair(202, std::string("done")));

  // A caller that goes away: one cancel with its id, and a late answer is dropped.
  base::Context gone = stop.WithCancel();
  std::thread leaver([&] { answered = call("POST", "/hook/tool", "{}", gone); });
  Joiner joinLeaver{leaver, gone};
  req = hubPeer->NextOf("request");
  gone.Cancel();
  ASSERT_TRUE(req);
  auto cancel = hubPeer->NextOf("cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->id, req->id);
  leaver.join();
  EXPECT_EQ(answered.first, 503);
  resp.id = req->id;
  hubPeer->Send(resp);

  // The link drops under a waiting request.
  std::thread dropped([&] { answered = call("POST", "/hook/tool", "{}", stop); });
  EXPECT_TRUE(hubPeer->NextOf("request"));
  hubPeer->ws->CloseNow();
  dropped.join();
  // The frame went out; its write may still count as cut short by the close.
  EXPECT_EQ(answered.first, 503);
  EXPECT_TRUE(answered.second == "pellora satellite: the link to the hub dropped\n" ||
              answered.second == "pellora satellite: websocket write: operation canceled\n")
      << answered.second;
}

// A body whose frame would pass the hub's read limit once encoded is
// refused here: the link, and what other callers have under way, stay.
TEST_F(SatelliteTest, ABodyTooLargeForTheLinkIsRefusedBeforeItIsSent) {
  // Base64 makes 49 MiB into more than 64 MiB. Made before the link is up:
  // this hub answers the satellite's pings only while the test reads.
  std::string tooLarge(49 << 20, 'x');
  Link();
  auto call = [&](std::string target, std::string body) {
    auto r = net::NewRequest("POST", target, std::move(body));
    EXPECT_TRUE(r);
    r->ctx = stop.WithTimeout(std::chrono::seconds(60));
    net::ResponseWriter w;
    sat->serveLocal(w, *r);
    return std::make_pair(w.Status(), w.Body());
  };
  // The refusal waits for no frame being written (the writer is held here
  // meanwhile): the request is measured before anything is encoded.
  std::pair<int, std::string> refused;
  {
    std::unique_lock writer(sat->writeMu);
    auto done = std::async(std::launch::async, [&] {
      refused = call("/mcp/send-file?session_id=aa11&name=a.bin", std::move(tooLarge));
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the refusal waited for the writer";
    writer.unlock();
  }
  EXPECT_EQ(refused.first, 413);
  EXPECT_TRUE(base::HasPrefix(refused.second, "pellora satellite: the request is ")) << refused.second.substr(0, 200);
  EXPECT_TRUE(base::Contains(refused.second, "the hub reads at most 67108864 bytes in one message"))
      << refused.second.substr(0, 200);
  std::pair<int, std::string> answered;
  std::thread caller([&] { answered = call("/hook/stop", R"({"session_id":"aa11"})"); });
  auto req = hubPeer->NextOf("request");
  if (req) {
    EXPECT_EQ(req->url, "/hook/stop");
    auto resp = Frame("response");
    resp.id = req->id;
    resp.status = 200;
    hubPeer->Send(resp);
  }
  caller.join();
  EXPECT_EQ(answered.first, 200);
  EXPECT_TRUE(sat->linked());
}

TEST_F(SatelliteTest, PicturesLandOnlyUnderTheNamesTheHubGivesUploads) {
  Link();
  // A name as the hub makes it, named twice in the text and once in the
  // images; the other names are never fetched.
  auto made = protocol::NewUploadName(base::Time::Now(), "png");
  ASSERT_TRUE(made);
  const std::string name = *made, hub = "/h/uploads/" + name;
  std::string body = R"({"type":"deliver","reply_id":"r","text":"see )" + hub + " and " + hub +
                     R"(\n[Attached image: )" + hub + R"(]","images":[")" + hub +
                     R"(","/h/uploads/../../x.png","/h/uploads/1-2.png"]})";
  std::string landed;
  std::thread lander([&] { landed = sat->landPictures(stop, body); });
  auto fetch = hubPeer->NextOf("request");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->url, "/uploads/" + name);
  auto resp = Frame("response");
  resp.id = fetch->id;
  resp.status = 200;
  resp.body = Bytes("PNG");
  hubPeer->Send(resp);
  lander.join();
  std::string local = cfg->StateDir + "/uploads/" + name;
  EXPECT_EQ(base::ReadFile(local).value_or(""), "PNG");
  EXPECT_EQ(landed, R"({"type":"deliver","reply_id":"r","text":"see )" + local + " and " + local +
                        R"(\n[Attached image: )" + local + R"(]","images":[")" + local + R"("]})");
  EXPECT_FALSE(base::Exists(cfg->StateDir + "/x.png"));
  EXPECT_TRUE(log.Wait("pictures: refusing the hub's picture name \"1-2.png\""));
}

TEST_F(SatelliteTest, TheSocketIsTakenOnceAndOnlyWithinItsLimit) {
  std::string dir = "/tmp/" + std::string(60, 'd');
  base::MkdirAll(dir, 0700);
  std::string p103 = dir + "/" + std::string(103 - dir.size() - 1, 's');
  std::string p104 = p103 + "x";
  EXPECT_EQ(Satellite::listen(p104).error().Message(),
            "socket path is 104 bytes and the limit is 104: " + p104);
  auto first = Satellite::listen(p103);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Satellite::listen(p103);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "a pellora daemon is already listening on " + p103);
  first->Close();
  base::RemoveAll(dir);
}

}  // namespace
}  // namespace pellora::satellite
