// The daemon's push state: devices.json, push_register, the pusher's set-up
// on the direct and relay roads against stubs on 127.0.0.1, alerts, the test
// push, and the card keeper's passes, tokens, badge and snapshot with a fake
// pusher and a clock of the test's.
#include "daemon/phone/push.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>

#include "backlog/store.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/phone/card.h"
#include "json/parse.h"
#include "json/record.h"
#include "net/server.h"
#include "net/server_test_util.h"
#include "push/push.h"

namespace pellora::daemon {
namespace {

using namespace std::chrono_literals;
using net::nettest::HTTPStub;
using net::nettest::StubAnswer;
using net::nettest::StubRequest;
using testing::HasSubstr;
using testing::Not;

// A pusher of the test's: records every push and answers from `answer`.
class FakePusher : public push::Pusher, public push::CardPusher, public push::BadgePusher {
 public:
  struct Call {
    std::string kind, token;
    push::CardPush card;
    int badge = -1;
  };
  base::Status Send(const base::Context&, const std::string& token, const push::Alert&) override {
    return record({"alert", token, {}, -1});
  }
  base::Status SendCard(const base::Context&, const std::string& token, const push::CardPush& c) override {
    return record({"card", token, c, -1});
  }
  base::Status SendBadge(const base::Context&, const std::string& token, int n) override {
    return record({"badge", token, {}, n});
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<Call> Cards() {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.kind == "card") out.push_back(c);
    return out;
  }
  void Answer(std::function<base::Status(const Call&)> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }

 private:
  base::Status record(Call c) {
    std::function<base::Status(const Call&)> a;
    {
      std::lock_guard lock(mu);
      calls.push_back(c);
      a = answer;
    }
    return a ? a(c) : base::Status{};  // outside the lock: sends may overlap
  }
  std::mutex mu;
  std::vector<Call> calls;
  std::function<base::Status(const Call&)> answer;
};

class PushTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox.state());
    logPath = sandbox.root() + "/log";
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    logger = std::make_unique<base::Logger>(logFd);
  }
  void TearDown() override {
    d.reset();
    ::close(logFd);
  }
  void Start(const std::string& config = "{}") {
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", config);
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, *logger, "test");
    ASSERT_TRUE(made) << made.error().Message();
    d = std::move(*made);
    d->isLiveProcess = [](std::int64_t) { return true; };
  }
  // A daemon with the fake pusher and the test's clock on its card.
  // Passes run when the test asks: the merge window is long.
  void StartWithFake(const std::string& config = R"({"card_merge_seconds": 3600})") {
    Start(config);
    d->SetPusher(fake);
    d->SetCardClock([this] {
      std::lock_guard lock(clockMu);
      return now;
    });
  }
  void Advance(base::Duration by) {
    std::lock_guard lock(clockMu);
    now = now.Add(by);
  }
  std::string Log() { return base::ReadFile(logPath).value_or(""); }
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  std::string devices() const { return sandbox.state() + "/devices.json"; }
  void Blocked(const std::string& id, const std::string& name) {
    d->reg->Update(id, [&](registry::Session& s) {
      s.Identity.name = name;
      s.Project = name;
      s.ClaudePID = 42;
      s.Waiting.kind = "permission";
    });
  }
  std::string KeyFile() {
    std::string path = sandbox.root() + "/apns.p8";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_free(key);
    return path;
  }

  config::testing::Sandbox sandbox;
  std::string logPath;
  int logFd = -1;
  std::unique_ptr<base::Logger> logger;
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
  std::shared_ptr<FakePusher> fake = std::make_shared<FakePusher>();
  std::mutex clockMu;
  base::Time now = base::Time::Unix(1'800'000'000, 0);
};

