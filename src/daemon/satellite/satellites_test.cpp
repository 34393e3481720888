/*
 * Drives a hub daemon through real WebSocket links on a loopback port and checks what it sends
 * back, what it writes to its mirror directory and what it logs. A fixture builds the daemon and
 * hands out peers that play the satellite; some tests skip the link and call the daemon's methods
 * directly. The hub works on its own threads, so a test waits for a frame, a log line or a file
 * before checking state that depends on it.
 */
#include "daemon/satellite/satellites.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/agentlink/agentlink_testing.h"
#include "daemon/daemon.h"
#include "net/router.h"
#include "net/server.h"
#include "naming/naming.h"
#include "net/server_test_util.h"
#include "satellite/link_testing.h"

namespace pellora::daemon {
namespace {

using satellite::testing::Bytes;
using satellite::testing::Frame;
using satellite::testing::LinkPeer;

// The fixture writes this to link.key with a newline after it, while peers dial with it bare, so
// loading the config has to drop the newline for a link to be admitted.
constexpr const char* kKey = "s3cret-link-key-of-this-test";

// A hub daemon (built, not run) whose GET /link is served on a loopback
// port, with its log lines kept.
class SatelliteHubTest : public ::testing::Test {
 protected:
  // The files must be in the sandbox before config::Load reads them, and the daemon is made from
  // what was loaded. The checks here are EXPECTs because a constructor cannot use ASSERT, which
  // returns from its function.
  explicit SatelliteHubTest(bool withKey = true) {
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", R"({"listen_addr": "", "summarize": false})");
    if (withKey) {
      config::testing::Sandbox::Write(sandbox.state() + "/link.key", std::string(kKey) + "\n");
      (void)base::Chmod(sandbox.state() + "/link.key", 0600);
    }
    auto loaded = config::Load();
    EXPECT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    EXPECT_TRUE(made) << made.error().Message();
    d = std::move(*made);
    d->logf = log.Func();
    auto router = std::make_shared<net::Router>();
    EXPECT_TRUE(router->Handle("GET /link", [this](net::ResponseWriter& w, net::ServerRequest& r) { d->handleLink(w, r); }));
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    server = std::make_unique<net::nettest::RunningServer>(std::move(*l), router);
  }
  ~SatelliteHubTest() override {
    // Closing the peers ends their links before the server goes, and both go before the daemon,
    // whose handleLink the route calls through this.
    peers.clear();
    server.reset();
  }

  std::string url() { return "ws://" + server->Addr() + "/link"; }
  std::string mirror() { return cfg->StateDir + "/hosts"; }

  // A satellite that said hello and got its welcome.
  LinkPeer* link(const std::string& host, std::vector<std::string> roots = {"/sat/tr"},
                 protocol::LinkFrame* welcome = nullptr) {
    auto p = LinkPeer::Dial(url(), kKey);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return nullptr;
    auto hello = Frame("hello");
    hello.host = host;
    hello.version = 1;
    hello.roots = std::move(roots);
    (*p)->Send(hello);
    // The hub registers the link before it sends the welcome, so once this returns the host is
    // listed. The style frame that follows is read too, leaving the stream clear for the test's
    // own frames.
    auto w = (*p)->Next();
    EXPECT_TRUE(w && w->type == "welcome") << (w ? w->type : w.error().Message());
    if (w && welcome) *welcome = *w;
    auto style = (*p)->Next();
    EXPECT_TRUE(style && style->type == "style");
    peers.push_back(std::move(*p));
    // The pointer stays valid when more peers are added, since the vector moves the unique_ptrs
    // and not the peers, but not after peers.clear().
    return peers.back().get();
  }

