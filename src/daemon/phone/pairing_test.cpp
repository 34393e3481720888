// The pairing gate's modes and the upgrade grace's reach, the claim
// limiter, and the addresses a pairing link offers.
#include "daemon/phone/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "net/server.h"
#include "pairing/store.h"

namespace pellora::daemon {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// A daemon of its own sandbox; `ranBefore` leaves a state.json as an
// earlier run would have.
class GateTest : public testing::Test {
 protected:
  // The config and state files are written before the daemon is made, because openPairing chooses
  // the pairing mode once, at start. A failed ASSERT here ends only Start, not the test that
  // called it.
  void Start(const std::string& config, bool ranBefore = false) {
    std::filesystem::create_directories(sandbox.state());
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", config);
    // With this file present and no paired.json, openPairing takes its ranBefore branch and begins
    // the upgrade grace. Without it the start counts as a first one and pairing is required at
    // once.
    if (ranBefore) config::testing::Sandbox::Write(sandbox.state() + "/state.json", R"({"version":1,"sessions":[]})");
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    ASSERT_TRUE(made) << made.error().Message();
    d = std::move(*made);
  }
  // A connection from `remote` identified by the gate, as /ws does it.
  std::pair<std::shared_ptr<hubClient>, std::optional<protocol::DevicePaired>> connect(const std::string& remote,
                                                                                       const std::string& query = "") {
    // The request has no Authorization header, so deviceFor finds no device. The client can get a
    // device here only by being paired under the grace, which needs pairing=1 in `query`.
    net::ServerRequest r;
    r.remote_addr = remote;
    r.raw_query = query;
    auto c = std::make_shared<hubClient>(nullptr);
    auto paired = d->identifyClient(*c, r);
    return {c, paired};
  }
  // The status a gated route answers a request from `remote`.
  int gated(const std::string& remote) {
    net::ServerRequest r;
    r.method = "POST";
    r.path = "/reply";
    r.remote_addr = remote;
    net::ResponseWriter w;
    // requirePaired itself answers only 401, so a 501 can come only from this inner handler and
    // shows that the gate let the request through.
    d->requirePaired([](net::ResponseWriter& ok, net::ServerRequest&) { ok.WriteHeader(501); })(w, r);
    return w.Status();
  }
  std::string paired() const { return sandbox.state() + "/paired.json"; }

