// Test support for the voice-call broker: a daemon of its own sandbox with
// its log lines kept. Its methods are used from the test's thread; the log
// is safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/call/learn.h"
#include "daemon/call/realtime.h"
#include "daemon/daemon.h"

namespace pellora::daemon::calltest {

class CallDaemonTest : public testing::Test {
 protected:
  ~CallDaemonTest() override { d.reset(); }

  void Start(const std::string& config = R"({"listen_addr": ""})") {
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", config);
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    ASSERT_TRUE(made) << made.error().Message();
    d = std::move(*made);
    d->logf = base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logged.emplace_back(line);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(logMu);
    return logged;
  }
  int linesWith(const std::string& text) {
    int n = 0;
    for (const auto& l : lines()) n += base::Contains(l, text) ? 1 : 0;
    return n;
  }
  std::string state(const std::string& name) const { return sandbox.state() + "/" + name; }

  config::testing::Sandbox sandbox;
  base::Logger logger{2};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
  std::mutex logMu;
  std::vector<std::string> logged;
};

}  // namespace pellora::daemon::calltest
