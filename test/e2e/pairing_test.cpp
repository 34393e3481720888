// Pairing with the real daemon: a code opened on the local API and claimed
// by an app on the app listener, the credential that then opens the gate,
// the upgrade grace of a daemon that ran before pairing, unpairing a device
// with live connections, and the claim route's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <regex>

#include "base/time.h"
#include "e2e.h"
#include "e2e/wavspeech.h"
#include "e2e/webturn.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The HTTP refusal ends with this newline. The WebSocket refusal has the same words without it, so
// its check cuts off the last character.
constexpr std::string_view kRefusal =
    "This device isn't paired with Pellora, so it can't act on your sessions. "
    "Run `pellora pair` on the computer running Pellora and scan the code.\n";

// An app's WebSocket, with a credential when given, and its hello.
struct App {
  // Owned by the App, and null when the connection could not be made.
  std::unique_ptr<net::WebSocket> ws;
  // The first frame, parsed; JSON null if it could not be read.
  nlohmann::json hello;
};

App Connect(const std::string& addr, const std::string& query = "", const std::string& credential = "") {
  net::DialOptions options;
  // The scheme is in capitals on purpose: it must be matched without regard to case. The revoked
  // credential is later sent as "Bearer".
  if (!credential.empty()) options.header.Set("Authorization", "BEARER " + credential);
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws" + query, options);
  EXPECT_TRUE(ws) << ws.error().Message();
  if (!ws) return {};
  // The hello is taken off the connection here, so a later NextOf starts with what follows it.
  auto hello = (*ws)->Read(Ctx());
  EXPECT_TRUE(hello) << hello.error().Message();
  return App{std::move(*ws), hello ? nlohmann::json::parse(hello->data) : nlohmann::json()};
}

// The next frame of `type`, skipping others; null when the connection ends.
nlohmann::json NextOf(net::WebSocket& ws, const std::string& type) {
  // The search is bounded by frames, not by time: after fifty of other types the result is null,
  // as it is when the connection ends.
  for (int i = 0; i < 50; ++i) {
    auto m = ws.Read(Ctx());
    if (!m) return nullptr;
    // Binary frames are skipped before parsing, since their bytes need not be JSON.
    if (m->kind != net::MessageKind::kText) continue;
    auto v = nlohmann::json::parse(m->data);
    if (v.value("type", "") == type) return v;
  }
  return nullptr;
}

// Whether a message past the unpaired apps' 64 KiB limit is read and
// answered, rather than closing the connection.
bool ReadsALargeMessage(net::WebSocket& ws) {
  // The padding alone is 100 << 10 = 102400 bytes, against a limit of 64 * 1024 = 65536.
  std::string big = R"({"type":"style_get","pad":")" + std::string(100 << 10, 'x') + "\"}";
  // A successful write alone proves little, as the daemon may still close on reading it. Only the
  // "style" answer shows that the message was taken in.
  return ws.Write(Ctx(), big, net::MessageKind::kText, std::chrono::seconds(10)) && !NextOf(ws, "style").is_null();
}

// Whether the daemon ends the connection (before kPatience).
bool Ends(net::WebSocket& ws) {
  // Frames already on their way are read and dropped until a Read fails. A connection that still
  // delivers after 1000 frames counts as not ended.
  for (int i = 0; i < 1000; ++i) {
    if (!ws.Read(Ctx())) return true;
  }
  return false;
}

class PairingTest : public DaemonTest {
 protected:
  // A briefing waiting in the backlog, which only a paired app's hello shows.
  void KeepOneBriefing() {
    // Must be written before the daemon starts, which then finds it as its waiting backlog. The
    // time is the present one, so the briefing isn't an old one.
    std::ofstream(home.State() + "/backlog.json")
        << R"([{"id":"u7","session_id":"s1","turn_id":"t1","project":"web","identity":{"name":"web"},)"
        << R"("text":"The linter found nothing.","needs_input":false,"ts":")" << base::Time::Now().FormatRFC3339Nano()
        << R"(","digested":false}])";
  }
};