  // Members are destroyed in reverse order, so the daemon goes first, before the config and logger
  // it was made with and the sandbox that holds its files.
  config::testing::Sandbox sandbox;
  base::Logger logger{2};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
};

TEST_F(GateTest, TheGraceCoversOnlyThisComputerAndTheTailnet) {
  Start(R"({"listen_addr": ""})", /*ranBefore=*/true);
  ASSERT_TRUE(d->pairs);
  ASSERT_TRUE(d->pairs->InGrace());
  // Pairing is on, yet not required while the grace runs. That leaves the decision to
  // unpairedMayAct, which then goes by nearPeer alone.
  EXPECT_FALSE(d->pairingRequired());
  struct {
    std::string remote;
    bool covered;
  } peers[] = {
      {"127.0.0.1:50312", true},       {"[::1]:50312", true},      {"100.101.102.103:50312", true},
      {"192.168.1.20:50312", false},   {"[fd7a::1]:50312", false}, {"[::ffff:192.168.1.20]:1", false},
  };
  for (const auto& p : peers) {
    SCOPED_TRACE(p.remote);
    auto [c, none] = connect(p.remote);
    EXPECT_FALSE(none);
    EXPECT_EQ(d->mayAct(*c, "reply"), p.covered);
    // mayAct looks in unpairedMessageTypes before it asks about the grace, so this type passes for
    // peers out of its reach too.
    EXPECT_EQ(d->mayAct(*c, "presence"), true);
    EXPECT_EQ(d->clientSeesSessions(*c), p.covered);
    EXPECT_EQ(gated(p.remote), p.covered ? 501 : 401);
    auto state = d->pairingStateFor(*c);
    ASSERT_TRUE(state);
    // The state is worked out per client: in the same grace a LAN peer is told that pairing is
    // required and a loopback peer that it is not. The end of the grace is given only to near
    // peers.
    EXPECT_EQ(state->required, !p.covered);
    EXPECT_EQ(state->grace_until.has_value(), p.covered);

    // Asking to be paired as it connects works only where the grace reaches.
    auto [pairing, credential] = connect(p.remote, "pairing=1&device_name=Pad&platform=ios");
    EXPECT_EQ(credential.has_value(), p.covered);
    EXPECT_EQ(pairing->device.empty(), !p.covered);
  }
  // Three of the six peers are covered, and each of them was paired once, by its second
  // connection. All three gave the name Pad, so a repeated name makes a new device instead of
  // replacing one.
  EXPECT_EQ(d->pairs->Devices().size(), 3u);
  auto [notOne, none] = connect("127.0.0.1:1", "pairing=true&device_name=Pad");
  EXPECT_FALSE(none) << "only pairing=1 asks";

  // Once the grace ends, the unpaired may still do what needs no pairing.
  ASSERT_TRUE(d->pairs->EndGrace().first);
  // mayAct and requirePaired ask the store about the grace on each call and keep nothing of it on
  // the client, so its end also binds connections that are already open. Being on loopback no
  // longer helps.
  auto [local, nothing] = connect("127.0.0.1:50312");
  EXPECT_TRUE(d->mayAct(*local, "presence"));
  EXPECT_TRUE(d->mayAct(*local, "feed_subscribe"));
  EXPECT_FALSE(d->mayAct(*local, "reply"));
  EXPECT_FALSE(d->mayAct(*local, "commands_request"));
  EXPECT_EQ(gated("127.0.0.1:50312"), 401);
}

TEST_F(GateTest, ACredentialPairsTheConnectionAndTheRequest) {
  // With no state.json there is no grace, and the address used below is a LAN one. Whatever is
  // allowed in the loop is therefore owed to the credential alone.
  Start(R"({"listen_addr": ""})");
  ASSERT_TRUE(d->pairingRequired());
  auto made = d->pairs->PairDirect("Pad", "ios", "code");
  ASSERT_TRUE(made);
  // The scheme is accepted in any letter case and with an extra space after it. The same
  // credential serves all three rounds, so checking it does not use it up.
  for (std::string scheme : {"Bearer ", "BEARER ", "bearer  "}) {
    net::ServerRequest r;
    r.remote_addr = "192.168.1.20:50312";
    r.header.Set("Authorization", scheme + made->credential);
    auto c = std::make_shared<hubClient>(nullptr);
    // An empty result is right for a known device: identifyClient returns a DevicePaired only when
    // it has just paired the client and has a new credential to hand over. Success shows in
    // c->device.
    EXPECT_FALSE(d->identifyClient(*c, r));
    EXPECT_EQ(c->device, made->device.ID) << scheme;
    EXPECT_EQ(c->deviceName, "Pad");
    EXPECT_TRUE(d->mayAct(*c, "reply"));
    EXPECT_TRUE(d->clientSeesSessions(*c));
    net::ResponseWriter w;
    r.method = "POST";
    r.path = "/reply";
    d->requirePaired([](net::ResponseWriter& ok, net::ServerRequest&) { ok.WriteHeader(501); })(w, r);
    EXPECT_EQ(w.Status(), 501);
  }
  auto [stranger, none] = connect("127.0.0.1:50312");
  EXPECT_FALSE(d->mayAct(*stranger, "reply"));
  // Message types that only ask for something are gated like those that act, since they are not
  // among the unpaired types.
  for (const char* reads : {"backlog_play", "commands_request", "style_get"}) EXPECT_FALSE(d->mayAct(*stranger, reads));
}

// An unpairing that falls between a connection's credential check and its
// joining the hub: the connection is let in only while its device is paired.
TEST_F(GateTest, AConnectionUnpairedAsItJoinsIsLeftOut) {
  Start(R"({"listen_addr": ""})");
  auto kept = d->pairs->PairDirect("Pad", "ios", "code");
  auto gone = d->pairs->PairDirect("Old", "ios", "code");
  ASSERT_TRUE(kept && gone);
  // Does the credential check without joining the hub, which holds a client in the gap between the
  // two steps.
  auto identified = [&](const std::string& credential) {
    net::ServerRequest r;
    r.remote_addr = "127.0.0.1:50312";
    r.header.Set("Authorization", "Bearer " + credential);
    auto c = std::make_shared<hubClient>(nullptr);
    (void)d->identifyClient(*c, r);
    return c;
  };
  auto pad = identified(kept->credential);
  auto old = identified(gone->credential);
  ASSERT_EQ(old->device, gone->device.ID);
  // Revoke is called on the store directly, not through handleUnpair, so no connection is closed.
  // `old` still carries the device ID it was given before, and only admitClient's second look can
  // catch it.
  ASSERT_TRUE(d->pairs->Revoke(gone->device.ID));
  EXPECT_EQ(d->admitClient(old, 32), -1);
  // admitClient puts the client in the hub before it looks the device up, so the -1 alone does not
  // show that the client was taken out again.
  EXPECT_TRUE(d->hub->clientsOf(gone->device.ID).empty());
  // The total is 1, not 2, because the refused client no longer counts.
  EXPECT_EQ(d->admitClient(pad, 32), 1);
  EXPECT_EQ(d->hub->clientsOf(kept->device.ID).size(), 1u);
}

TEST_F(GateTest, TheModes) {
  // Off, whatever its letter case: everyone may act, and the store is
  // opened but no file is made.
  Start(R"({"listen_addr": "", "pairing": "  OFF "})", /*ranBefore=*/true);
  // openPairing sets `pairs` before it returns for pairing being off, and that return comes before
  // BeginGrace and Init. An earlier run therefore starts no grace in this mode.
  EXPECT_TRUE(d->pairs);
  EXPECT_FALSE(std::filesystem::exists(paired()));
  auto [c, none] = connect("192.168.1.20:50312");
  EXPECT_TRUE(d->mayAct(*c, "reply"));
  EXPECT_FALSE(d->pairingStateFor(*c));
  EXPECT_EQ(gated("192.168.1.20:1"), 501);
}

TEST_F(GateTest, AFreshInstallRequiresPairingFromTheStart) {
  // A value that is not recognised leaves pairing required; it does not turn it off.
  Start(R"({"listen_addr": "", "pairing": "maybe"})");
  EXPECT_TRUE(d->pairingRequired());
  // The empty list must be on disk after the first start. A later start that found state.json but
  // no paired.json would take the daemon for one older than pairing and begin a grace.
  EXPECT_EQ(config::testing::Sandbox::Read(paired()), "{\n  \"devices\": []\n}\n");
  auto [c, none] = connect("127.0.0.1:50312", "pairing=1&device_name=Pad");
  EXPECT_FALSE(none) << "no grace on a fresh install";
  EXPECT_FALSE(d->mayAct(*c, "reply"));
}

TEST_F(GateTest, ABrokenStoreLeavesEveryAppUnpaired) {
  std::filesystem::create_directories(sandbox.state());
  // Written before Start, so that the store fails to open. openPairing then returns before its
  // grace branch, and ranBefore has no effect.
  config::testing::Sandbox::Write(paired(), "{broken");
  Start(R"({"listen_addr": ""})", /*ranBefore=*/true);
  EXPECT_FALSE(d->pairs);
  // A null store counts as pairing required, so a file that cannot be read closes the gate instead
  // of opening it.
  EXPECT_TRUE(d->pairingRequired());
  auto [c, none] = connect("127.0.0.1:50312", "pairing=1");
  EXPECT_FALSE(none);
  EXPECT_FALSE(d->mayAct(*c, "reply"));
  auto state = d->pairingStateFor(*c);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->required);
  EXPECT_FALSE(state->paired);
  EXPECT_FALSE(state->grace_until);
  EXPECT_EQ(config::testing::Sandbox::Read(paired()), "{broken") << "left for the user to mend";
}