TEST_F(PushTest, DevicesFileForms) {
  config::testing::Sandbox::Write(devices(), "[\" tok1 \", \"\", \"tok2\"]");
  Start();
  EXPECT_THAT(Log(), HasSubstr("push: loaded 2 device token(s)"));
  ASSERT_TRUE(d->saveDevices());
  EXPECT_EQ(config::testing::Sandbox::Read(devices()),
            "{\n  \"devices\": [\n    \"tok1\",\n    \"tok2\"\n  ],\n  \"card_start_tokens\": [],\n  "
            "\"card_activities\": {}\n}");
  d.reset();

  config::testing::Sandbox::Write(devices(), R"({"devices":["a"],"card_start_tokens":[" s1 "],
    "card_activities":{"act1":{"token":"u1","started_at":0},"act2":{"token":"","started_at":5}},
    "card_replacing":{"sent_at":0,"old":["x"]},"card_dismissed":{"at":7,"owed_floor":2,"blocked":["b"]},
    "environments":{"a":"Sandbox","s1":"unknown","other":"production"}})");
  StartWithFake();
  EXPECT_THAT(Log(), HasSubstr("card: loaded 1 push-to-start token(s) and 1 card(s)"));
  EXPECT_EQ(d->tokenEnvironment("a"), "development");
  EXPECT_EQ(d->tokenEnvironment("s1"), "");
  auto snap = d->cardSnapshot();
  ASSERT_EQ(snap.activities.size(), 1u);
  EXPECT_TRUE(snap.activities[0].needs_sync);
  EXPECT_GT(snap.activities[0].started_at, 0);
  EXPECT_EQ(snap.replace_sent_at, 0);
  EXPECT_TRUE(snap.dismissed);
  ASSERT_TRUE(d->saveDevices());
  auto saved = json::Parse(config::testing::Sandbox::Read(devices()));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["environments"], json::Parse(R"({"a":"development"})").value());
  EXPECT_EQ((*saved)["card_dismissed"]["owed_floor"], 2);
  EXPECT_FALSE(saved->contains("card_replacing"));
  d.reset();

  // An unreadable file is kept aside, not written over.
  config::testing::Sandbox::Write(devices(), "{broken");
  Start();
  EXPECT_THAT(Log(), HasSubstr("push: parsing " + devices() + ": "));
  EXPECT_EQ(config::testing::Sandbox::Read(devices() + ".bad"), "{broken");
}

TEST_F(PushTest, RegisteringTokens) {
  StartWithFake(R"({"pairing": "off", "card_merge_seconds": 3600})");
  auto app = std::make_shared<hubClient>(nullptr);
  d->handleClientMessage(app, R"({"type":"push_register","token":"viaapp0123","environment":"production"})");
  EXPECT_THAT(Log(), HasSubstr("push: registered new device token viaapp01, production (1 total)"));
  d->removeDeviceToken("viaapp0123");
  std::filesystem::remove(devices());
  d->registerDeviceTokenIn("  ", "production");
  EXPECT_FALSE(base::Exists(devices()));
  d->registerDeviceTokenIn(" abcdef0123456789 ", "");
  EXPECT_THAT(Log(), HasSubstr("push: registered new device token abcdef01, - (1 total)"));
  auto first = config::testing::Sandbox::Read(devices());
  EXPECT_THAT(first, HasSubstr("\"abcdef0123456789\""));
  // The same token again: nothing written, nothing logged; a new
  // environment is saved without a registration line.
  std::filesystem::remove(devices());
  d->registerDeviceTokenIn("abcdef0123456789", "");
  EXPECT_FALSE(base::Exists(devices()));
  d->registerDeviceTokenIn("abcdef0123456789", "production");
  EXPECT_THAT(config::testing::Sandbox::Read(devices()), HasSubstr("\"production\""));
  d->registerDeviceTokenIn("second", "sandbox");
  EXPECT_THAT(Log(), HasSubstr("push: registered new device token second, development (2 total)"));
  d->removeDeviceToken("second");
  EXPECT_THAT(Log(), HasSubstr("push: removed invalid device token (1 remaining)"));

  // At most 32 tokens: the oldest makes room, in memory and in the file.
  for (int i = 0; i < 32; ++i) d->registerDeviceTokenIn(base::Sprintf("tok%02d-0123456789", i), "");
  EXPECT_THAT(Log(), HasSubstr("push: more than 32 device tokens; dropped the oldest, abcdef01"));
  EXPECT_THAT(Log(), HasSubstr("push: registered new device token tok31-01, - (32 total)"));
  auto kept = config::testing::Sandbox::Read(devices());
  EXPECT_THAT(kept, Not(HasSubstr("abcdef0123456789")));
  EXPECT_THAT(kept, HasSubstr("tok00-0123456789"));
}

