// `pellora daemon` under hostile input: huge JSON objects, over-long header
// fields, bare line feeds, bad close codes, oversized messages from apps
// that are not paired, many silent apps against a low descriptor limit, and
// a stop while a request is still arriving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace pellora::e2e {
namespace {

using std::chrono::steady_clock;
using testing::StartsWith;

// A JSON object of `members` members after `first` ("\"type\":\"say\",").
std::string wideObject(std::string_view first, int members) {
  std::string s = "{";
  s += first;
  for (int i = 0; i < members; ++i) {
    if (i > 0) s += ',';
    s += "\"m" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

double secondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

TEST_F(DaemonTest, OverLongHeaderFieldsGet431AndBareLineFeedsAreAnswered) {
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");
  std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70'000, 'a') + "\r\n\r\n";
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local API" : "app listener");
    Raw raw = local ? Raw::Unix(home.Socket()) : Raw::TCP(addr);
    ASSERT_TRUE(raw.Open());
    ASSERT_TRUE(raw.Send(request));
    EXPECT_THAT(raw.ReadHead(), StartsWith("HTTP/1.1 431"));

    Raw lf = local ? Raw::Unix(home.Socket()) : Raw::TCP(addr);
    ASSERT_TRUE(lf.Send("GET /health HTTP/1.1\nHost: x\n\n"));
    EXPECT_THAT(lf.ReadHead(), StartsWith("HTTP/1.1 200"));
  }
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(DaemonTest, CloseCodesPast4999AreAnswered1002) {
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})");
  Raw raw = Raw::TCP(addr);
  ASSERT_TRUE(raw.Upgrade(addr));
  EXPECT_EQ(raw.ReadFrame().first, 1);  // the hello
  ASSERT_TRUE(raw.SendFrame(8, std::string("\x13\x88", 2)));  // 5000
  EXPECT_EQ(raw.CloseCode(), 1002);
  EXPECT_EQ(d.Stop().code, 0);
}

// An app that is not paired is read under a small limit; one that is may
// send the largest messages. The trusted app here is one with pairing off;
// pairing_test.cpp sends one from a paired app.
TEST_F(DaemonTest, AnUnpairedAppsLargeMessageClosesIt1009AndATrustedAppsIsRead) {
  std::string big = wideObject(R"("type":"style_get",)", 100'000);  // about 1.4 MB
  ASSERT_GT(big.size(), 1'000'000u);

  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");  // pairing on
  {
    Raw raw = Raw::TCP(addr);
    ASSERT_TRUE(raw.Upgrade(addr));
    EXPECT_EQ(raw.ReadFrame().first, 1);
    auto start = steady_clock::now();
    raw.SendFrame(1, big);  // the daemon may hang up before it all went
    EXPECT_EQ(raw.CloseCode(), 1009);
    double took = secondsSince(start);
    EXPECT_LT(took, 2.0);
    std::printf("unpaired app's 100,000-member message refused in %.3f s\n", took);
  }
  d.WaitForLog("client 1 detached (0 remaining)");
  EXPECT_EQ(d.Stop().code, 0);

  TempHome open;
  Daemon trusting(open);
  open.WriteConfig(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})");
  trusting.Start();
  trusting.WaitListening();
  std::string openAddr = trusting.AppAddress();
  Raw raw = Raw::TCP(openAddr);
  ASSERT_TRUE(raw.Upgrade(openAddr));
  EXPECT_EQ(raw.ReadFrame().first, 1);
  auto start = steady_clock::now();
  ASSERT_TRUE(raw.SendFrame(1, big));
  std::pair<int, std::string> frame;
  do frame = raw.ReadFrame();
  while (frame.first == 1 && frame.second.find(R"("type":"style")") == std::string::npos);
  double took = secondsSince(start);
  EXPECT_EQ(frame.first, 1) << "the connection ended instead of an answer";
  // Linear parsing takes well under a second even on a loaded machine (a few
  // under a sanitizer); the square of the members took tens of seconds.
#ifdef PELLORA_SANITIZED_PROGRAM
  EXPECT_LT(took, 20.0);
#else
  EXPECT_LT(took, 5.0);
#endif
  std::printf("trusted app's 100,000-member message answered in %.3f s\n", took);
  EXPECT_EQ(trusting.Stop().code, 0);
}

// The routes that take large bodies: a sender that is not paired is refused
// on the request's header, none of its body read, and a body past the largest
// real one is refused on its length alone.
TEST_F(DaemonTest, LargeBodiesAreRefusedOnTheirHeader) {
  auto head = [](const std::string& addr, const std::string& path, std::size_t length) {
    Raw raw = Raw::TCP(addr);
    EXPECT_TRUE(raw.Send("POST " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(length) + "\r\n\r\n"));
    return raw.ReadHead();
  };
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");  // pairing on
  for (const char* path : {"/reply", "/uploads"}) {
    SCOPED_TRACE(path);
    auto start = steady_clock::now();
    EXPECT_THAT(head(addr, path, 1'000'000), StartsWith("HTTP/1.1 401"));
    EXPECT_LT(secondsSince(start), 10.0);
  }
  d.WaitForLog("pairing: refused POST /uploads from an unpaired device");
  EXPECT_EQ(d.Stop().code, 0);

  TempHome open;
  Daemon trusting(open);
  open.WriteConfig(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})");
  trusting.Start();
  trusting.WaitListening();
  EXPECT_THAT(head(trusting.AppAddress(), "/reply", 419'430'400), StartsWith("HTTP/1.1 413"));
  EXPECT_EQ(trusting.Stop().code, 0);
}