// Follows one device through its whole life: refused, paired by code, let in with its credential,
// and unpaired again. An unpaired app stays connected throughout, to be counted and to be left out
// of the closing.
TEST_F(PairingTest, AnAppPairsByCodeAndItsCredentialOpensTheGate) {
  // A backlog file alone doesn't make this a daemon that ran before pairing: the log line awaited
  // below says pairing is required from the first start. The grace test writes state.json for
  // that.
  KeepOneBriefing();
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");
  d.WaitForLog("pairing: required from the first start; run `pellora pair` to pair a phone or Mac");

  auto refused = AppPost(addr, "/reply", R"({"session_id":"s1","text":"go"})");
  EXPECT_EQ(refused.status_code, 401);
  EXPECT_EQ(refused.body, kRefusal);

  // An unpaired app sees no briefings and may not ask for commands.
  App stranger = Connect(addr);
  // Empty although a briefing is waiting; the paired app further down is shown it.
  EXPECT_EQ(stranger.hello["backlog"], nlohmann::json::array());
  EXPECT_EQ(stranger.hello["pairing"], nlohmann::json::parse(R"({"required":true,"paired":false})"));
  ASSERT_TRUE(stranger.ws->Write(Ctx(), R"({"type":"commands_request","session_id":"s1"})", net::MessageKind::kText,
                                 std::chrono::seconds(10)));
  auto required = NextOf(*stranger.ws, "pairing_required");
  EXPECT_EQ(required["refused"], "commands_request");
  // The same sentence as the HTTP refusal, less its closing newline.
  EXPECT_EQ(required["detail"], std::string(kRefusal.substr(0, kRefusal.size() - 1)));

  // Opening a pairing goes to the daemon's local API through `d`, while the claim goes to the app
  // listener at `addr`.
  auto started = Post(d, "/pair/start", "");
  ASSERT_EQ(started.status_code, 200);
  auto start = nlohmann::json::parse(started.body);
  std::string code = start["code"];
  // The alphabet leaves out I, L, O and U, which are easily misread or misheard.
  EXPECT_TRUE(std::regex_match(code, std::regex("^[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}$"))) << code;
  std::string token = start["token"];
  EXPECT_EQ(token.size(), 22u);
  // The daemon listens on loopback only, so there is one address to offer, and the note says why.
  ASSERT_EQ(start["addresses"].size(), 1u) << started.body;
  EXPECT_EQ(start["addresses"][0]["kind"], "local");
  // The WebSocket address is percent-encoded inside the link. The match stops before the port,
  // which differs from run to run.
  EXPECT_THAT(start["addresses"][0]["link"].get<std::string>(), StartsWith("pellora://pair?u=ws%3A%2F%2F127.0.0.1%3A"));
  EXPECT_THAT(start["addresses"][0]["link"].get<std::string>(), HasSubstr("&t=" + token));
  EXPECT_THAT(start["note"].get<std::string>(), HasSubstr("loopback only"));
  EXPECT_FALSE(d.LogMatch(R"(pairing: opened a pairing, good until (\d\d:\d\d:\d\d))").empty());

  // The command line waits while the app claims the code, typed loosely.
  auto waited = std::async(std::launch::async, [&] { return Get(d, "GET", "/pair/wait?token=" + token); });
  // The wait above runs on a thread of its own, because it stays open until the code is claimed.
  // It holds references to `d` and `token`, so neither may change before get(). If an ASSERT
  // leaves the test early, the future's destructor still waits for that thread.
  std::string typed = code;
  // Lower-cases the letters and leaves digits and the hyphen alone, so K7QM-2F9X would be typed
  // k7qm-2f9x.
  for (char& c : typed) c = static_cast<char>(std::tolower(c));
  auto claim = AppPost(addr, "/pair", R"({"code":")" + typed + R"(","name":"Pad","platform":"ios"})");
  ASSERT_EQ(claim.status_code, 200) << claim.body;
  auto claimed = nlohmann::json::parse(claim.body);
  std::string deviceID = claimed["device_id"], credential = claimed["credential"];
  EXPECT_TRUE(std::regex_match(deviceID, std::regex("dev_[0-9a-f]{6}"))) << deviceID;
  EXPECT_THAT(credential, StartsWith("qmx_"));
  EXPECT_FALSE(claimed["daemon"].get<std::string>().empty());
  d.WaitForLog("pairing: paired Pad (" + deviceID + ", ios) by code from 127.0.0.1");
  // Blocks until the waiting request is answered, which the claim has brought about.
  auto wait = waited.get();
  ASSERT_EQ(wait.status_code, 200);
  auto device = nlohmann::json::parse(wait.body);
  EXPECT_EQ(device["id"], deviceID);
  EXPECT_EQ(device["via"], "code");
  EXPECT_EQ(Get(d, "GET", "/pair/wait?token=" + token).status_code, 200) << "a late wait still learns of it";
  // A token that belongs to no pairing is answered 410, so a waiting command line can tell it from
  // a finished pairing.
  EXPECT_EQ(Get(d, "GET", "/pair/wait?token=nosuchtoken").status_code, 410);

  // The file keeps a hash of 64 hex digits for the device. The credential's prefix must not occur
  // in it, which shows that the credential isn't stored in the clear.
  std::string file = ReadAll(home.State() + "/paired.json");
  EXPECT_TRUE(std::regex_search(file, std::regex(R"("hash": "[0-9a-f]{64}")"))) << file;
  EXPECT_THAT(file, Not(HasSubstr("qmx_")));

  auto passed = AppPost(addr, "/reply", R"({"session_id":"s1","text":"go"})",
                        {{"Authorization", "BEARER " + credential}});
  // Only the gate is tested. The session s1 was never set up, so any status but 401 will do.
  EXPECT_NE(passed.status_code, 401) << passed.body;

  // Reconnected with its credential, the app is paired and sees the backlog.
  App pad = Connect(addr, "", credential);
  EXPECT_EQ(pad.hello["pairing"]["paired"], true);
  EXPECT_EQ(pad.hello["pairing"]["device_id"], deviceID);
  // The size is asserted first because the next line indexes into the array.
  ASSERT_EQ(pad.hello["backlog"].size(), 1u);
  EXPECT_EQ(pad.hello["backlog"][0]["id"], "u7");
  EXPECT_TRUE(ReadsALargeMessage(*pad.ws));

  auto devices = nlohmann::json::parse(Get(d, "GET", "/pair/devices").body);
  EXPECT_EQ(devices["required"], true);
  // The one unpaired client is the stranger, still connected from the start of the test.
  EXPECT_EQ(devices["unpaired"], 1);
  ASSERT_EQ(devices["devices"].size(), 1u);
  EXPECT_EQ(devices["devices"][0]["connected"], 1);

  // Unpairing ends the device's connections, and only those.
  App again = Connect(addr, "", credential);
  // The device is named in lower case although it paired as Pad; names are matched regardless of
  // case.
  auto revoked = Post(d, "/pair/revoke", R"({"device":"pad"})");
  ASSERT_EQ(revoked.status_code, 200);
  // Two were closed, `pad` and `again`, which share the credential. The stranger's connection
  // isn't counted.
  EXPECT_EQ(nlohmann::json::parse(revoked.body),
            nlohmann::json::parse(R"({"device":")" + deviceID + R"(","name":"Pad","closed":2})"));
  d.WaitForLog("pairing: unpaired Pad (" + deviceID + "), closing 2 connection(s)");
  EXPECT_TRUE(Ends(*pad.ws));
  EXPECT_TRUE(Ends(*again.ws));
  // Unpairing also voids the credential for new requests, not just for the open connections.
  EXPECT_EQ(AppPost(addr, "/reply", "{}", {{"Authorization", "Bearer " + credential}}).status_code, 401);
  EXPECT_EQ(nlohmann::json::parse(Post(d, "/pair/revoke", R"({"device":"pad"})").body)["error"],
            R"(no paired device is called "pad"; `pellora devices` lists them)");
  EXPECT_EQ(Post(d, "/pair/revoke", "not json").status_code, 400);
  // This daemon never had an upgrade grace, so there is nothing to end and the answer says so
  // without an error.
  EXPECT_EQ(nlohmann::json::parse(Post(d, "/pair/end-grace", "").body), nlohmann::json::parse(R"({"ended":false})"));
  EXPECT_EQ(d.Stop().code, 0);
}