TEST_F(PushTest, AlertsGoToEveryDeviceAndAGoneTokenIsRemoved) {
  StartWithFake();
  d->registerDeviceTokenIn("gone0123456789", "");
  d->registerDeviceTokenIn("abcdef0123456789", "");
  fake->Answer([](const FakePusher::Call& c) -> base::Status {
    if (c.token.starts_with("gone")) return base::Fail(push::ErrInvalidToken());
    return {};
  });
  push::Alert a;
  a.Body = "hi";
  d->sendPushAlert(a);
  ASSERT_TRUE(WaitForLog("push: delivered notification to abcdef01..."));
  ASSERT_TRUE(WaitForLog("push: removed invalid device token (1 remaining)"));
  fake->Answer([](const FakePusher::Call&) -> base::Status { return base::Fail("APNs error (status 500): "); });
  d->sendPushAlert(a);
  ASSERT_TRUE(WaitForLog("push: error sending to abcdef01...: APNs error (status 500): "));
}

// A briefing kept while nobody listens reaches the phone as an alert with
// the session's name as its title, unless it is muted.
TEST_F(PushTest, AKeptBriefingArrivesAsAnAlert) {
  StartWithFake();
  d->registerDeviceTokenIn("abcdef0123456789", "");
  protocol::BacklogItem item;
  item.id = "u7";
  item.session_id = "s1";
  item.project = "atlas";
  item.identity.name = "atlas 1";
  item.text = "The tests pass now.";
  d->keepBriefing(item, {}, "");
  ASSERT_TRUE(WaitForLog("push: delivered notification to abcdef01..."));
  auto calls = fake->Calls();
  ASSERT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == "alert"; }), 1);

  item.id = "u8";
  item.muted = true;
  d->keepBriefing(item, {}, "");
  ASSERT_TRUE(WaitForLog("backlog: u8 is muted, so it is not pushed"));
}

TEST_F(PushTest, DirectRoadThroughStubs) {
  std::atomic<int> prodStatus{400};
  HTTPStub dev([](const StubRequest&) { return StubAnswer{200, "", "", {}}; });
  HTTPStub prod([&](const StubRequest&) {
    return prodStatus == 400 ? StubAnswer{400, "{\"reason\":\"BadDeviceToken\"}", "", {}}
                             : StubAnswer{410, "{\"reason\":\"Unregistered\"}", "", {}};
  });
  sandbox.Setenv("PELLORA_APNS_DEVELOPMENT_URL", dev.URL());
  sandbox.Setenv("PELLORA_APNS_PRODUCTION_URL", prod.URL());
  Start(R"({"apns_key_file":")" + KeyFile() + R"(","apns_key_id":"KEY1234567","apns_team_id":"TEAM123456",
            "apns_environment":"production"})");
  EXPECT_THAT(Log(), HasSubstr("push: APNs hosts overridden (development " + dev.URL()));
  EXPECT_THAT(Log(),
              HasSubstr("push: transport initialized (direct, topic com.tolvo.pellora, default env production)"));
  d->registerDeviceTokenIn("abcdef0123456789", "");
  push::Alert a;
  a.Body = "hello";
  d->sendPushAlert(a);
  ASSERT_TRUE(WaitForLog("push: token abcdef01 answered on the development host; it is a development token now"));
  ASSERT_TRUE(WaitForLog("push: delivered notification to abcdef01..."));
  ASSERT_EQ(dev.Requests().size(), 1u);
  auto got = dev.Requests()[0];
  EXPECT_EQ(got.path, "/3/device/abcdef0123456789");
  EXPECT_EQ(got.header.Get("apns-topic"), "com.tolvo.pellora");
  EXPECT_EQ(got.header.Get("apns-push-type"), "alert");
  EXPECT_EQ(got.header.Get("apns-priority"), "10");
  EXPECT_FALSE(got.header.Has("apns-expiration"));
  EXPECT_THAT(config::testing::Sandbox::Read(devices()), HasSubstr("\"abcdef0123456789\": \"development\""));

  // A production token the production host calls unregistered (410) is
  // dropped, in memory and in devices.json, and not tried on the other
  // host; the development token still gets the alert.
  prodStatus = 410;
  d->registerDeviceTokenIn("gone000123456789", "production");
  d->sendPushAlert(a);
  ASSERT_TRUE(WaitForLog("push: removed invalid device token (1 remaining)"));
  ASSERT_TRUE(WaitForLog("push: delivered notification to abcdef01..."));
  EXPECT_THAT(config::testing::Sandbox::Read(devices()), Not(HasSubstr("gone000123456789")));
  auto gone = [](const StubRequest& r) { return r.path == "/3/device/gone000123456789"; };
  auto reqs = prod.Requests();
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), gone), 1);
  reqs = dev.Requests();
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), gone), 0) << "an unregistered token was tried on the other host";
  std::size_t before = prod.Requests().size();
  d->sendPushAlert(a);
  for (int i = 0; i < 400 && dev.Requests().size() < 3; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(dev.Requests().size(), 3u);
  EXPECT_EQ(prod.Requests().size(), before) << "a dropped token was pushed to again";
}

