// Reading `tailscale status --json`.
#include "pairing/tailnet.h"

#include <gtest/gtest.h>

namespace pellora::pairing {
namespace {

TEST(Tailnet, ReadsTheStatus) {
  struct Case {
    std::string json;
    bool found;
    std::string ip, name;
  } cases[] = {
      {R"({"BackendState":"Running","Self":{"DNSName":"box.ts.net.","TailscaleIPs":["fd7a::1","100.64.1.2"]}})", true,
       "100.64.1.2", "box.ts.net"},
      {R"({"Self":{"DNSName":"box.ts.net","TailscaleIPs":["100.64.1.3"]}})", true, "100.64.1.3", "box.ts.net"},
      {R"({"BackendState":"Stopped","Self":{"TailscaleIPs":["100.64.1.2"]}})", false, "", ""},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["fd7a::1"]}})", false, "", ""},
      {"not json", false, "", ""},
  };
  for (const auto& c : cases) {
    Tailnet t;
    EXPECT_EQ(ParseTailscaleStatus(c.json, t), c.found) << c.json;
    EXPECT_EQ(t.IP, c.ip);
    EXPECT_EQ(t.Name, c.name);
  }
}

}  // namespace
}  // namespace pellora::pairing