  template <class F>
  bool waitUntil(F f) {
    for (int i = 0; i < 1000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  config::testing::Sandbox sandbox;
  base::Logger logger{2};
  satellite::testing::LogLines log;  // outlives the daemon, which logs to it
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<net::nettest::RunningServer> server;
  std::vector<std::unique_ptr<LinkPeer>> peers;
};

TEST_F(SatelliteHubTest, AdmitsOnlyTheCredential) {
  for (const std::string& key : {std::string(), std::string("wrong")}) {
    // The refusal comes as an HTTP answer before any WebSocket exists, so it is Dial that fails
    // and not a later read.
    auto p = LinkPeer::Dial(url(), key);
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Contains(p.error().Message(), "got 401")) << p.error().Message();
  }
}

class KeylessSatelliteHubTest : public SatelliteHubTest {
 protected:
  KeylessSatelliteHubTest() : SatelliteHubTest(false) {}
};

TEST_F(KeylessSatelliteHubTest, RefusesEveryLinkAndSaysWhyOnce) {
  for (int i = 0; i < 2; ++i) {
    auto p = LinkPeer::Dial(url(), kKey);
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Contains(p.error().Message(), "got 401"));
  }
  // handleLink keeps its once flag in a static, so the reason is logged once per process, not once
  // per daemon; another keyless test in the same process would not see it.
  EXPECT_EQ(log.Count("no link credential is set"), 1);
}

TEST_F(SatelliteHubTest, TheFirstFrameMustBeAHelloWithAGoodName) {
  const std::string n32(32, 'a'), n33(33, 'a');
  struct Case {
    std::string first;
    std::string closed;  // "" when admitted
  } cases[] = {
      {R"({"type":"alive"})", "expected hello"},
      {"not json", "expected hello"},
      {R"({"type":"hello","host":"Sat1"})", "host name must be lowercase letters, digits and dashes"},
      {R"({"type":"hello","host":"-ab"})", "host name must be lowercase letters, digits and dashes"},
      {R"({"type":"hello","host":")" + n33 + R"("})", "host name must be lowercase letters, digits and dashes"},
      {R"({"type":"hello","host":"a"})", ""},
      {R"({"type":"hello","host":"a-b-9"})", ""},
      {R"({"type":"hello","host":")" + n32 + R"("})", ""},
  };
  for (const auto& c : cases) {
    auto p = LinkPeer::Dial(url(), kKey);
    ASSERT_TRUE(p);
    (*p)->SendRaw(c.first);
    auto f = (*p)->Next();
    if (c.closed.empty()) {
      ASSERT_TRUE(f) << c.first << ": " << f.error().Message();
      EXPECT_EQ(f->type, "welcome");
    } else {
      ASSERT_FALSE(f) << c.first;
      EXPECT_TRUE(base::Contains(f.error().Message(), "status 1008 and reason \"" + c.closed + "\""))
          << f.error().Message();
    }
  }
  EXPECT_TRUE(log.Wait("link: refused a satellite calling itself \"Sat1\""));
}

TEST_F(SatelliteHubTest, AFirstLinkMakesItsMirrorAndListsTheHost) {
  // Nothing has made the registry yet, so no host is listed and no name counts as unreachable.
  // After the link exists, a name without one does, as "other" shows below.
  EXPECT_TRUE(d->hostStatuses().empty());
  EXPECT_FALSE(d->hostUnreachable("sat1"));
  protocol::LinkFrame welcome;
  ASSERT_TRUE(link("sat1", {"/sat/a", "/sat/b"}, &welcome));
  EXPECT_TRUE(welcome.offsets.empty());
  EXPECT_TRUE(base::Exists(mirror() + "/sat1/0"));
  EXPECT_TRUE(base::Exists(mirror() + "/sat1/1"));
  EXPECT_TRUE(log.Wait("link: sat1 connected, mirroring 2 folders, 0 files already here"));
  auto hosts = d->hostStatuses();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].name, "sat1");
  EXPECT_TRUE(hosts[0].connected);
  EXPECT_EQ(d->linkedHosts(), std::vector<std::string>{"sat1"});
  EXPECT_FALSE(d->hostUnreachable("sat1"));
  EXPECT_TRUE(d->hostUnreachable("other"));

  // The link ends: the host stays known, not connected.
  peers.clear();
  // unlink logs this after it has changed the registry, so the checks below cannot run too early.
  EXPECT_TRUE(log.Wait("link: sat1 disconnected; its sessions are unreachable until it returns"));
  EXPECT_TRUE(d->hostUnreachable("sat1"));
  EXPECT_FALSE(d->hostStatuses()[0].connected);
}