// The test push takes the whole road: POST /push/test keeps a briefing of
// the text it was given, whose alert reaches the device on the APNs stub;
// the route takes POST only.
TEST_F(PushTest, TheTestPushReachesTheDeviceWithItsText) {
  HTTPStub apns([](const StubRequest&) { return StubAnswer{200, "", "", {}}; });
  sandbox.Setenv("PELLORA_APNS_DEVELOPMENT_URL", apns.URL());
  sandbox.Setenv("PELLORA_APNS_PRODUCTION_URL", apns.URL());
  Start(R"({"apns_key_file":")" + KeyFile() + R"(","apns_key_id":"KEY1234567","apns_team_id":"TEAM123456",
            "summarize":false})");
  d->registerDeviceTokenIn("abcdef0123456789", "");
  auto router = d->routes();
  auto serve = [&](const std::string& method, const std::string& body) {
    net::ServerRequest r;
    r.method = method;
    r.request_uri = r.path = r.raw_path = "/push/test";
    r.body = body;
    net::ResponseWriter w;
    router->ServeHTTP(w, r);
    return std::pair{w.Status(), w.Body()};
  };
  EXPECT_EQ(serve("GET", "").first, 405);
  EXPECT_TRUE(d->backlog->Items().empty());

  EXPECT_EQ(serve("POST", R"({"text":" The deploy is done. "})"),
            (std::pair<int, std::string>{200, "{\"status\":\"sent\"}\n"}));
  ASSERT_TRUE(WaitForLog("push: delivered notification to abcdef01..."));
  auto items = d->backlog->Items();
  ASSERT_EQ(items.size(), 1u);
  auto reqs = apns.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/3/device/abcdef0123456789");
  EXPECT_EQ(reqs[0].header.Get("apns-push-type"), "alert");
  EXPECT_EQ(reqs[0].header.Get("apns-topic"), "com.tolvo.pellora");
  EXPECT_THAT(reqs[0].header.Get("authorization"), testing::StartsWith("bearer "));
  auto payload = json::Parse(reqs[0].body);
  ASSERT_TRUE(payload) << reqs[0].body;
  EXPECT_EQ((*payload)["aps"]["alert"]["body"], "The deploy is done.");
  EXPECT_EQ((*payload)["aps"]["alert"]["title"], "Pellora");
  EXPECT_EQ((*payload)["session_id"], "test-push");
  EXPECT_EQ((*payload)["project"], "Pellora");
  EXPECT_EQ((*payload)["turn_id"], "t0");
  EXPECT_EQ((*payload)["item_id"], items[0].id);
}

TEST_F(PushTest, CleartextOverrideIsRefused) {
  sandbox.Setenv("PELLORA_APNS_BASE_URL", "http://apns.example.com");
  Start(R"({"apns_key_file":")" + KeyFile() + R"(","apns_key_id":"KEY1234567","apns_team_id":"TEAM123456"})");
  EXPECT_THAT(Log(), HasSubstr("push: initializing APNs transport: APNs base URL \"http://apns.example.com\""));
  EXPECT_FALSE(d->cardPusher());
}

TEST_F(PushTest, RelayRoad) {
  std::mutex mu;
  int pushes = 0;
  HTTPStub relay([&](const StubRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/v1/push") {
      ++pushes;
      return StubAnswer{200, "{\"apns_status\":200}", "", {}};
    }
    return StubAnswer{200, "{}", "", {}};
  });
  config::testing::Sandbox::Write(sandbox.state() + "/relay.json",
                                  R"({"url":")" + relay.URL() + R"(","credential_id":"c1","secret":"relay-secret-7f3a"})");
  Start();
  EXPECT_THAT(Log(),
              HasSubstr("push: transport initialized (relay, topic com.tolvo.pellora, default env development)"));
  d->registerDeviceTokenIn("abcdef0123456789", "");
  d->sendPushAlert(push::Alert{});
  ASSERT_TRUE(WaitForLog("push: delivered notification to abcdef01..."));
  EXPECT_THAT(Log(), testing::Not(HasSubstr("relay-secret-7f3a")));
  auto reqs = relay.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/tokens");
  EXPECT_EQ(reqs[1].header.Get("Authorization"), "Bearer c1.relay-secret-7f3a");
}

