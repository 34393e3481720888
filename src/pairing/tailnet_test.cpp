// Reading `tailscale status --json`, running it, and the address classes.
#include "pairing/tailnet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/context.h"

namespace pellora::pairing {
namespace {

using namespace std::chrono_literals;

TEST(Tailnet, ReadsTheStatus) {
  struct Case {
    std::string json;
    bool found;
    std::string ip, name;
  } cases[] = {
      {R"({"BackendState":"Running","Self":{"DNSName":"box.ts.net.","TailscaleIPs":["fd7a::1","100.64.1.2"]}})", true,
       "100.64.1.2", "box.ts.net"},
      {R"({"Self":{"DNSName":"box.ts.net","TailscaleIPs":["100.64.1.3"]}})", true, "100.64.1.3", "box.ts.net"},
      {R"({"BackendState":"","Self":{"TailscaleIPs":["::ffff:100.64.1.4"]}})", true, "::ffff:100.64.1.4", ""},
      {R"({"Self":{"DNSName":"box.ts.net..","TailscaleIPs":["bad","100.64.1.5"]}})", true, "100.64.1.5", "box.ts.net."},
      {R"({"BackendState":"Stopped","Self":{"TailscaleIPs":["100.64.1.2"]}})", false, "", ""},
      {R"({"BackendState":"NeedsLogin","Self":{"TailscaleIPs":["100.64.1.2"]}})", false, "", ""},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["fd7a::1"]}})", false, "", ""},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":[]}})", false, "", ""},
      {R"({"BackendState":"Running"})", false, "", ""},
      {"not json", false, "", ""},
  };
  for (const auto& c : cases) {
    Tailnet t;
    EXPECT_EQ(ParseTailscaleStatus(c.json, t), c.found) << c.json;
    EXPECT_EQ(t.IP, c.ip) << c.json;
    EXPECT_EQ(t.Name, c.name) << c.json;
  }
}

TEST(Tailnet, ClassesOfAddresses) {
  struct {
    const char* address;
    bool tailnet, loopback, unspecified;
  } cases[] = {
      {"100.64.0.1", true, false, false},       {"100.127.255.254", true, false, false},
      {"100.101.102.103", true, false, false},  {"::ffff:100.64.0.1", true, false, false},
      {"100.128.0.1", false, false, false},     {"100.63.255.255", false, false, false},
      {"127.0.0.1", false, true, false},        {"127.8.9.10", false, true, false},
      {"::1", false, true, false},              {"0.0.0.0", false, false, true},
      {"::", false, false, true},               {"192.168.1.20", false, false, false},
      {"fd7a:115c:a1e0::1", false, false, false}, {"box.tail1.ts.net", false, false, false},
      {"localhost", false, false, false},       {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTailnetIP(c.address), c.tailnet) << c.address;
    EXPECT_EQ(IsLoopbackIP(c.address), c.loopback) << c.address;
    EXPECT_EQ(IsUnspecifiedIP(c.address), c.unspecified) << c.address;
  }
}

// The fake `tailscale` of test/fakes first on the search path.
class TailscaleOnPath : public testing::Test {
 protected:
  void SetUp() override {
    oldPath = std::getenv("PATH");
    std::string path = fakes;
    path += ":" + oldPath;
    ::setenv("PATH", path.c_str(), 1);
    status = testing::TempDir() + "/tailscale-status-" + std::to_string(::getpid()) + ".json";
    std::ofstream(status) << R"({"BackendState":"Running","Self":{"DNSName":"box.tail1.ts.net.",)"
                          << R"("TailscaleIPs":["fd7a::1","100.101.102.103"]}})";
    ::setenv("FAKE_TAILSCALE_STATUS", status.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    for (const char* v : {"FAKE_TAILSCALE_STATUS", "FAKE_TAILSCALE_EXIT", "FAKE_TAILSCALE_SLEEP"}) ::unsetenv(v);
    std::filesystem::remove(status);
  }
  const std::string fakes = std::string(PELLORA_TESTDATA).append("/fakes");
  std::string oldPath, status;
};

TEST_F(TailscaleOnPath, TheLookupRunsTheStatusCommand) {
  EXPECT_EQ(TailscaleBinary(), fakes + "/tailscale");
  Tailnet t;
  ASSERT_TRUE(LookupTailnet(base::Context::Background(), t));
  EXPECT_EQ(t.IP, "100.101.102.103");
  EXPECT_EQ(t.Name, "box.tail1.ts.net");

  ::setenv("FAKE_TAILSCALE_EXIT", "1", 1);
  EXPECT_FALSE(LookupTailnet(base::Context::Background(), t)) << "a failed status";
}

TEST_F(TailscaleOnPath, AStatusThatHangsIsGivenUpAfterFiveSeconds) {
  ::setenv("FAKE_TAILSCALE_SLEEP", "30", 1);
  Tailnet t;
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(LookupTailnet(base::Context::Background(), t));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 20s);

  // The caller's own deadline ends it sooner.
  began = std::chrono::steady_clock::now();
  EXPECT_FALSE(LookupTailnet(base::Context::Background().WithTimeout(300ms), t));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
}

}  // namespace
}  // namespace pellora::pairing
