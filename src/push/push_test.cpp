// The APNs pusher against stub servers on 127.0.0.1: the key, the provider
// token, the requests, the other-environment retry, the error mapping, the
// relay road, the Live Activity payload, and one push over TLS and HTTP/2.
#include "push/push.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/base64.h"
#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "json/parse.h"
#include "json/record.h"
#include "net/server_test_util.h"
#include "push/relay.h"

namespace pellora::push {
namespace {

using net::nettest::HTTPStub;
using net::nettest::StubAnswer;
using net::nettest::StubRequest;
using testing::HasSubstr;

// The reference handed out stays valid because the context is static: it is built on the first
// call and kept for the whole run.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Keys made by the openssl command, as a user would make them.
class Keys {
 public:
  // The order matters in one place: the public key is derived from the file the first command
  // writes. `genpkey` writes PKCS #8, while `ecparam -genkey` writes the older SEC1 form of the
  // same kind of key, so the two EC files differ in their wrapping and not in their curve.
  Keys() {
    ec = dir.File("key.p8");
    sec1 = dir.File("sec1.pem");
    rsa = dir.File("rsa.p8");
    pub = dir.File("pub.pem");
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec);
    run("openssl ec -in " + ec + " -pubout -out " + pub);
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + sec1);
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + rsa);
  }
  // Fatal assertions need a function that returns void, which is why the check sits here and not
  // in the constructor. A failure leaves only this function, so the caller goes on with its next
  // command.
  static void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd; }

  net::nettest::TempDir dir;
  std::string ec, sec1, rsa, pub;
};

// Made on first use and never deleted, so every test signs with the same key and the directory
// object is not destroyed before the process ends.
Keys& keys() {
  static Keys* k = new Keys();
  return *k;
}