TEST_F(PushTest, TestPushKeepsABriefing) {
  Start();
  struct Case {
    std::string body, text;
  } cases[] = {{R"({"text":" hello "})", "hello"},
               {"",
                "This is a test notification from Pellora. Push transport and doorbell playback are working "
                "correctly."},
               {"{}", ""},
               {R"({"text":")" + std::string(8001, 'x') + R"("})", ""}};
  std::string fixed = cases[1].text;
  for (const auto& c : cases) {
    net::ServerRequest r;
    r.method = "POST";
    r.body = c.body;
    net::ResponseWriter w;
    d->handlePushTest(w, r);
    EXPECT_EQ(w.Body(), "{\"status\":\"sent\"}\n");
    EXPECT_EQ(w.Status(), 200);
    auto items = d->backlog->Items();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().text, c.text.empty() ? fixed : c.text) << c.body.substr(0, 20);
    EXPECT_EQ(items.back().session_id, "test-push");
  }
}

TEST_F(PushTest, CardSnapshotOfAFreshDaemon) {
  Start();
  auto report = json::Parse(*json::Encode(d->cardSnapshot()));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["merge_window"], "3s");
  EXPECT_EQ((*report)["replace_after"], "7h30m0s");
  EXPECT_EQ((*report)["end_after"], "30m0s");
  EXPECT_EQ((*report)["sweep_interval"], "30s");
  EXPECT_EQ((*report)["activities"], json::Value::array());
  EXPECT_EQ((*report)["replacing"], json::Value::array());
  EXPECT_EQ((*report)["computed"]["rows"], json::Value::array());
  EXPECT_TRUE((*report)["last_pushed"].is_null());
  EXPECT_EQ((*report)["present"], false);
  EXPECT_EQ((*report)["pusher_ready"], false);
  EXPECT_GT((*report)["last_live_at"], 0);
}

