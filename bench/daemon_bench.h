// A daemon of the benchmarks that measure the daemon's own code in-process:
// built by daemon::Daemon::New in a sandboxed home whose config.json is
// `config`, logging nowhere, never run.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/daemon.h"

namespace pellora::bench {

struct SandboxDaemon {
  config::testing::Sandbox sandbox;
  base::Logger logger{-1};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<daemon::Daemon> d;

  // False when the settings or the daemon could not be made.
  bool Make(const std::string& config) {
    std::filesystem::create_directories(sandbox.state());
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", config);
    auto loaded = config::Load();
    if (!loaded) return false;
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = daemon::Daemon::New(*cfg, logger, "bench");
    if (!made) return false;
    d = std::move(*made);
    return true;
  }
};

}  // namespace pellora::bench