// Whether `jwt` is an ES256 token signed by the key whose public half is in
// `pubFile`; its claims are returned.
std::optional<json::Value> verifyJWT(const std::string& jwt, const std::string& pubFile) {
  auto first = jwt.find('.');
  // With no dot at all `first` is npos, `first + 1` wraps to 0 and the second search also finds
  // nothing, so one check covers both cases.
  auto second = jwt.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  auto sig = base::Base64RawURLDecode(jwt.substr(second + 1));
  // A JWT carries an ES256 signature as two 32-byte big-endian numbers, r then s, with no framing;
  // any other length, such as that of a DER signature, is refused here.
  if (!sig || sig->size() != 64) return std::nullopt;
  FILE* f = std::fopen(pubFile.c_str(), "r");
  EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ECDSA_SIG* s = ECDSA_SIG_new();
  // OpenSSL verifies the DER form, so the halves are rebuilt into an ECDSA_SIG and encoded again.
  // set0 hands both numbers over to `s`, and freeing `s` later frees them too.
  ECDSA_SIG_set0(s, BN_bin2bn(sig->data(), 32, nullptr), BN_bin2bn(sig->data() + 32, 32, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself; it has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(s, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature covers the encoded header and claims with the dot between them, but not the
  // second dot. In "aa.bbb.c" that is "aa.bbb".
  std::string input = jwt.substr(0, second);
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der, len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  auto header = base::Base64RawURLDecode(jwt.substr(0, first));
  // The length leaves out both dots: in "aa.bbb.c" they are at 2 and 6, so 6 - 2 - 1 = 3
  // characters are taken from position 3.
  auto claims = base::Base64RawURLDecode(jwt.substr(first + 1, second - first - 1));
  auto h = json::Parse(std::string(header->begin(), header->end()));
  // The key ID is fixed here, so only tokens of a pusher made with KEY1234567 can pass.
  if (!h || (*h)["alg"] != "ES256" || (*h)["kid"] != "KEY1234567") return std::nullopt;
  auto c = json::Parse(std::string(claims->begin(), claims->end()));
  if (!c) return std::nullopt;
  return *c;
}

TEST(Environment, Normalized) {
  // Surrounding blanks and letter case are ignored, but abbreviations are not accepted: "prod"
  // below gives the same empty result as no value.
  EXPECT_EQ(NormalizeEnvironment("  Sandbox "), "development");
  EXPECT_EQ(NormalizeEnvironment("development"), "development");
  EXPECT_EQ(NormalizeEnvironment("PRODUCTION"), "production");
  EXPECT_EQ(NormalizeEnvironment("prod"), "");
  EXPECT_EQ(NormalizeEnvironment(""), "");
}

TEST(Key, OnlyAnECDSAKeyInPKCS8) {
  // An environment that normalizes to "" does not fail the construction; the pusher falls back to
  // development.
  auto ok = NewAPNSPusher(keys().ec, "KEY1234567", "TEAM123456", "com.tolvo.pellora", "nonsense");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->Environment(), "development");
  EXPECT_EQ((*ok)->Via(), "direct");

  auto sec1 = NewAPNSPusher(keys().sec1, "K", "T", "x", "");
  ASSERT_FALSE(sec1);
  // Only the prefix is compared, which leaves the parser's own detail after it free to vary.
  EXPECT_THAT(sec1.error().Message(), testing::StartsWith("parsing PKCS#8 private key: "));
  auto rsa = NewAPNSPusher(keys().rsa, "K", "T", "x", "");
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error().Message(), "expected ECDSA private key, got *rsa.PrivateKey");
  auto missing = NewAPNSPusher(keys().dir.File("none.p8"), "K", "T", "x", "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), testing::StartsWith("reading APNs key " + keys().dir.File("none.p8")));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the pusher reads it.
  std::ofstream(keys().dir.File("empty.p8")) << "not a key\n";
  auto noPEM = NewAPNSPusher(keys().dir.File("empty.p8"), "K", "T", "x", "");
  ASSERT_FALSE(noPEM);
  // A readable file without a PEM block has its own message, apart from those for a missing file
  // and for a key of the wrong form.
  EXPECT_EQ(noPEM.error().Message(), "decoding PEM block from " + keys().dir.File("empty.p8") + ": invalid private key");
}

TEST(SecureURL, HTTPSOrThisComputer) {
  EXPECT_TRUE(CheckSecureURL("x", "https://api.example.com"));
  EXPECT_TRUE(CheckSecureURL("x", "http://127.0.0.1:9"));
  EXPECT_TRUE(CheckSecureURL("x", "http://[::1]:9/"));
  EXPECT_FALSE(CheckSecureURL("x", "http://apns.example.com"));
  // A loopback address excuses plain http only, not other schemes.
  EXPECT_FALSE(CheckSecureURL("x", "ftp://127.0.0.1"));
}

// Two stubs, one per environment, answering from a table by environment.
struct Hosts {
  // Each handler holds its own copy of `answer` and passes its fixed environment name, so a test
  // can tell from the argument which of the two hosts was asked.
  explicit Hosts(std::function<StubAnswer(const std::string& env)> answer)
      : dev([answer](const StubRequest&) { return answer("development"); }),
        prod([answer](const StubRequest&) { return answer("production"); }) {}
  HTTPStub dev, prod;
};

// The development URL is given with a trailing slash and the production one without, so the path
// checks also cover the trimming in SetHosts. The default environment makes production the first
// host asked for a token whose environment is not known.
std::unique_ptr<APNSPusher> direct(Hosts& hosts, std::string env = "production") {
  auto p = NewAPNSPusher(keys().ec, "KEY1234567", "TEAM123456", "com.tolvo.pellora", env);
  EXPECT_TRUE(p);
  (*p)->SetHosts(hosts.dev.URL("/"), hosts.prod.URL());
  return std::move(*p);
}

// An empty `why` gives an empty body, not a JSON object with an empty reason.
StubAnswer reason(int status, const std::string& why) {
  return StubAnswer{status, why.empty() ? "" : "{\"reason\":\"" + why + "\"}", "application/json", {}};
}

TEST(Direct, AlertRequestAndProviderToken) {
  Hosts hosts([](const std::string&) { return StubAnswer{200, "", "", {}}; });
  auto p = direct(hosts, "development");
  // The fields are filled by position, in the order Alert declares them; the last two, AttentionID
  // and InterruptionLevel, are empty, which selects the ordinary form of the notification.
  Alert a{"Billing", "Tests pass", "u1", "s1", "t1", "billing", "#112233", "cat", "", ""};
  ASSERT_TRUE(p->Send(bg(), "abcdef0123", a));
  auto got = hosts.dev.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(hosts.prod.Requests().empty());
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/3/device/abcdef0123");
  EXPECT_EQ(got[0].header.Get("apns-topic"), "com.tolvo.pellora");
  EXPECT_EQ(got[0].header.Get("apns-push-type"), "alert");
  EXPECT_EQ(got[0].header.Get("apns-priority"), "10");
  EXPECT_FALSE(got[0].header.Has("apns-expiration"));
  EXPECT_EQ(got[0].header.Get("content-type"), "application/json");
  auto auth = got[0].header.Get("authorization");
  // The seven characters of "bearer " are cut off below, so the prefix has to be confirmed first.
  ASSERT_TRUE(auth.starts_with("bearer "));
  auto claims = verifyJWT(auth.substr(7), keys().pub);
  ASSERT_TRUE(claims) << auth;
  EXPECT_EQ((*claims)["iss"], "TEAM123456");
  EXPECT_TRUE((*claims)["iat"].is_number_integer());
  auto body = json::Parse(got[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["aps"]["sound"], "default");
  EXPECT_EQ((*body)["aps"]["thread-id"], "s1");
  EXPECT_EQ((*body)["aps"]["mutable-content"], 1);
  EXPECT_EQ((*body)["aps"]["alert"]["title"], "Billing");
  EXPECT_EQ((*body)["item_id"], "u1");
  EXPECT_EQ((*body)["colour"], "#112233");

  // The attention form, and the badge.
  a.AttentionID = "a1";
  // Setting AttentionID alone changes the payload's form: the same alert loses its sound and item
  // ID and moves from the session's thread to a shared one. Its empty InterruptionLevel is sent as
  // "passive".
  ASSERT_TRUE(p->Send(bg(), "abcdef0123", a));
  ASSERT_TRUE(p->SendBadge(bg(), "abcdef0123", 0));
  got = hosts.dev.Requests();
  ASSERT_EQ(got.size(), 3u);
  auto att = json::Parse(got[1].body);
  EXPECT_EQ((*att)["aps"]["interruption-level"], "passive");
  EXPECT_EQ((*att)["aps"]["thread-id"], "pellora-attention");
  EXPECT_FALSE((*att)["aps"].contains("sound"));
  EXPECT_EQ((*att)["kind"], "attention");
  EXPECT_FALSE(att->contains("item_id"));
  // The whole body is compared: a count of 0 must be written out, since that is what clears the
  // badge on the device, and nothing that would show an alert may come with it.
  EXPECT_EQ(got[2].body, "{\"aps\":{\"badge\":0}}");
  EXPECT_EQ(got[2].header.Get("apns-priority"), "5");
  EXPECT_EQ(got[2].header.Get("apns-push-type"), "alert");
}

TEST(Direct, AnswersAndTheOtherEnvironment) {
  struct Case {
    std::string name;
    // What each host answers. Production is asked first, because the pusher is made for it and the
    // token is unknown at that point.
    StubAnswer prod, dev;
    std::string err;  // "" success, "invalid" ErrInvalidToken
    // How many requests reach development: 1 when production's reason points to a wrong
    // environment (BadDeviceToken, BadEnvironmentKeyInToken), 0 when the reason is final.
    std::size_t devCalls;
    // Whether the learn callback runs, which takes a success on the other host; being refused by
    // both teaches nothing.
    bool learnt;
  } cases[] = {
      {"dev token on prod", reason(400, "BadDeviceToken"), reason(200, ""), "", 1, true},
      {"bad on both", reason(400, "BadDeviceToken"), reason(400, "BadDeviceToken"), "invalid", 1, false},
      {"env key then gone", reason(400, "BadEnvironmentKeyInToken"), reason(410, "Unregistered"), "invalid", 1, false},
      {"gone", reason(410, "Unregistered"), reason(200, ""), "invalid", 0, false},
      {"not for topic", reason(400, "DeviceTokenNotForTopic"), reason(200, ""), "invalid", 0, false},
      {"other 400", reason(400, "PayloadEmpty"), reason(200, ""), "APNs error (status 400): PayloadEmpty", 0, false},
      {"500 empty", StubAnswer{500, "", "", {}}, reason(200, ""), "APNs error (status 500): ", 0, false},
  };
  for (const auto& c : cases) {
    // Hosts, pusher and map are new for each case, so an environment learnt in one cannot steer
    // the next.
    Hosts hosts([&](const std::string& env) { return env == "production" ? c.prod : c.dev; });
    auto p = direct(hosts);
    std::vector<std::pair<std::string, std::string>> learnt;
    std::map<std::string, std::string> envs;
    // An unknown token gives "" here, which leaves the pusher on its own environment; the learn
    // callback below fills the same map, so the next lookup finds the answer.
    p->SetEnvironments([&](const std::string& t) { return envs[t]; },
                       [&](const std::string& t, const std::string& e) {
                         learnt.emplace_back(t, e);
                         envs[t] = e;
                       });
    auto st = p->Send(bg(), "tok", Alert{});
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else if (c.err == "invalid") {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(IsInvalidToken(st.error())) << c.name;
      EXPECT_EQ(st.error().Message(), "invalid or unregistered device token");
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
      EXPECT_FALSE(IsInvalidToken(st.error()));
    }
    // Production is asked exactly once even when development refuses too: the retry goes one way
    // and does not return.
    EXPECT_EQ(hosts.prod.Requests().size(), 1u) << c.name;
    EXPECT_EQ(hosts.dev.Requests().size(), c.devCalls) << c.name;
    EXPECT_EQ(learnt.size(), c.learnt ? 1u : 0u) << c.name;
    if (c.learnt) {
      EXPECT_EQ(learnt[0].second, "development");
      // The next push goes to development first.
      ASSERT_TRUE(p->Send(bg(), "tok", Alert{}));
      // Production stays at the single request of the first push, while development goes from 1,
      // the retry, to 2.
      EXPECT_EQ(hosts.prod.Requests().size(), 1u);
      EXPECT_EQ(hosts.dev.Requests().size(), 2u);
    }
  }
}

TEST(Direct, ProviderTokenLastsFiftyMinutesAndARefusedOneIsDropped) {
  std::atomic<int> status{200};
  Hosts hosts([&](const std::string&) {
    return status == 200 ? StubAnswer{200, "", "", {}} : reason(403, "ExpiredProviderToken");
  });
  auto p = direct(hosts);
  base::Time t0 = base::Time::Unix(1'800'000'000, 0);
  base::Time now = t0;
  // The clock reads `now` by reference, so assigning to it moves the pusher's time with no
  // waiting.
  p->SetClock([&] { return now; });
  // Indexes the requests in sending order, which works because each push in this test makes
  // exactly one request to production.
  auto jwtOf = [&](std::size_t i) { return hosts.prod.Requests().at(i).header.Get("authorization"); };
  ASSERT_TRUE(p->Send(bg(), "t", Alert{}));
  now = t0.Add(std::chrono::minutes(49));
  ASSERT_TRUE(p->Send(bg(), "t", Alert{}));
  EXPECT_EQ(jwtOf(0), jwtOf(1));
  // The limit itself counts as expired: at 49 minutes the token is reused, at 50 it is signed
  // again.
  now = t0.Add(std::chrono::minutes(50));
  ASSERT_TRUE(p->Send(bg(), "t", Alert{}));
  EXPECT_NE(jwtOf(1), jwtOf(2));
  auto claims = verifyJWT(jwtOf(2).substr(7), keys().pub);
  ASSERT_TRUE(claims);
  // ECDSA signatures may differ even over the same claims, so unequal tokens alone would not prove
  // a new issue time; the claim does.
  EXPECT_EQ((*claims)["iat"], now.Unix());

  // Refused: the next push signs anew, but not again within 20 minutes.
  status = 403;
  now = now.Add(std::chrono::minutes(1));
  // This push, one minute after the last signing, still carries the cached token. Its refusal
  // comes back as an ordinary error and drops that token for later pushes; this one is not
  // repeated.
  auto st = p->Send(bg(), "t", Alert{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "APNs error (status 403): ExpiredProviderToken");
  now = now.Add(std::chrono::seconds(1));
  (void)p->Send(bg(), "t", Alert{});
  // Push 4 comes a second after the drop and is signed anew. It is refused too, but the last drop
  // is only a second old, so its token is kept and push 5 carries it again.
  EXPECT_NE(jwtOf(3), jwtOf(4));
  (void)p->Send(bg(), "t", Alert{});
  EXPECT_EQ(jwtOf(4), jwtOf(5));
}

TEST(Payload, LiveActivityEvents) {
  // One CardPush serves the whole test, so fields set for one event are still set for the events
  // after it.
  CardPush c;
  c.Event = "update";
  c.Timestamp = base::Time::Unix(100, 0);
  c.State.updated_at = 100;
  auto update = CardPayload(c);
  ASSERT_TRUE(update);
  // Comparing the full text fixes the key order too, and shows that empty rows are written as []
  // while unset dates, attributes and alert are left out.
  EXPECT_EQ(*update,
            "{\"aps\":{\"content-state\":{\"owed\":0,\"rows\":[],\"more\":0,\"updated_at\":100},\"event\":\"update\","
            "\"timestamp\":100}}");
  c.Event = "start";
  c.StaleDate = base::Time::Unix(3700, 0);
  c.Attributes.started_at = 100;
  auto start = json::Parse(*CardPayload(c));
  EXPECT_EQ((*start)["aps"]["attributes-type"], "PelloraCardAttributes");
  EXPECT_EQ((*start)["aps"]["attributes"]["started_at"], 100);
  // A start carries an alert even when its title and body are empty; the end below, with the same
  // empty texts, has none.
  EXPECT_EQ((*start)["aps"]["alert"]["title"], "");
  EXPECT_EQ((*start)["aps"]["stale-date"], 3700);
  c.Event = "end";
  c.DismissalDate = base::Time::Unix(100, 0);
  auto end = json::Parse(*CardPayload(c));
  EXPECT_EQ((*end)["aps"]["dismissal-date"], 100);
  EXPECT_FALSE((*end)["aps"].contains("alert"));
  c.Event = "stop";
  auto bad = CardPayload(c);
  ASSERT_FALSE(bad);
  // An unknown event is refused while the payload is built, with the name quoted in the error.
  EXPECT_EQ(bad.error().Message(), "unknown Live Activity event \"stop\"");
}

TEST(Direct, CardPushHeaders) {
  Hosts hosts([](const std::string&) { return StubAnswer{200, "", "", {}}; });
  auto p = direct(hosts);
  CardPush c;
  c.Event = "update";
  // Priority and Expiration stay 0, so the headers show their defaults: priority 5, and the stale
  // date, 2000000000, as the expiration.
  c.StaleDate = base::Time::Unix(2'000'000'000, 0);
  ASSERT_TRUE(p->SendCard(bg(), "tok", c));
  auto got = hosts.prod.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.Get("apns-topic"), "com.tolvo.pellora.push-type.liveactivity");
  EXPECT_EQ(got[0].header.Get("apns-push-type"), "liveactivity");
  EXPECT_EQ(got[0].header.Get("apns-priority"), "5");
  EXPECT_EQ(got[0].header.Get("apns-expiration"), "2000000000");
}

// A relay stub of its five routes.
struct RelayStub {
  RelayStub()
      : server([this](const StubRequest& r) {
          // Tests replace `push` between requests under the same lock, so the handler sees either
          // the old answer or the new one whole.
          std::lock_guard lock(mu);
          // The credential travels as its ID and secret joined by a dot; anything else gets a 401,
          // so a push that succeeds also proves the header.
          if (r.header.Get("Authorization") != "Bearer c1.s1") return StubAnswer{401, "{\"error\":\"who\"}", "", {}};
          if (r.path == "/v1/tokens") return StubAnswer{200, "{}", "", {}};
          if (r.path == "/v1/tokens/forget") return StubAnswer{200, "", "", {}};
          if (r.path == "/v1/push") return push;
          return StubAnswer{404, "", "", {}};
        }) {}
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.path);
    return out;
  }
  std::mutex mu;
  StubAnswer push{200, "{\"apns_status\":200,\"apns_reason\":\"\"}", "", {}};
  // Declared last because members are built in order and destroyed in reverse: the lock and the
  // answer exist before the server can call the handler, and outlive it.
  HTTPStub server;
};

TEST(Relay, RegisterThenPushAndForget) {
  RelayStub relay;
  auto p = NewRelayPusher(RelayCredential{relay.server.URL("/"), "c1", "s1", ""}, "com.tolvo.pellora", "sandbox");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Via(), "relay");
  EXPECT_EQ((*p)->Environment(), "development");
  ASSERT_TRUE((*p)->SendBadge(bg(), "tok", 3));
  // The first push of a token registers it with the relay before delivering.
  EXPECT_THAT(relay.paths(), testing::ElementsAre("/v1/tokens", "/v1/push"));
  auto body = json::Parse(relay.server.Requests()[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["token"], "tok");
  EXPECT_EQ((*body)["environment"], "development");
  EXPECT_EQ((*body)["push_type"], "alert");
  EXPECT_EQ((*body)["priority"], 5);
  // With no expiration the relay is sent an explicit 0, where the direct road leaves the header
  // out.
  EXPECT_EQ((*body)["expiration"], 0);
  EXPECT_EQ((*body)["payload"]["aps"]["badge"], 3);
  EXPECT_FALSE(body->contains("topic"));
  ASSERT_TRUE((*p)->Send(bg(), "tok", Alert{}));
  // Only one request is added to the first two: the token is remembered as registered.
  EXPECT_EQ(relay.paths().size(), 3u);

  {
    std::lock_guard lock(relay.mu);
    relay.push = StubAnswer{403, "{\"error\":\"token_not_registered\"}", "", {}};
  }
  auto st = (*p)->Send(bg(), "tok", Alert{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "push relay refused: token not registered");
  EXPECT_TRUE(IsRelayRefused(st.error()));
  // When the relay says it doesn't know the token, the pusher registers it again and repeats the
  // push once. That makes three requests after the first three, and the second refusal is what the
  // caller gets.
  EXPECT_THAT(relay.paths(), testing::ElementsAre("/v1/tokens", "/v1/push", "/v1/push", "/v1/push", "/v1/tokens",
                                                  "/v1/push"));

  // The relay's answer of a gone token: the pusher tells it to forget.
  {
    std::lock_guard lock(relay.mu);
    // The relay's own status is 200 because the relay did its work; what APNs said is inside the
    // body and is mapped as on the direct road.
    relay.push = StubAnswer{200, "{\"apns_status\":410,\"apns_reason\":\"Unregistered\"}", "", {}};
  }
  st = (*p)->Send(bg(), "tok", Alert{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsInvalidToken(st.error()));
  EXPECT_EQ(relay.paths().back(), "/v1/tokens/forget");

  {
    std::lock_guard lock(relay.mu);
    // A 200 whose body lacks the APNs status must not pass for a delivery.
    relay.push = StubAnswer{200, "{}", "", {}};
  }
  st = (*p)->Send(bg(), "tok", Alert{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "push relay refused: unreadable answer");
  {
    std::lock_guard lock(relay.mu);
    relay.push = StubAnswer{500, "", "", {}};
  }
  st = (*p)->Send(bg(), "tok", Alert{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "push relay refused (status 500): 500 Internal Server Error");
}

TEST(Relay, IncompleteOrCleartextCredential) {
  // The secret is empty, so construction fails before any request is made.
  auto p = NewRelayPusher(RelayCredential{"https://r", "c1", "", ""}, "t", "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "relay credential is incomplete; run `pellora relay enroll <invite>`");
  EXPECT_FALSE(NewRelayPusher(RelayCredential{"http://relay.example.com", "c1", "s1", ""}, "t", ""));
}

// One push over TLS and HTTP/2 to a Node stub, trusted through SSL_CERT_FILE.
TEST(Direct, OverTLSAndHTTP2) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  net::nettest::TempDir dir;
  std::string key = dir.File("tls.key"), cert = dir.File("tls.crt");
  Keys::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert);
  std::string script = std::string(PELLORA_TESTDATA) + "/fakes/apns/h2stub.js";
  std::string out = dir.File("out");
  // The shell puts node in the background and prints its process ID, so closing the pipe doesn't
  // wait for the server. Node's output goes to a file, where the test polls for the port and later
  // for the request.
  std::string cmd = "node " + script + " " + key + " " + cert + " " + keys().pub + " 200 x > " + out + " 2>&1 & echo $!";
  FILE* f = ::popen(cmd.c_str(), "r");
  char pid[32] = "";
  ASSERT_NE(std::fgets(pid, sizeof pid, f), nullptr);
  ::pclose(f);
  auto stopNode = [&] { (void)std::system(("kill " + std::string(pid)).c_str()); };
  std::string port;
  // Waits at most 200 x 50 ms, 10 seconds.
  for (int i = 0; i < 200 && port.empty(); ++i) {
    auto text = base::ReadFile(out);
    // The port counts only once its line is complete; otherwise a half-written number could be
    // taken.
    if (text && text->find('\n') != std::string::npos) port = text->substr(0, text->find('\n'));
    if (port.empty()) ::usleep(50'000);
  }
  if (port.empty()) {
    stopNode();
    FAIL() << "the stub did not start";
  }
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // The pusher is made and used while SSL_CERT_FILE names the stub's certificate, so it is in
  // force whether trust is loaded at construction or on connecting.
  auto p = NewAPNSPusher(keys().ec, "KEY1234567", "TEAM123456", "com.tolvo.pellora", "development");
  ASSERT_TRUE(p);
  (*p)->SetBaseURL("https://127.0.0.1:" + port);
  // The result is kept and checked only after the stub is stopped, so a failed push doesn't leave
  // node running.
  auto st = (*p)->Send(bg(), "abcdef01", Alert{});
  ::unsetenv("SSL_CERT_FILE");
  std::string lines;
  for (int i = 0; i < 100; ++i) {
    lines = base::ReadFile(out).value_or("");
    // Two complete lines are needed, the port and the request's record; the record may reach the
    // file after the push has returned.
    if (std::count(lines.begin(), lines.end(), '\n') >= 2) break;
    ::usleep(50'000);
  }
  stopNode();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(lines, HasSubstr("\"version\":\"h2\""));
  EXPECT_THAT(lines, HasSubstr("\"path\":\"/3/device/abcdef01\""));
  // The stub was given the public key on its command line; its "ok" is followed by the key ID and
  // team of the provider token.
  EXPECT_THAT(lines, HasSubstr("\"token\":\"ok KEY1234567 TEAM123456\""));
}

}  // namespace
}  // namespace pellora::push