TEST_F(PushTest, CardStartsUpdatesAndBacksOff) {
  StartWithFake();
  d->registerDeviceTokenIn("device0123456789", "");
  d->handleCardToken(protocol::CardToken{"card_token", "start", " STARTTOKEN0123 ", "", ""});
  EXPECT_THAT(Log(), HasSubstr("card: registered push-to-start token starttok"));
  Blocked("s1", "billing");
  d->cards().evaluate();
  auto cards = fake->Cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].token, "starttoken0123");
  EXPECT_EQ(cards[0].card.Event, "start");
  EXPECT_EQ(cards[0].card.Priority, 10);
  EXPECT_EQ(cards[0].card.AlertBody, "Billing needs you");
  EXPECT_EQ(cards[0].card.Attributes.started_at, now.Unix());
  EXPECT_EQ(cards[0].card.StaleDate, now.Add(3600s));
  auto calls = fake->Calls();
  EXPECT_EQ(calls.back().kind, "badge");
  EXPECT_EQ(calls.back().badge, 1);
  EXPECT_THAT(Log(), HasSubstr("badge: set to 1"));
  EXPECT_THAT(Log(), HasSubstr("card: push event=start activity=- token=starttok priority=10 rows=1 owed=0 result=ok"));

  // The app reports its card: it gets its first update, at 5.
  d->handleCardToken(protocol::CardToken{"card_token", "update", "UPD0123456789", " act-1 ", ""});
  EXPECT_THAT(Log(), HasSubstr("card: registered card act-1 with token upd01234 (1 known)"));
  Advance(5s);
  d->cards().evaluate();
  cards = fake->Cards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].card.Event, "update");
  EXPECT_EQ(cards[1].token, "upd0123456789");
  EXPECT_EQ(cards[1].card.Priority, 5);
  Advance(5s);
  d->cards().evaluate();
  EXPECT_EQ(fake->Cards().size(), 2u);  // nothing changed

  // A push that fails backs off, 30 s, then doubling.
  fake->Answer([](const FakePusher::Call& c) -> base::Status {
    if (c.kind == "card") return base::Fail("APNs error (status 500): ");
    return {};
  });
  Blocked("s2", "payroll");
  d->cards().evaluate();
  ASSERT_EQ(fake->Cards().size(), 3u);
  EXPECT_EQ(fake->Cards()[2].card.Priority, 10);  // a newly blocked session
  EXPECT_THAT(Log(), HasSubstr("card: push failed (1 in a row), next attempt in 30s"));
  Advance(10s);
  d->cards().evaluate();
  EXPECT_EQ(fake->Cards().size(), 3u);  // backing off
  Advance(20s);
  d->cards().evaluate();
  EXPECT_EQ(fake->Cards().size(), 4u);
  EXPECT_THAT(Log(), HasSubstr("card: push failed (2 in a row), next attempt in 1m0s"));
  auto snap = d->cardSnapshot();
  EXPECT_EQ(snap.failures, 2);
  EXPECT_EQ(snap.retry_at, now.Add(60s).Unix());

  // Nothing live for 30 minutes: the end is sent, and a failed end goes
  // again after the back-off.
  d->reg->Update("s1", [](registry::Session& s) { s.Waiting = {}; });
  d->reg->Update("s2", [](registry::Session& s) { s.Waiting = {}; });
  Advance(31min);
  d->cards().evaluate();
  cards = fake->Cards();
  EXPECT_EQ(cards.back().card.Event, "end");
  EXPECT_THAT(Log(), HasSubstr("card: nothing live for 30m0s, ending it"));
  EXPECT_EQ(d->cardSnapshot().activities.size(), 1u);
  fake->Answer(nullptr);
  Advance(5min);
  d->cards().evaluate();
  cards = fake->Cards();
  EXPECT_EQ(cards.back().card.Event, "end");
  EXPECT_EQ(cards.back().card.DismissalDate, now);
  snap = d->cardSnapshot();
  EXPECT_TRUE(snap.activities.empty());
  EXPECT_EQ(snap.ended_ids, 1);
  EXPECT_EQ(snap.failures, 0);
  EXPECT_THAT(config::testing::Sandbox::Read(devices()), HasSubstr("\"card_ended\""));
}

// The badge is known per device: one whose send failed, or one registered
// after the number went out, gets it at the next pass, and the others are
// not sent it again.
TEST_F(PushTest, EachDeviceGetsTheBadgeItLacks) {
  StartWithFake();
  d->registerDeviceTokenIn("aaaa0123456789", "");
  d->registerDeviceTokenIn("bbbb0123456789", "");
  fake->Answer([](const FakePusher::Call& c) -> base::Status {
    if (c.kind == "badge" && c.token == "bbbb0123456789") return base::Fail("APNs error (status 500): ");
    return {};
  });
  protocol::CardState one;
  one.rows.push_back({.session_id = "s1", .state = "blocked"});
  auto badges = [&] {
    std::vector<std::string> out;
    for (const auto& c : fake->Calls())
      if (c.kind == "badge") out.push_back(c.token.substr(0, 4) + "=" + std::to_string(c.badge));
    return out;
  };
  d->syncBadge(one);
  EXPECT_THAT(badges(), testing::ElementsAre("aaaa=1", "bbbb=1"));
  fake->Answer(nullptr);
  d->syncBadge(one);
  EXPECT_THAT(badges(), testing::ElementsAre("aaaa=1", "bbbb=1", "bbbb=1")) << "the failed one, again";
  d->registerDeviceTokenIn("cccc0123456789", "");
  d->syncBadge(one);
  EXPECT_THAT(badges(), testing::ElementsAre("aaaa=1", "bbbb=1", "bbbb=1", "cccc=1")) << "the new one only";
  d->syncBadge(one);
  EXPECT_EQ(badges().size(), 4u) << "every device shows 1";
  d->syncBadge(protocol::CardState{});
  EXPECT_EQ(badges().size(), 7u) << "a new number goes to all";
}

