// The pairing store: codes and tokens, claims and the wrong-code limit,
// waiting for a claim, credentials, revoking, the grace and paired.json.
#include "pairing/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/time.h"

namespace pellora::pairing {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A store in a folder of its own whose clock stands still until moved.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellora-pairing-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/paired.json";
    store = open();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::unique_ptr<Store> open() {
    auto s = Store::Open(path);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return nullptr;
    (*s)->SetClock([this] {
      if (onWaiterThread) waiterReadTheClock = true;
      return now;
    });
    return std::move(*s);
  }
  Paired pair(const std::string& name) {
    auto p = store->PairDirect(name, "ios", "grace");
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : Paired{};
  }
  std::string claimError(const std::string& token, const std::string& code) {
    auto c = store->Claim(token, code, "Phone", "ios");
    return c ? "claimed" : c.error().Message();
  }

  std::string dir, path;
  base::Time now = base::Time::Unix(1'800'000'000, 0);
  // Wait reads the clock once it found the pairing, just before it blocks.
  static thread_local bool onWaiterThread;
  std::atomic<bool> waiterReadTheClock{false};
  std::unique_ptr<Store> store;
};

thread_local bool StoreTest::onWaiterThread = false;

TEST(PairingCodes, TypedCodesAreNormalised) {
  struct {
    const char* typed;
    const char* normal;
  } cases[] = {
      {"abcd-efgh", "ABCDEFGH"}, {"ABCD EFGH", "ABCDEFGH"}, {" 0o1I-lL ", "001111"},
      {"AB-CD EF", "ABCDEF"},    {"ab_cd", "AB_CD"},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseCode(c.typed), c.normal) << c.typed;
}

TEST(PairingLinks, AddressesAreEscapedAndTokensPass) {
  EXPECT_EQ(PairURL("ws://box.tail1.ts.net:8791/ws", "aZ09-_aZ09-_aZ09-_aZ09"),
            "pellora://pair?u=ws%3A%2F%2Fbox.tail1.ts.net%3A8791%2Fws&t=aZ09-_aZ09-_aZ09-_aZ09");
  EXPECT_EQ(PairURL("ws://[fd7a::1]:8791/ws", "t"), "pellora://pair?u=ws%3A%2F%2F%5Bfd7a%3A%3A1%5D%3A8791%2Fws&t=t");
  EXPECT_EQ(queryEscape("a b+c~é"), "a%20b%2Bc~%C3%A9");
}

TEST(PairingLinks, BearerCredentials) {
  struct {
    const char* header;
    const char* credential;
  } cases[] = {
      {"Bearer qmx_abc", "qmx_abc"}, {"BEARER  qmx_abc ", "qmx_abc"}, {"  bearer qmx_abc", "qmx_abc"},
      {"Bearer ", ""},               {"Basic qmx_abc", ""},           {"qmx_abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BearerToken(c.header), c.credential) << c.header;
}

TEST_F(StoreTest, StartOpensAPendingPairingWithTokenAndCode) {
  auto p = store->Start();
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::regex_match(p->Token, std::regex("[A-Za-z0-9_-]{22}"))) << p->Token;
  EXPECT_TRUE(std::regex_match(p->Code, std::regex("[0-9A-HJKMNP-TV-Z]{8}"))) << p->Code;
  EXPECT_EQ(p->Expires, now.Add(600s));
  EXPECT_FALSE(std::filesystem::exists(path)) << "pending pairings are not written";
}

TEST_F(StoreTest, TypedCodesMatchInEveryAcceptedForm) {
  for (auto form : {+[](std::string c) { return c; },
                    +[](std::string c) {
                      for (char& ch : c) ch = static_cast<char>(std::tolower(ch));
                      return c;
                    },
                    +[](std::string c) { return c.substr(0, 4) + "-" + c.substr(4); },
                    +[](std::string c) { return c.substr(0, 4) + "  " + c.substr(4); },
                    +[](std::string c) {
                      for (char& ch : c) ch = ch == '0' ? 'O' : ch == '1' ? 'I' : ch;
                      return c;
                    },
                    +[](std::string c) {
                      for (char& ch : c) ch = ch == '0' ? 'o' : ch == '1' ? 'l' : ch;
                      return c;
                    }}) {
    auto p = store->Start();
    ASSERT_TRUE(p);
    std::string typed = form(p->Code);
    auto claimed = store->Claim("", typed, "Phone", "ios");
    ASSERT_TRUE(claimed) << typed << ": " << claimed.error().Message();
    EXPECT_EQ(claimed->device.Via, "code");
  }
  auto p = store->Start();
  ASSERT_TRUE(p);
  EXPECT_EQ(claimError("", p->Code + "."), kWrongCode) << "a stray character makes it wrong";
}

TEST_F(StoreTest, FiveWrongCodesCloseThePairings) {
  auto first = store->Start();
  ASSERT_TRUE(first);
  now = now.Add(1s);
  auto second = store->Start();
  ASSERT_TRUE(second);
  // A token of no pairing counts no attempt; nor does a claim with nothing.
  EXPECT_EQ(claimError("nosuchtoken", ""), kWrongCode);
  EXPECT_EQ(claimError("", ""), kWrongCode);
  for (int i = 1; i < kMaxWrongCodes; ++i) EXPECT_EQ(claimError("", "ZZZZZZZZ"), kWrongCode) << i;
  EXPECT_EQ(claimError("", "ZZZZZZZZ"), kTooManyWrongCodes);
  EXPECT_EQ(claimError("", first->Code), kWrongCode);
  EXPECT_EQ(claimError("", second->Code), kWrongCode);
  EXPECT_EQ(claimError(first->Token, ""), kWrongCode) << "the closed pairing's link is gone too";
  // A pairing opened after the wrong codes has none counted against it.
  auto third = store->Start();
  ASSERT_TRUE(third);
  EXPECT_EQ(claimError("", third->Code), "claimed");
}

TEST_F(StoreTest, ATokenWinsOverAWrongCodeAndPendingPairingsExpire) {
  auto p = store->Start();
  ASSERT_TRUE(p);
  auto claimed = store->Claim(" " + p->Token + " ", "WRONGWRO", "Pad", "");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->device.Via, "link");
  EXPECT_EQ(claimError(p->Token, ""), kWrongCode) << "a pairing is claimed once";

  auto late = store->Start();
  ASSERT_TRUE(late);
  now = now.Add(600s);
  EXPECT_EQ(claimError(late->Token, ""), kWrongCode);
}

TEST_F(StoreTest, WaitReportsClaimedGoneOrTimedOut) {
  EXPECT_EQ(store->Wait("never-issued", now.Add(60s)).second, WaitResult::kGone);

  // Claimed while two waiters wait: both wake with the device.
  auto p = store->Start();
  ASSERT_TRUE(p);
  std::pair<std::optional<Device>, WaitResult> seen[2];
  std::thread waiters[2];
  for (int i = 0; i < 2; ++i) waiters[i] = std::thread([&, i] { seen[i] = store->Wait(p->Token, now.Add(60s)); });
  std::this_thread::sleep_for(50ms);  // lets them block; a later start only shortens the wait
  auto claimed = store->Claim(p->Token, "", "Pad", "ios");
  ASSERT_TRUE(claimed);
  for (auto& t : waiters) t.join();
  for (const auto& [device, result] : seen) {
    EXPECT_EQ(result, WaitResult::kClaimed);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->ID, claimed->device.ID);
  }
  // A wait that comes after the claim still learns of it.
  auto after = store->Wait(p->Token, now.Add(60s));
  EXPECT_EQ(after.second, WaitResult::kClaimed);
  ASSERT_TRUE(after.first);
  EXPECT_EQ(after.first->Name, "Pad");