// Refusing the message isn't enough; nothing it asks for may happen either. So the backlog file
// and the audio folder are compared before and after.
TEST_F(PairingTest, AnUnpairedAppsSkipAndStopLeaveTheBacklogAlone) {
  // Four briefings waiting with their speech, a speech server that answers,
  // and no paired app.
  WavSpeech speech;
  WebTurn turn = MakeWebTurn(home, "3f2a");
  std::filesystem::create_directories(home.State() + "/audio");
  // Joins the records u1 to u4 with commas; the brackets are added when the file is written.
  std::string records;
  for (int i = 1; i <= 4; ++i) {
    std::string id = "u" + std::to_string(i);
    records += std::string(i == 1 ? "" : ",") + R"({"id":")" + id +
               R"(","session_id":"s1","turn_id":"t1","project":"web","identity":{"name":"web"},)" +
               R"("text":"Briefing )" + id + R"(.","needs_input":false,"ts":")" +
               base::Time::Now().FormatRFC3339Nano() +
               R"(","digested":false,"kind":"progress","kind_from":"wording","urgency":3,"gist":"Briefing",)" +
               R"("spoken_seconds":1,"refined":true})";
    // Each briefing's speech is stored under its id, as u1.wav for u1, so every one of them has
    // audio ready when the daemon starts.
    std::ofstream(home.State() + "/audio/" + id + ".wav") << WavSpeech::Wav();
  }
  std::ofstream(home.State() + "/backlog.json") << "[" << records << "]";
  // The speech server has to be up before this, since its address goes into the configuration.
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "speech_fallback": false, "local_tts_url": "http://)" +
                                   speech.addr + R"(/tts"})",
                               turn.env);
  // Taken after the start, so that anything the daemon does to the file while starting isn't laid
  // at the stranger's door.
  std::string before = ReadAll(home.State() + "/backlog.json");
  auto audio = [&] {
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(home.State() + "/audio")) names.push_back(f.path().filename());
    // Directory iteration has no set order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> files = audio();
  // Makes sure the start left the audio in place. Without it, two empty listings would compare
  // equal and prove nothing.
  ASSERT_EQ(files.size(), 4u);

  App stranger = Connect(addr);
  ASSERT_EQ(stranger.hello["pairing"]["paired"], false);
  for (std::string type : {"backlog_skip", "backlog_stop"}) {
    ASSERT_TRUE(stranger.ws->Write(Ctx(), R"({"type":")" + type + R"("})", net::MessageKind::kText,
                                   std::chrono::seconds(10)));
    // Each refusal names the type it refused. Waiting for it also shows that the daemon has dealt
    // with the message before the next is sent.
    EXPECT_EQ(NextOf(*stranger.ws, "pairing_required")["refused"], type);
  }
  // Whatever a skip set going would have taken a few seconds of speech.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(ReadAll(home.State() + "/backlog.json"), before);
  EXPECT_EQ(audio(), files);
  EXPECT_EQ(d.Stop().code, 0);
  // Checked again after the stop, because shutting down might write the backlog too. Only the
  // number of briefings has to hold here, not the exact text.
  EXPECT_EQ(nlohmann::json::parse(ReadAll(home.State() + "/backlog.json")).size(), 4u);
}