TEST_F(SatelliteHubTest, FilesLandInTheMirrorAsTheHubsCopyDecides) {
  LinkPeer* sat = link("sat1");
  ASSERT_TRUE(sat);
  const std::string dest = mirror() + "/sat1/0/proj-a/t.jsonl";
  // A first copy in three chunks appears only with its last.
  auto chunk = [](std::int64_t offset, bool reset, bool partial, const std::string& data) {
    auto f = Frame("file");
    f.path = "proj-a/t.jsonl";
    f.offset = offset;
    f.reset = reset;
    f.partial = partial;
    f.data = Bytes(data);
    return f;
  };
  // The offsets follow the bytes sent: 0, then 4, then 8, and the two last bytes bring the file to
  // 10. Until partial is false the data stays in the .part file.
  sat->Send(chunk(0, true, true, "aaaa"));
  sat->Send(chunk(4, false, true, "bbbb"));
  ASSERT_TRUE(waitUntil([&] { return base::Exists(dest + ".part"); }));
  EXPECT_FALSE(base::Exists(dest));
  sat->Send(chunk(8, false, false, "cc"));
  ASSERT_TRUE(waitUntil([&] { return base::Exists(dest) && !base::Exists(dest + ".part"); }));
  EXPECT_EQ(*base::ReadFile(dest), "aaaabbbbcc");

  // A chunk at the wrong place writes nothing and is told the size held.
  sat->Send(chunk(100, false, false, "zz"));
  // The correction comes as another welcome. Its key is the root index, a colon and the path; 10
  // is the size after the three chunks.
  auto correction = sat->NextOf("welcome");
  ASSERT_TRUE(correction);
  EXPECT_EQ(correction->offsets, (std::map<std::string, std::int64_t>{{"0:proj-a/t.jsonl", 10}}));
  // Appends grow it; a reset without partial replaces it at once.
  sat->Send(chunk(10, false, false, "dd"));
  ASSERT_TRUE(waitUntil([&] { return base::ReadFile(dest).value_or("") == "aaaabbbbccdd"; }));
  // The second chunk starts at 3, the length of "new", and so extends the replacement rather than
  // the 12 bytes held before.
  sat->Send(chunk(0, true, false, "new"));
  sat->Send(chunk(3, false, false, "er"));
  ASSERT_TRUE(waitUntil([&] { return base::ReadFile(dest).value_or("") == "newer"; }));

  // A wrong place on an unfinished first copy drops it and answers 0.
  sat->Send([&] { auto f = chunk(0, true, true, "xx"); f.path = "proj-a/u.jsonl"; return f; }());
  sat->Send([&] { auto f = chunk(7, false, false, "yy"); f.path = "proj-a/u.jsonl"; return f; }());
  correction = sat->NextOf("welcome");
  ASSERT_TRUE(correction);
  EXPECT_EQ(correction->offsets, (std::map<std::string, std::int64_t>{{"0:proj-a/u.jsonl", 0}}));
  EXPECT_FALSE(base::Exists(mirror() + "/sat1/0/proj-a/u.jsonl.part"));

  // Paths that leave the mirror are refused; a/../x is x.
  for (const char* bad : {"../x", "a/../../x", "/etc/passwd"}) {
    auto f = chunk(0, true, false, "no");
    f.path = bad;
    sat->Send(f);
  }
  auto inner = chunk(0, true, false, "ok");
  inner.path = "a/../x";
  // This goes last: frames are handled in order, so once x exists the three refused paths have
  // been dealt with and the absence checks mean something.
  sat->Send(inner);
  EXPECT_TRUE(log.Wait("link: sat1 sent a file outside its mirror: \"../x\""));
  EXPECT_TRUE(log.Wait("link: sat1 sent a file outside its mirror: \"a/../../x\""));
  ASSERT_TRUE(waitUntil([&] { return base::Exists(mirror() + "/sat1/0/x"); }));
  // Both ../x and a/../../x would land here, one level above root directory 0.
  EXPECT_FALSE(base::Exists(mirror() + "/sat1/x"));
  EXPECT_FALSE(base::Exists(mirror() + "/x"));
}