// The card's pushes of one pass go side by side: each waits here until
// the other has begun, which one after the other would never see.
TEST_F(PushTest, OneSlowDeviceDoesNotHoldTheOtherCardsPush) {
  StartWithFake();
  std::mutex m;
  std::condition_variable cv;
  int begun = 0;
  fake->Answer([&](const FakePusher::Call& c) -> base::Status {
    if (c.kind != "card") return {};
    std::unique_lock lock(m);
    ++begun;
    cv.notify_all();
    if (!cv.wait_for(lock, 5s, [&] { return begun >= 2; })) return base::Fail("the other push never began");
    return {};
  });
  d->handleCardToken(protocol::CardToken{"card_token", "update", "upd1token0123", "act-1", ""});
  d->handleCardToken(protocol::CardToken{"card_token", "update", "upd2token0123", "act-2", ""});
  Blocked("s1", "billing");
  d->cards().evaluate();
  ASSERT_EQ(fake->Cards().size(), 2u);
  EXPECT_THAT(Log(), HasSubstr("card: push event=update activity=act-1 token=upd1toke priority=5 rows=1 owed=0 result=ok"));
  EXPECT_THAT(Log(), HasSubstr("card: push event=update activity=act-2 token=upd2toke priority=5 rows=1 owed=0 result=ok"));
  fake->Answer(nullptr);
}

TEST_F(PushTest, CardTokensAndEnds) {
  StartWithFake();
  d->handleCardToken(protocol::CardToken{"card_token", "Start", "t", "", ""});
  EXPECT_THAT(Log(), HasSubstr("card: token of unknown kind \"Start\", ignoring"));
  d->handleCardToken(protocol::CardToken{"card_token", "start", "  ", "", ""});
  EXPECT_THAT(Log(), HasSubstr("card: token message with no token, ignoring"));
  d->handleCardToken(protocol::CardToken{"card_token", "update", "t", "", ""});
  EXPECT_THAT(Log(), HasSubstr("card: update token with no activity id, ignoring"));
  EXPECT_FALSE(base::Exists(devices()));

  Blocked("s1", "billing");
  d->cards().evaluate();  // computes the card the dismissal remembers
  d->handleCardToken(protocol::CardToken{"card_token", "update", "tok1", "act-1", "production"});
  d->handleCardEnded(protocol::CardEnded{"card_ended", "act-1", "dismissed"});
  EXPECT_THAT(Log(), HasSubstr("card: app reports card act-1 dismissed (0 still known)"));
  d->handleCardEnded(protocol::CardEnded{"card_ended", "act-1", "dismissed"});
  EXPECT_THAT(Log(), HasSubstr("card: app reports card act-1 dismissed (0 still known, already known to have ended)"));
  d->handleCardEnded(protocol::CardEnded{"card_ended", "act-2", ""});
  EXPECT_THAT(Log(), HasSubstr("card: app reports card act-2 - (0 still known)"));
  d->handleCardToken(protocol::CardToken{"card_token", "update", "tok2", "act-1", ""});
  EXPECT_THAT(Log(), HasSubstr("card: token for card act-1, which has ended, ignoring"));
  auto snap = d->cardSnapshot();
  EXPECT_TRUE(snap.dismissed);
  EXPECT_EQ(snap.ended_ids, 2);

  // The dismissal keeps a new card away until a session newly blocks.
  d->handleCardToken(protocol::CardToken{"card_token", "start", "st", "", ""});
  d->cards().evaluate();
  EXPECT_TRUE(fake->Cards().empty());
  Blocked("s2", "payroll");
  d->cards().evaluate();
  EXPECT_THAT(Log(), HasSubstr("card: something new since it was dismissed, it may come back"));
  ASSERT_EQ(fake->Cards().size(), 1u);
  EXPECT_EQ(fake->Cards()[0].card.Event, "start");
  EXPECT_EQ(fake->Cards()[0].card.AlertBody, "2 projects need you");
}

TEST_F(PushTest, ChangeNoticesMergeIntoOnePass) {
  StartWithFake(R"({"card_merge_seconds": 0.2})");
  d->handleCardToken(protocol::CardToken{"card_token", "start", "st", "", ""});
  Blocked("s1", "billing");
  for (int i = 0; i < 5; ++i) d->cardChanged();
  EXPECT_TRUE(d->cardSnapshot().merge_pending);
  for (int i = 0; i < 200 && fake->Cards().empty(); ++i) std::this_thread::sleep_for(25ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake->Cards().size(), 1u);
  EXPECT_FALSE(d->cardSnapshot().merge_pending);
}

}  // namespace
}  // namespace pellora::daemon
