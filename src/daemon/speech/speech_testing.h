// Test support for the speech area's tests: a daemon built in a sandbox of
// its own, whose log goes to a file the tests read, and whose recorded
// agent processes all count as running.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/daemon.h"

namespace pellora::daemon::speechtest {

class SandboxDaemon : public testing::Test {
 protected:
  // Writes config.json and builds the daemon from it.
  void Start(const std::string& config = "{}") {
    std::filesystem::create_directories(sandbox.state());
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", config);
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    ASSERT_TRUE(made) << made.error().Message();
    d = std::move(*made);
    d->isLiveProcess = [](std::int64_t pid) { return pid > 0; };
  }
  std::string logged() const { return base::ReadFile(logPath).value_or(""); }

  config::testing::Sandbox sandbox;
  std::string logPath = sandbox.root() + "/log";
  int logFD = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  base::Logger logger{logFD};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;

  ~SandboxDaemon() override {
    d.reset();
    ::close(logFD);
  }
};

}  // namespace pellora::daemon::speechtest