  // The caller's deadline comes first: a time-out, at the deadline.
  auto open = store->Start();
  ASSERT_TRUE(open);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(store->Wait(open->Token, now.Add(200ms)).second, WaitResult::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 190ms);

  // Closed by wrong codes while waited on: a time-out, then gone.
  WaitResult blocked = WaitResult::kClaimed;
  std::thread waiter([&] {
    onWaiterThread = true;
    blocked = store->Wait(open->Token, now.Add(2s)).second;
  });
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !waiterReadTheClock && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  for (int i = 0; i < kMaxWrongCodes; ++i) (void)store->Claim("", "ZZZZZZZZ", "", "");
  waiter.join();
  EXPECT_EQ(blocked, WaitResult::kTimeout);
  EXPECT_EQ(store->Wait(open->Token, now.Add(10ms)).second, WaitResult::kGone);

  // The expiry comes first: gone.
  auto expiring = store->Start();
  ASSERT_TRUE(expiring);
  now = now.Add(600s);
  EXPECT_EQ(store->Wait(expiring->Token, now.Add(60s)).second, WaitResult::kGone);
}

TEST_F(StoreTest, TheFileHoldsHashesOnly) {
  ASSERT_TRUE(store->Init());
  EXPECT_EQ(readFile(path), "{\n  \"devices\": []\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Paired p = pair("  Ana's iPhone ");
  EXPECT_TRUE(std::regex_match(p.credential, std::regex("qmx_[A-Za-z0-9_-]{43}"))) << p.credential;
  EXPECT_TRUE(std::regex_match(p.device.ID, std::regex("dev_[0-9a-f]{6}"))) << p.device.ID;
  EXPECT_EQ(p.device.Name, "Ana's iPhone");
  std::string file = readFile(path);
  EXPECT_NE(file.find(R"("hash": ")" + p.device.Hash + "\""), std::string::npos) << file;
  EXPECT_TRUE(std::regex_match(p.device.Hash, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(file.find("qmx_"), std::string::npos) << file;
  EXPECT_EQ(file.find("\"grace\":"), std::string::npos) << file;

  // What was written reads back.
  auto again = open();
  ASSERT_TRUE(again);
  auto devices = again->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].ID, p.device.ID);
  EXPECT_EQ(devices[0].PairedAt, now);
  EXPECT_TRUE(again->Verify(p.credential));

  std::ofstream(path) << "{not json";
  auto broken = Store::Open(path);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("parsing " + path + ": ")) << broken.error().Message();
}