TEST(ClaimLimiter, CountsEachHostAndAllHostsInFixedWindows) {
  claimLimiter limits;
  base::Time t0 = base::Time::Unix(1'800'000'000, 0);
  // The window opens at the first claim, t0 + 1 s, and these claims use up all 30 of the host's
  // places.
  for (int i = 0; i < claimLimiter::kPerHost; ++i) ASSERT_TRUE(limits.allow("192.168.1.20", t0.Add(1s))) << i;
  EXPECT_FALSE(limits.allow("192.168.1.20", t0.Add(2s)));
  // Only 59 s have passed since the window began, so this is the host's 32nd claim in it. At t0 +
  // 62 s it is 61 s, more than kWindow, and the count starts again.
  EXPECT_FALSE(limits.allow("192.168.1.20", t0.Add(60s))) << "refusals count too, within the window";
  EXPECT_TRUE(limits.allow("127.0.0.1", t0.Add(2s))) << "another host has its own count";
  EXPECT_TRUE(limits.allow("192.168.1.20", t0.Add(62s))) << "a new window after 60 s";

  // All hosts together have a ceiling of their own.
  claimLimiter all;
  int allowed = 0;
  for (int host = 0; host < 10; ++host) {
    // No host goes past its own 30, so only the common ceiling refuses. Of the 300 claims, the
    // first four hosts take 4 × 30 = 120 and the other six get none.
    for (int i = 0; i < claimLimiter::kPerHost; ++i) allowed += all.allow("10.0.0." + std::to_string(host), t0);
  }
  EXPECT_EQ(allowed, claimLimiter::kAllHosts);
  EXPECT_TRUE(all.allow("10.0.0.1", t0.Add(61s)));
}

TEST(ClaimLimiter, TheLinksTokenPassesAFullCeilingAndIPv6CountsByItsBlock) {
  const base::Time t0 = base::Time::Unix(1'800'000'000, 0);
  claimLimiter limits;
  for (int host = 0; host < 4; ++host) {
    for (int i = 0; i < claimLimiter::kPerHost; ++i) ASSERT_TRUE(limits.allow("10.0.0." + std::to_string(host), t0));
  }
  EXPECT_FALSE(limits.allow("100.64.0.9", t0)) << "four hosts filled the ceiling";
  // With a token, allow returns after the host's count and before it touches the common one, which
  // already stands past 120.
  EXPECT_TRUE(limits.allow("100.64.0.9", t0, /*withToken=*/true)) << "the phone's link still pairs";
  // A token does not lift the host's own count.
  for (int i = 0; i < claimLimiter::kPerHost; ++i) (void)limits.allow("100.64.0.7", t0, true);
  // The 31st claim of this host. Its own count is checked before the token is considered.
  EXPECT_FALSE(limits.allow("100.64.0.7", t0, true));

  // Addresses of one /64 share a count; another /64 has its own.
  claimLimiter v6;
  for (int i = 0; i < claimLimiter::kPerHost; ++i) {
    // The last group varies, but limiterKey clears the lower 64 bits, so all 30 addresses are
    // counted under 2001:db8:1:2::/64.
    ASSERT_TRUE(v6.allow("2001:db8:1:2::" + std::to_string(i + 1), t0)) << i;
  }
  // The ffff is in the fifth group, past the first 64 bits, so this is the 31st claim of the same
  // block. The next address differs in the fourth group and gets a key of its own.
  EXPECT_FALSE(v6.allow("2001:db8:1:2:ffff::1", t0));
  EXPECT_TRUE(v6.allow("2001:db8:1:3::1", t0));
}

// pairAddressesFor with the fake `tailscale` of test/fakes on the path.
class PairAddressesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/tailscale", sandbox.bin() + "/tailscale");
    // The sandbox's directory comes first, so the lookup runs the fake even where a real
    // `tailscale` is installed.
    sandbox.Setenv("PATH", sandbox.bin() + ":/usr/bin:/bin");
    std::string status = sandbox.root() + "/status.json";
    // The name ends in a dot and the expected URLs have none, so the lookup must drop it. The IPv4
    // address is listed second, yet it must be the one compared with the listen address.
    config::testing::Sandbox::Write(status, R"({"BackendState":"Running","Self":{"DNSName":"box.tail1.ts.net.",)"
                                            R"("TailscaleIPs":["fd7a::1","100.101.102.103"]}})");
    sandbox.Setenv("FAKE_TAILSCALE_STATUS", status);
  }
  // The offer as "kind url" lines and the note.
  std::pair<std::vector<std::string>, std::string> offer(const std::string& listen, bool loopback = false) {
    // The background context sets no deadline, so a lookup that hangs is ended by its own limit
    // alone.
    pairOffer o = pairAddressesFor(base::Context::Background(), listen, loopback);
    std::vector<std::string> lines;
    for (const auto& a : o.addresses) {
      lines.push_back(a.kind + " " + a.url);
      // Links stay empty here; handlePairStart fills them in once it has a token.
      EXPECT_TRUE(a.link.empty());
    }
    return {lines, o.note};
  }
  config::testing::Sandbox sandbox;
};