TEST_F(DaemonTest, StopEndsWithinTheLimitWhileARequestIsInFlight) {
  StartWith(R"({"listen_addr": "127.0.0.1:0"})");
  std::string body = wideObject(R"("text":"hello",)", 100'000);
  // One /say whole and one whose body is still arriving.
  Raw whole = Raw::Unix(home.Socket());
  ASSERT_TRUE(whole.Send("POST /say HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
  Raw partial = Raw::Unix(home.Socket());
  ASSERT_TRUE(partial.Send("POST /say HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = steady_clock::now();
  EXPECT_EQ(d.Stop().code, 0);
  double took = secondsSince(start);
  // The local API has 2 s; the rest of the shut-down takes far less.
  EXPECT_LT(took, 4.0);
  std::printf("stopped with a request in flight in %.3f s\n", took);
}

TEST_F(DaemonTest, SilentUnpairedAppsLeaveTheLocalAPIAnsweringUnderALowDescriptorLimit) {
#ifdef PELLORA_SANITIZED_PROGRAM
  // The undefined-behaviour sanitizer of the address build checks the type
  // of an object behind a virtual call the first time it meets that type by
  // writing the object's vtable prefix through a pipe of its own. With every
  // descriptor in use the pipe cannot open, the type cannot be read, and it
  // reports a bad type that is not there (first in Asio's error category on
  // a connection's first read) and ends the daemon; no suppression applies,
  // as the type is unknown. The thread sanitizer's pace makes it another test.
  GTEST_SKIP() << "a sanitizer's type check needs descriptors of its own";
#endif
  d.launcher = {"prlimit", "--nofile=128:128"};
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0"})");
  // More silent apps than the daemon has descriptors: some upgrade and say
  // nothing, the rest only connect.
  std::vector<Raw> apps;
  for (int i = 0; i < 200; ++i) {
    Raw raw = Raw::TCP(addr);
    if (!raw.Open()) break;
    if (i < 60) (void)raw.Upgrade(addr);
    apps.push_back(std::move(raw));
  }
  EXPECT_GE(apps.size(), 150u);

  for (int round = 0; round < 3; ++round) {
    auto health = Get(d, "GET", "/health");
    EXPECT_EQ(health.status_code, 200);
    auto hook = Post(d, "/hook/tool", R"({"session_id":"s1","tool_name":"Bash"})");
    EXPECT_EQ(hook.status_code, 200);
    EXPECT_EQ(hook.body, "{}\n");
  }
  if (HasFailure()) std::printf("LOG:\n%s\n", ReadAll(home.Log()).c_str());
  d.WaitForLog("unpaired client 1 dropped to make room for a new one");
  d.WaitForLog("http: Accept error: accept tcp");
  std::string log = ReadAll(home.Log());
  auto first = log.find("http: Accept error: accept tcp");
  EXPECT_EQ(log.find("http: Accept error: accept tcp", first + 1), std::string::npos) << "logged more than once";
  apps.clear();
  EXPECT_EQ(d.Stop().code, 0) << d.Stderr();
}

}  // namespace
}  // namespace pellora::e2e