TEST_F(SatelliteHubTest, ALinkAgainOffersWhatIsHeldAndDropsUnfinishedCopies) {
  // Lays out by hand what an earlier run would have left: one finished copy and one unfinished. No
  // satellite has linked, so adoptMirrors is what lists the host.
  base::MkdirAll(mirror() + "/sat1/0/p", 0700);
  base::WriteFile(mirror() + "/sat1/0/p/a.jsonl", std::string(80, 'x'), 0600);
  base::WriteFile(mirror() + "/sat1/0/p/b.jsonl.part", "half", 0600);
  d->adoptMirrors();
  auto hosts = d->hostStatuses();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_FALSE(hosts[0].connected);
  EXPECT_TRUE(d->hostUnreachable("sat1"));

  protocol::LinkFrame welcome;
  ASSERT_TRUE(link("sat1", {"/sat/tr"}, &welcome));
  // The offset is the 80 bytes on disk, so the satellite can go on from there. The .part file is
  // not offered, and it is removed.
  EXPECT_EQ(welcome.offsets, (std::map<std::string, std::int64_t>{{"0:p/a.jsonl", 80}}));
  EXPECT_FALSE(base::Exists(mirror() + "/sat1/0/p/b.jsonl.part"));
}

TEST_F(SatelliteHubTest, ANewerLinkReplacesTheOlder) {
  LinkPeer* first = link("sat1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(link("sat1"));
  auto closed = first->Next();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Contains(closed.error().Message(), "status 1001 and reason \"replaced by a newer link\""))
      << closed.error().Message();
  // The old link's end leaves the host connected.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The pause gave the old link's handler time to reach unlink, which finds the newer link under
  // the name and returns before logging or changing the status.
  EXPECT_FALSE(d->hostUnreachable("sat1"));
  EXPECT_EQ(log.Count("disconnected"), 0);
}

TEST_F(SatelliteHubTest, DeskQuestionsWaitThreeSecondsForTheirOwnAnswer) {
  EXPECT_EQ(d->askDesk(base::Context::Background(), "sat1", {}).error().Message(), "sat1 is not linked");
  LinkPeer* sat = link("sat1");
  ASSERT_TRUE(sat);
  base::Result<protocol::Desk> one = base::Fail("unset"), two = base::Fail("unset");
  std::thread a([&] { one = d->askDesk(base::Context::Background(), "sat1", {"s1"}); });
  // Taking the first question off the link before the second thread starts fixes which frame
  // belongs to s1 and which to s2.
  auto askA = sat->NextOf("desk_ask");
  std::thread b([&] { two = d->askDesk(base::Context::Background(), "sat1", {"s2"}); });
  auto askB = sat->NextOf("desk_ask");
  ASSERT_TRUE(askA && askB);
  // Answered in the opposite order, each gets its own.
  for (auto* ask : {&*askB, &*askA}) {
    auto answer = Frame("desk");
    answer.id = ask->id;
    answer.desk = protocol::Desk{};
    answer.desk->front = ask->sessions.at(0);
    sat->Send(answer);
  }
  a.join();
  b.join();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->front, "s1");
  EXPECT_EQ(two->front, "s2");

  // Unanswered: the question fails after 3 s.
  auto started = std::chrono::steady_clock::now();
  auto none = d->askDesk(base::Context::Background(), "sat1", {});
  ASSERT_FALSE(none);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
  EXPECT_EQ(none.error().Message(),
            "sat1 did not say what is in front of it within 3s (asleep, or a satellite older than #639)");
}