TEST_F(PairAddressesTest, OnlyLoopbackAndTailnetAddressesAreOffered) {
  using lines = std::vector<std::string>;
  const std::string loopbackNote = "this daemon listens on loopback only";
  const std::string clearNote = "is neither loopback nor a tailnet address";
  const std::string nameNote = "Tailscale did not say this machine's MagicDNS name";
  struct {
    std::string listen;
    bool loopback;
    lines addresses;
    std::string note;
  } cases[] = {
      {"127.0.0.1:8791", false, {"local ws://127.0.0.1:8791/ws"}, loopbackNote},
      {"localhost:8791", false, {"local ws://127.0.0.1:8791/ws"}, loopbackNote},
      {"[::1]:8791", false, {"local ws://127.0.0.1:8791/ws"}, loopbackNote},
      {":8791", false, {"tailnet ws://box.tail1.ts.net:8791/ws", "local ws://127.0.0.1:8791/ws"}, ""},
      {"0.0.0.0:8791", false, {"tailnet ws://box.tail1.ts.net:8791/ws", "local ws://127.0.0.1:8791/ws"}, ""},
      {"[::]:8791", false, {"tailnet ws://box.tail1.ts.net:8791/ws", "local ws://127.0.0.1:8791/ws"}, ""},
      {"100.101.102.103:8791", true, {"tailnet ws://box.tail1.ts.net:8791/ws", "local ws://127.0.0.1:8791/ws"}, ""},
      {"100.101.102.103:8791", false, {"tailnet ws://box.tail1.ts.net:8791/ws"}, ""},
      // A tailnet address that is not this computer's, as Tailscale says.
      {"100.64.9.9:8791", false, {"configured ws://100.64.9.9:8791/ws"}, nameNote},
      {"192.168.1.20:8791", false, {}, clearNote},
      {"192.168.1.20:8791", true, {"local ws://127.0.0.1:8791/ws"}, clearNote},
      {"box.example.org:8791", false, {}, clearNote},
      {"[fd7a::1]:8791", true, {"local ws://127.0.0.1:8791/ws"}, clearNote},
      {"", false, {}, "the client listener is off (listen_addr is empty), so nothing can connect to pair"},
      {"8791", false, {}, R"(listen_addr "8791" is not host:port)"},
  };
  // The order of the addresses is part of the expectation: the tailnet one comes before the local
  // one. A listener on one tailnet address gets the local entry only when `loopback` is set, while
  // a wildcard address already takes in 127.0.0.1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto [addresses, note] = offer(c.listen, c.loopback);
    EXPECT_EQ(addresses, c.addresses);
    // An empty note is compared exactly, because HasSubstr("") would match any note.
    if (c.note.empty()) {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_THAT(note, HasSubstr(c.note));
    }
  }
}

