// The flow routes of the local API on the real daemon: the state before any
// flow, and a control that needs its action.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace pellora::e2e {
namespace {

TEST_F(DaemonTest, TheFlowRoutesAnswerBeforeAnyFlowAndAControlNeedsItsAction) {
  StartWith(R"({"listen_addr": "", "engine": "log"})");
  auto state = Get(d, "GET", "/flow/state");
  EXPECT_EQ(state.status_code, 200);
  EXPECT_EQ(state.body, "{\"open\":false}\n");

  for (const char* bad : {"{}", "", R"({"action":""})"}) {
    auto refused = Post(d, "/flow/control", bad);
    EXPECT_EQ(refused.status_code, 400) << bad;
    EXPECT_EQ(refused.body, "bad request\n") << bad;
  }
  auto slower = Post(d, "/flow/control", R"({"action":"slower"})");
  EXPECT_EQ(slower.status_code, 200);
  EXPECT_EQ(slower.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(slower.body, "{\"spoken\":\"\",\"state\":{\"open\":false}}\n");
  EXPECT_TRUE(d.WaitForLog("flow: slower by terminal, but no flow - is open"));
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