TEST_F(SatelliteHubTest, ForwardedRequestsRunThroughTheLocalRoutes) {
  LinkPeer* sat = link("sat1");
  ASSERT_TRUE(sat);
  auto req = Frame("request");
  // The satellite picks the id and the hub's answer carries it back.
  req.id = 7;
  req.method = "GET";
  req.url = "/health";
  sat->Send(req);
  auto answer = sat->NextOf("response");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 7u);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
  EXPECT_FALSE(answer->body.empty());

  auto bad = Frame("request");
  bad.id = 8;
  bad.method = "BAD METHOD";
  bad.url = "/health";
  sat->Send(bad);
  answer = sat->NextOf("response");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 8u);
  // A method with a space in it makes no valid request, so the answer is a bare 400 under the same
  // id.
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(answer->body.empty());

  // A session named by a forwarded body runs on that host at once.
  auto hook = Frame("request");
  hook.id = 9;
  hook.method = "POST";
  // No route of this name is needed: the session is tied to the host by the body alone. Waiting
  // for the response makes sure that has happened.
  hook.url = "/nowhere";
  hook.body = Bytes(R"({"session_id":"abc"})");
  sat->Send(hook);
  ASSERT_TRUE(sat->NextOf("response"));
  registry::Session s;
  s.SessionID = "abc";
  EXPECT_EQ(d->hostOf(s), "sat1");

  // What changes the hub itself is refused over the link, with why.
  std::uint64_t id = 10;
  for (std::string route : {"POST /pair/start", "GET /pair/wait?token=x", "GET /pair/devices",
                                   "POST /pair/revoke", "POST /pair/end-grace", "POST /backlog/clear",
                                   "GET /backlog/clear", "POST /start-session", "POST /push/test", "POST /utterance",
                                   "GET /status"}) {
    auto asked = Frame("request");
    asked.id = ++id;
    // Splits at the first space: "GET /pair/wait?token=x" gives the method GET and the URL
    // /pair/wait?token=x.
    asked.method = route.substr(0, route.find(' '));
    asked.url = route.substr(route.find(' ') + 1);
    asked.body = Bytes("{}");
    sat->Send(asked);
    auto got = sat->NextOf("response");
    ASSERT_TRUE(got) << route;
    std::string body(got->body.begin(), got->body.end());
    if (route == "GET /status") {
      EXPECT_EQ(got->status, 200) << body;
      continue;
    }
    EXPECT_EQ(got->status, 403) << route << ": " << body;
    EXPECT_TRUE(base::HasPrefix(body, "A satellite cannot ")) << route << ": " << body;
  }
  EXPECT_TRUE(log.Wait("link: sat1 asked for POST /pair/start, which a satellite may not do; refused"));
}

// A satellite's project names are for its own sessions: they never rename
// a folder of the hub's, nor of another satellite.
TEST_F(SatelliteHubTest, ASatelliteNamesOnlyItsOwnProjects) {
  LinkPeer* sat = link("sat3");
  ASSERT_TRUE(sat);
  // The folder exists on the hub too, so the same path has to give payroll-prod for sat3 and the
  // folder's own name for the hub and for sat4.
  const std::string folder = sandbox.home() + "/Code/ledger";
  ASSERT_TRUE(base::MkdirAll(folder, 0700));
  auto named = Frame("project");
  named.cwd = folder;
  named.project = "payroll-prod";
  sat->Send(named);
  auto odd = Frame("project");
  odd.cwd = "/srv/x";
  // Holds an escape character, and counts 11 bytes: 3 for bad, 1 for the escape, 3 for [2J and 4
  // for name. The log line below gives the count, not the text.
  odd.project = "bad\x1b[2Jname";
  sat->Send(odd);
  ASSERT_TRUE(waitUntil([&] { return base::Contains(base::ReadFile(mirror() + "/sat3/projects.json").value_or(""), "payroll"); }));
  EXPECT_EQ(naming::ProjectOn("sat3", folder), "payroll-prod");
  EXPECT_EQ(naming::Project(folder), "ledger");
  EXPECT_EQ(naming::ProjectOn("sat4", folder), "ledger");
  EXPECT_TRUE(log.Wait("with a project name of 11 bytes or with control characters; ignored"));
  EXPECT_EQ(naming::ProjectOn("sat3", "/srv/x"), "x");
}