TEST_F(PairAddressesTest, WithoutATailnetOnlyThisComputerIsOffered) {
  sandbox.Setenv("FAKE_TAILSCALE_EXIT", "1");
  // A failed lookup on a wildcard address adds no note, as the local address can still be offered.
  // For a tailnet listen address the address itself is offered as "configured", with the note
  // about the name.
  EXPECT_EQ(offer(":8791"), (std::pair<std::vector<std::string>, std::string>{{"local ws://127.0.0.1:8791/ws"}, ""}));
  auto [tailnetHost, note] = offer("100.101.102.103:8791");
  EXPECT_EQ(tailnetHost, std::vector<std::string>{"configured ws://100.101.102.103:8791/ws"});
  EXPECT_THAT(note, HasSubstr("MagicDNS name"));

  // A status that hangs costs at most the lookup's 5 s.
  sandbox.Setenv("FAKE_TAILSCALE_EXIT", std::nullopt);
  sandbox.Setenv("FAKE_TAILSCALE_SLEEP", "30");
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(offer(":8791").first, std::vector<std::string>{"local ws://127.0.0.1:8791/ws"});
  // The bound lies between the lookup's 5 s and the fake's 30 s sleep: it leaves room for a slow
  // machine but fails if the lookup waits for the command to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
}

}  // namespace
}  // namespace pellora::daemon