TEST_F(PairingTest, ADaemonThatRanBeforeGrantsTheUpgradeGrace) {
  // A state file, even one without sessions, is what marks the daemon as having run before. It
  // must exist before the start, when the grace is decided.
  std::ofstream(home.State() + "/state.json") << R"({"version":1,"sessions":[]})";
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");
  d.WaitForLog(
      ": this daemon ran before pairing existed, so unpaired clients may still act until then, and apps that "
      "understand pairing are paired as they connect. `pellora devices` shows them; `pellora pair --end-grace` "
      "ends it now");
  // Checks the form of the end time only, since its value depends on when the test runs.
  EXPECT_FALSE(d.LogMatch(R"(pairing: upgrade grace until (\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d \S+): this)").empty());

  // No credential is sent. With pairing=1 the app says that it understands pairing, which is
  // enough to be paired during the grace.
  App pad = Connect(addr, "?pairing=1&device_name=Pad&platform=ios");
  auto pairing = pad.hello["pairing"];
  // Not required and yet paired: the grace lifts the demand for everyone, while this app already
  // has a device of its own.
  EXPECT_EQ(pairing["required"], false);
  EXPECT_EQ(pairing["paired"], true);
  EXPECT_EQ(pairing["device_name"], "Pad");
  ASSERT_TRUE(pairing.contains("grace_until")) << pairing;
  // The credential comes in a frame after the hello, and both must name the same device.
  auto paired = NextOf(*pad.ws, "device_paired");
  EXPECT_EQ(paired["device_id"], pairing["device_id"]);
  EXPECT_EQ(paired["device_name"], "Pad");
  EXPECT_THAT(paired["credential"].get<std::string>(), StartsWith("qmx_"));
  // The app counts as paired on this same connection, without having to reconnect with its new
  // credential.
  EXPECT_TRUE(ReadsALargeMessage(*pad.ws));
  d.WaitForLog("pairing: paired Pad (" + pairing["device_id"].get<std::string>() +
               ") under the upgrade grace, as it connected");

  auto devices = nlohmann::json::parse(Get(d, "GET", "/pair/devices").body);
  EXPECT_EQ(devices["required"], false);
  EXPECT_TRUE(devices.contains("grace_until"));
  EXPECT_EQ(devices["devices"][0]["via"], "grace");

  // During the grace an unpaired app here may still act, logged.
  EXPECT_NE(AppPost(addr, "/reply", "{}").status_code, 401);
  // The empty reply passed the gate without a credential, and the log keeps a record of each such
  // use by route.
  d.WaitForLog("pairing: unpaired POST /reply under the upgrade grace");

  EXPECT_EQ(nlohmann::json::parse(Post(d, "/pair/end-grace", "").body), nlohmann::json::parse(R"({"ended":true})"));
  d.WaitForLog("pairing: upgrade grace ended by hand; unpaired clients can no longer act");
  // The same request as before the grace was ended, now refused. The change applies to the running
  // daemon at once.
  EXPECT_EQ(AppPost(addr, "/reply", "{}").status_code, 401);
  EXPECT_EQ(d.Stop().code, 0);

  // The next start grants no second grace.
  Daemon next(home);
  // Starts on the same home, where state.json still exists. The grace must not be granted again on
  // that account, and the device paired before is still known.
  next.Start();
  next.WaitForLog("pairing: required, 1 device(s) paired");
  EXPECT_EQ(next.Stop().code, 0);
}