TEST_F(SatelliteHubTest, BodiesPointAtTheMirrorAndNeverOutsideIt) {
  // No connection is needed, because rewriting a body sends no frame; send would not work on this
  // link.
  auto made = std::make_shared<hostLink>("mini", std::vector<std::string>{"/Users/u/.claude/projects/"}, nullptr,
                                         base::Context::Background());
  const std::string m = cfg->StateDir + "/hosts/mini/0";
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"transcript_path":"/Users/u/.claude/projects/app/abc.jsonl","cwd":"/Users/u/src/app","n":1.50})",
       R"({"cwd":"/Users/u/src/app","n":1.5,"transcript_path":")" + m + R"(/app/abc.jsonl"})"},
      // Outside the roots, a path member is left empty.
      {R"({"transcript_path":"/home/u/.ssh/id_ed25519"})", R"({"transcript_path":""})"},
      {R"({"transcript_path":"/Users/u/.claude/projects/../../../etc/passwd"})", R"({"transcript_path":""})"},
      // Nothing to change: byte for byte.
      {R"(  {"cwd": "/x",  "transcript_path": ""})", R"(  {"cwd": "/x",  "transcript_path": ""})"},
      {R"([{"transcript_path":"/home/u/.ssh/id_ed25519"}])", R"([{"transcript_path":"/home/u/.ssh/id_ed25519"}])"},
      {"plain text", "plain text"},
      // The hooks' reader takes member names in any letter case.
      {R"({"Transcript_Path":"/home/u/hub-secret.jsonl"})", R"({"Transcript_Path":""})"},
      {R"({"transcript_path":")" + m + R"(/a.jsonl","TRANSCRIPT_PATH":"/etc/passwd"})",
       R"({"TRANSCRIPT_PATH":"","transcript_path":")" + m + R"(/a.jsonl"})"},
  };
  // A body that changes is encoded anew, which is why the expected text has its members sorted,
  // capitals first, and 1.50 written as 1.5.
  for (const auto& c : cases) EXPECT_EQ(d->rewriteLinkBody(*made, c.body), c.want) << c.body;
  // A link that announced no folders may still name only its mirror.
  auto bare = std::make_shared<hostLink>("mini", std::vector<std::string>{}, nullptr, base::Context::Background());
  EXPECT_EQ(d->rewriteLinkBody(*bare, R"({"transcript_path":"/home/u/hub-secret.jsonl"})"), R"({"transcript_path":""})");
  // A path already inside the host's mirror is kept as it is, even without roots to translate
  // from.
  EXPECT_EQ(d->rewriteLinkBody(*bare, R"({"transcript_path":")" + m + R"(/a.jsonl"})"),
            R"({"transcript_path":")" + m + R"(/a.jsonl"})");
}

TEST_F(SatelliteHubTest, ForwardedFactsStandInForThisMachines) {
  auto r = net::NewRequest("POST", "/hook/session-start", "{}");
  ASSERT_TRUE(r);
  // The attached linkReq is what marks a request as forwarded; here its facts are empty, then 42
  // and true. The pid asked about stays 1, so the answers change with the facts alone.
  r->attached = linkReq{"sat1", {}};
  EXPECT_EQ(d->requestHost(*r), "sat1");
  EXPECT_EQ(d->parentOf(*r, 1), 0);
  EXPECT_FALSE(d->nestedOf(*r, 1));
  r->attached = linkReq{"sat1", {42, true}};
  EXPECT_EQ(d->parentOf(*r, 1), 42);
  EXPECT_TRUE(d->nestedOf(*r, 1));
  EXPECT_FALSE(net::NewRequest("GET", "no-slash", ""));
}

TEST_F(SatelliteHubTest, SessionsOfAHostStayAliveADayAfterItsLinkEnds) {
  registry::Session s;
  s.SessionID = "s";
  s.ClaudePID = 55;
  s.TranscriptPath = cfg->StateDir + "/hosts/mini/0/p/s.jsonl";
  EXPECT_EQ(d->hostOf(s), "mini");
  EXPECT_FALSE(d->sessionAlive(s));  // a host with no status
  // Adds the pid but no status, so the status set below is what makes the session count as alive.
  d->noteAlive("mini", {55});
  {
    // Sets the time of loss straight in the registry instead of waiting. The inner scope matters:
    // sessionAlive locks the same mutex, which must be free by then.
    satellites& reg = d->sats();
    std::lock_guard lock(reg.mu);
    reg.status["mini"] = protocol::HostStatus{"mini", false, base::Time::Now().Add(-base::hours(23))};
  }
  EXPECT_TRUE(d->sessionAlive(s));
  {
    satellites& reg = d->sats();
    std::lock_guard lock(reg.mu);
    // Only the time changes. Pid 55 is still in the alive set, so the day's limit alone makes the
    // session dead.
    reg.status["mini"].since = base::Time::Now().Add(-base::hours(25));
  }
  EXPECT_FALSE(d->sessionAlive(s));
}

}  // namespace
}  // namespace pellora::daemon
