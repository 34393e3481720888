// A running daemon for the fuzz targets that reach it whole: a Daemon made
// and Run in this process, in a home and state folder of its own, with a
// PATH that holds no program (so no agent, multiplexer, `ps` or speech
// engine ever starts) and only process ids above the system's limit taken
// for live agents (so nothing any input names is ever signalled). The
// targets hand it requests through its own route table and app messages
// through its own message table; it lives until the driver exits.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fuzz_testing.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "brief/kind.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "plugin/manifest.h"
#include "scene/schema.h"

namespace pellora::daemon::fuzzdaemon {

// The largest process id the system gives out: no process has a larger one.
inline std::int64_t pidMax() {
  std::int64_t max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  return max > 0 ? max : (std::int64_t{1} << 22);
}

// Threads of this process now.
inline int threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

struct Running {
  base::Context ctx = base::Context::Background().WithCancel();
  std::unique_ptr<Daemon> d;
  std::thread run;
  std::shared_ptr<const net::Router> routes;
  int baseThreads = 0;
  config::Resolved* cfg = nullptr;  // the daemon's settings, for putting them back between inputs
  config::AnswerStyle startStyle;   // the answer style it started with
};

inline Running& running() {
  static Running* r = [] {
    auto* out = new Running;
    std::string dir = fuzzing::TempDir("daemon");
    std::string home = dir + "/home", state = dir + "/state", bin = dir + "/bin";
    for (const auto& d : {home, state, bin}) std::filesystem::create_directories(d);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PELLORA_HOME", state.c_str(), 1);
    ::setenv("PATH", bin.c_str(), 1);
    for (const char* v : {"PELLORA_INTERNAL", "BRASK_INTERNAL", "CLAUDE_MEM_INTERNAL", "ZELLIJ", "ZELLIJ_SESSION_NAME",
                          "TMUX", "OPENAI_API_KEY", "ELEVENLABS_API_KEY", "ANTHROPIC_API_KEY"})
      ::unsetenv(v);
    // Every app may act (no pairing), no app port, no model calls.
    std::ofstream(state + "/config.json") << R"({"listen_addr": "", "pairing": "off", "summarize": false})";
    auto loaded = config::Load();
    if (!loaded) {
      std::fprintf(stderr, "fuzz daemon: %s\n", loaded.error().Message().c_str());
      std::abort();
    }
    auto* cfg = new config::Resolved(std::move(*loaded));  // lives as long as the daemon
    out->cfg = cfg;
    out->startStyle = cfg->LoadedAnswerStyle();
    // Its log goes to standard error when asked for, to read what an input
    // did; nowhere otherwise.
    static base::Logger logger{std::getenv("PELLORA_FUZZ_DAEMON_LOG") ? 2 : -1};
    brief::compilePatterns();
    scene::SceneSchema();
    plugin::ManifestSchema();
    auto made = Daemon::New(*cfg, logger, "fuzz");
    if (!made) {
      std::fprintf(stderr, "fuzz daemon: %s\n", made.error().Message().c_str());
      std::abort();
    }
    out->d = std::move(*made);
    std::int64_t limit = pidMax();
    out->d->isLiveProcess = [limit](std::int64_t pid) { return pid > limit; };
    out->d->isNestedProcess = [](std::int64_t) { return false; };
    out->run = std::thread([d = out->d.get(), ctx = out->ctx] { (void)d->Run(ctx); });
    // Served once the socket is taken.
    std::string socket = state + "/pellora.sock";
    for (int i = 0; i < 2000 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    out->routes = out->d->routes();
    out->baseThreads = threads();
    std::atexit([] {
      Running& r = running();
      r.ctx.Cancel();
      if (r.run.joinable()) r.run.join();
      // Work the last inputs left in the background ends before the
      // process tears down what it uses.
      (void)r.d->background->WaitFor(base::seconds(15));
    });
    return out;
  }();
  return *r;
}

// After an input: work it started in the background may go on, but no more
// than a bounded number of threads pile up across inputs. The answer style
// goes back to what the daemon started with: its per-project switches are
// kept in config.json, which every later style message reads and rewrites
// whole, so each input starts from the same settings and replays alone.
inline void settle() {
  Running& r = running();
  for (int i = 0; i < 1000 && threads() > r.baseThreads + 64; ++i) (void)r.d->background->WaitFor(base::milliseconds(10));
  if (r.cfg->LoadedAnswerStyle() != r.startStyle) (void)r.cfg->SetAnswerStyle(r.startStyle);
}

}  // namespace pellora::daemon::fuzzdaemon
