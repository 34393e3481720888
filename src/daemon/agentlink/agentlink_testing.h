// A daemon of its own for the agent link's tests: a sandboxed home, the
// settings and a Daemon built by New, not run.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "config/testenv.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

class AgentLinkTest : public ::testing::Test {
 protected:
  AgentLinkTest() {
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", R"({"listen_addr": "", "summarize": false})");
    auto loaded = config::Load();
    EXPECT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    EXPECT_TRUE(made) << made.error().Message();
    d = std::move(*made);
  }

  config::testing::Sandbox sandbox;
  base::Logger logger{2};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
};

}  // namespace pellora::daemon