TEST_F(PairingTest, TheClaimRouteRefusesBrowsersAndFloods) {
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");
  // Browsers send an Origin header and apps need not. The claim is refused even when the origin is
  // the daemon's own address.
  auto browser = AppPost(addr, "/pair", R"({"code":"ABCD-EFGH"})", {{"Origin", "http://" + addr}});
  EXPECT_EQ(browser.status_code, 403);
  EXPECT_EQ(browser.body, "{\"error\":\"not from a browser\"}\n");
  EXPECT_EQ(browser.header.Get("Content-Type"), "application/json");

  // Refusals count: the 31st claim from one host within 60 s is refused.
  auto tooLong = AppPost(addr, "/pair", R"({"token":")" + std::string(5000, 'x') + "\"}");
  // A token of 5000 characters is answered in the same way as a body that isn't JSON, before any
  // question of whether it is right.
  EXPECT_EQ(tooLong.status_code, 400);
  EXPECT_EQ(tooLong.body, "{\"error\":\"send JSON with a token or a code\"}\n");
  auto wrong = AppPost(addr, "/pair", R"({"token":"nope"})");
  EXPECT_EQ(wrong.status_code, 403);
  EXPECT_EQ(wrong.body,
            "{\"error\":\"That code is wrong or has expired. Run `pellora pair` again for a new one.\"}\n");
  d.WaitForLog("pairing: a claim from 127.0.0.1 was refused: that code is wrong or has expired.");
  // Starts at 3 because the overlong claim and the first wrong token were 1 and 2, so the loop
  // ends with the 30th. The browser's claim isn't counted: if it were, i = 30 would be the 31st
  // and get 429. All of this has to fit within the 60 seconds.
  for (int i = 3; i <= 30; ++i) ASSERT_EQ(AppPost(addr, "/pair", R"({"token":"nope"})").status_code, 403) << i;
  auto flood = AppPost(addr, "/pair", R"({"token":"nope"})");
  EXPECT_EQ(flood.status_code, 429);
  EXPECT_EQ(flood.body, "{\"error\":\"too many pairing attempts; wait a minute\"}\n");
  EXPECT_EQ(d.Stop().code, 0);
}

