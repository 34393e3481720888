// Test support for the speech area's tests: a daemon built in a sandbox of
// its own, whose log goes to a file the tests read, and whose recorded
// agent processes all count as running.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/daemon.h"
#include "voice/engine.h"

namespace pellora::daemon::speechtest {

// A speech engine whose audio ("audio:" and the text) is ready at once
// while it is open, and otherwise waits until the test lets it go (or 30 s),
// so a line stays where the test put it.
class GateEngine : public voice::Engine, public voice::Synthesizer {
 public:
  explicit GateEngine(bool open = false) : open(open) {}
  ~GateEngine() override { let(); }
  std::string Name() const override { return "gate"; }
  base::Status Speak(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override { return std::vector<std::string>{}; }
  base::Status PlayAudio(const base::Context&, const voice::Bytes&, const std::string&) override { return {}; }
  base::Result<voice::Clip> Synthesize(const base::Context& ctx, const std::string& text, const std::string&) override {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open || ctx.Done(); });
    std::string audio = "audio:" + text;
    return voice::Clip{voice::Bytes(audio.begin(), audio.end()), "audio/wav"};
  }
  void hold() {
    std::lock_guard lock(mu);
    open = false;
  }
  void let() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool open;
};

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