TEST_F(StoreTest, DeviceNamesAreTrimmedAndCutOnACharacter) {
  struct {
    std::string given, kept;
  } cases[] = {
      {"", "a device"},
      {" \t ", "a device"},
      {std::string(100, 'x'), std::string(80, 'x')},
      // A two-byte character across the 80th byte is left out whole.
      {std::string(79, 'x') + "é", std::string(79, 'x')},
      {std::string(78, 'x') + "é", std::string(78, 'x') + "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(pair(c.given).device.Name, c.kept) << c.given;
}

TEST_F(StoreTest, VerifyWritesLastSeenAtMostOnceAMinute) {
  Paired p = pair("Pad");
  auto lastSeen = [&] {
    auto again = Store::Open(path);
    return again ? (*again)->Devices().at(0).LastSeen : base::Time();
  };
  EXPECT_FALSE(store->Verify("Pad"));
  EXPECT_FALSE(store->Verify(p.credential.substr(4))) << "without its prefix";
  EXPECT_FALSE(store->Verify("qmx_" + std::string(43, 'A')));

  // The pairing wrote the file less than a minute ago.
  now = now.Add(30s);
  ASSERT_TRUE(store->Verify(" " + p.credential + " "));
  EXPECT_EQ(store->Devices().at(0).LastSeen, now);
  EXPECT_EQ(lastSeen(), now.Add(-30s));
  now = now.Add(31s);
  ASSERT_TRUE(store->Verify(p.credential));
  EXPECT_EQ(lastSeen(), now);
  now = now.Add(10s);
  ASSERT_TRUE(store->Verify(p.credential));
  EXPECT_EQ(lastSeen(), now.Add(-10s));
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(lastSeen(), now);
}

TEST_F(StoreTest, RevokeByIdOrByANameOfOneDevice) {
  Paired a = pair("Pad");
  Paired b = pair("pad");
  Paired c = pair("Ana's Mac");
  struct {
    std::string key, error;
  } refusals[] = {
      {" ", "which device? Give its id or name, as `pellora devices` shows them"},
      {"PAD", R"(2 devices are called "PAD"; give the id instead)"},
      {"Phone", "no paired device is called \"Phone\"; `pellora devices` lists them"},
  };
  for (const auto& r : refusals) {
    auto revoked = store->Revoke(r.key);
    ASSERT_FALSE(revoked) << r.key;
    EXPECT_EQ(revoked.error().Message(), r.error);
  }
  auto byID = store->Revoke(b.device.ID);
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->Name, "pad");
  auto byName = store->Revoke("ana's MAC");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->ID, c.device.ID);
  EXPECT_FALSE(store->Verify(c.credential));
  ASSERT_EQ(store->Devices().size(), 1u);
  EXPECT_EQ(store->Devices()[0].ID, a.device.ID);
}

TEST_F(StoreTest, ARevokeWhoseWriteFailsLeavesTheDevicePaired) {
  Paired a = pair("Pad");
  Paired b = pair("Mac");
  // A folder where the file goes makes every write fail (even for root).
  std::filesystem::rename(path, path + ".kept");
  std::filesystem::create_directories(path + "/in-the-way");
  auto revoked = store->Revoke("Pad");
  ASSERT_FALSE(revoked);
  auto devices = store->Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].ID, a.device.ID) << "back in its place";
  EXPECT_EQ(devices[1].ID, b.device.ID);
  EXPECT_TRUE(store->Verify(a.credential));
  // A device whose pairing cannot be written is not paired at all.
  EXPECT_FALSE(store->PairDirect("Watch", "", "grace"));
  EXPECT_EQ(store->Devices().size(), 2u);
  auto p = store->Start();
  ASSERT_TRUE(p);
  EXPECT_FALSE(store->Claim(p->Token, "", "Watch", ""));
  std::filesystem::remove_all(path);
  EXPECT_TRUE(store->Claim(p->Token, "", "Watch", "")) << "the pairing stayed open";
}

TEST_F(StoreTest, TheGraceIsBegunOnce) {
  auto [none, noWrite] = store->EndGrace();
  EXPECT_FALSE(none);
  EXPECT_TRUE(noWrite);
  EXPECT_FALSE(std::filesystem::exists(path)) << "ending no grace writes nothing";

  auto [began, saved] = store->BeginGrace(14 * 24h);
  EXPECT_TRUE(began);
  EXPECT_TRUE(saved);
  EXPECT_EQ(store->InGrace(), now.Add(14 * 24h));
  EXPECT_EQ(store->BeginGrace(1h).first, false);

  now = now.Add(14 * 24h);
  EXPECT_FALSE(store->InGrace()) << "over at its until time";
  auto [wasRunning, written] = store->EndGrace();
  EXPECT_FALSE(wasRunning);
  EXPECT_TRUE(written);
  auto state = store->GraceState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Ended);
  EXPECT_NE(readFile(path).find("\"ended\": true"), std::string::npos);

  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->BeginGrace(1h).first) << "an ended grace is never begun again";
  EXPECT_FALSE(reopened->InGrace());
}

}  // namespace
}  // namespace pellora::pairing