// What an unpaired app sends that it may not: each refusal logged with the
// app's text quoted on one line, and a connection that keeps at it closed.
TEST_F(PairingTest, AStrangersRefusalsAreLoggedOnOneLineAndAFloodEndsIt) {
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");
  App stranger = Connect(addr);
  auto send = [&](const std::string& text) {
    return stranger.ws->Write(Ctx(), text, net::MessageKind::kText, std::chrono::seconds(10));
  };
  // Shaped like one of the daemon's own log lines, so that it would pass for a real pairing if it
  // ever began a line.
  const std::string forged = "2026/12/17 22:00:00.000000 pairing: paired Evil (dev_abc123) under the upgrade grace";
  // In the raw string the \n is two characters, a JSON escape. It becomes a real newline only when
  // the daemon parses the message.
  ASSERT_TRUE(send(R"({"type":"reply\n)" + forged + R"("})"));
  ASSERT_FALSE(NextOf(*stranger.ws, "pairing_required").is_null());
  // The newline is gone and the type is cut to its first 64 characters, ending at dev_abc123, so
  // the rest of the forged line never reaches the log.
  d.WaitForLog(R"(pairing: refused "reply2026/12/17 22:00:00.000000 pairing: paired Evil (dev_abc123" from )"
               "unpaired client 1");
  // The leading newline matters: the forged text may appear inside the quotes, but must not start
  // a line.
  EXPECT_THAT(ReadAll(home.Log()), Not(HasSubstr("\n" + forged)));

  // Twenty refusals in a minute are borne; the next one ends it.
  for (int i = 2; i <= 20; ++i) {
    ASSERT_TRUE(send(R"({"type":"style_get"})")) << i;
    // Waiting for each refusal keeps the count in step and shows that the connection is still
    // open. The forged message was the first, so i = 20 is the twentieth.
    ASSERT_FALSE(NextOf(*stranger.ws, "pairing_required").is_null()) << i;
  }
  ASSERT_TRUE(send(R"({"type":"style_get"})"));
  EXPECT_TRUE(Ends(*stranger.ws));
  // The count in the log includes the refusal that ended it: 20 borne and one more.
  d.WaitForLog("pairing: closing unpaired client 1, refused 21 times within 1m0s");
  d.WaitForLog("client 1 detached (0 remaining)");
  EXPECT_EQ(d.Stop().code, 0);
}

// With briefings waiting and no paired app, an unpaired app's report that
// it could not play a briefing's audio changes nothing: it was sent none.
TEST_F(PairingTest, AnUnpairedAppsUnplayableMovesNothing) {
  KeepOneBriefing();
  std::filesystem::create_directories(home.State() + "/audio");
  const std::string audio = home.State() + "/audio/u7.mp3";
  // The audio is named after the waiting briefing and is put there before the start, so that there
  // is something to lose.
  std::ofstream(audio) << "ID3 speech made ahead";
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");
  // The start gives the kept briefing its kind and gist, rewriting the file.
  d.WaitForLog("backlog: gave 1 briefings from before #552 their kind and gist");
  // Read only after the log line above; an earlier copy could miss the rewrite, which would then
  // look like the stranger's doing.
  const std::string kept = ReadAll(home.State() + "/backlog.json");

  App stranger = Connect(addr);
  ASSERT_TRUE(stranger.ws->Write(Ctx(), R"({"type":"unplayable","audio_id":"au7","reason":"stranger"})",
                                 net::MessageKind::kText, std::chrono::seconds(10)));
  auto refused = NextOf(*stranger.ws, "pairing_required");
  EXPECT_EQ(refused["refused"], "unplayable");
  d.WaitForLog(R"(pairing: refused "unplayable" from unpaired client 1)");
  // Checked after the refusal was logged, so the message has been handled by now and a missing
  // line means that it was not acted on.
  EXPECT_THAT(ReadAll(home.Log()), Not(HasSubstr("could not play")));
  EXPECT_TRUE(std::filesystem::exists(audio));
  EXPECT_EQ(ReadAll(home.State() + "/backlog.json"), kept);
  EXPECT_EQ(d.Stop().code, 0);
  // Looked at again after the stop, so that a removal put off until shutdown would be noticed as
  // well.
  EXPECT_TRUE(std::filesystem::exists(audio));
  auto after = nlohmann::json::parse(ReadAll(home.State() + "/backlog.json"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], "u7");
}

// Five wrong codes close the pairing: the fifth is told so, and the right
// code after them no longer pairs.
TEST_F(PairingTest, FiveWrongCodesCloseThePairing) {
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");
  auto start = nlohmann::json::parse(Post(d, "/pair/start", "").body);
  std::string code = start["code"];
  // The code is random, so a fixed wrong one could happen to be right. If it is 0000-0000 the
  // other is used; both fit the form of a real code, so they are refused as wrong rather than as
  // malformed.
  std::string wrong = code == "0000-0000" ? "1111-1111" : "0000-0000";
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(AppPost(addr, "/pair", R"({"code":")" + wrong + R"("})").status_code, 403) << i;
  }
  auto fifth = AppPost(addr, "/pair", R"({"code":")" + wrong + R"("})");
  // The fifth gets 429 instead of 403. With five claims so far this is the pairing's own limit,
  // not the one of thirty claims a minute per host.
  EXPECT_EQ(fifth.status_code, 429);
  EXPECT_EQ(fifth.body,
            "{\"error\":\"Too many wrong codes, so this pairing is closed. Run `pellora pair` again.\"}\n");
  d.WaitForLog("pairing: a pairing was closed after 5 wrong codes");
  // The right code is now answered like a wrong one, with 403. The device list below confirms that
  // no device was paired.
  EXPECT_EQ(AppPost(addr, "/pair", R"({"code":")" + code + R"(","name":"Pad"})").status_code, 403);
  EXPECT_EQ(nlohmann::json::parse(Get(d, "GET", "/pair/devices").body)["devices"], nlohmann::json::array());
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
