// Helpers of the benchmarks that run the real `pellora daemon`: a home of
// its own under a temporary folder, its log to wait on, and its stop.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace pellora::bench {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime of a process, in clock ticks.
inline long CPUTicks(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

// One daemon in a temporary home: `root` is HOME, `state` PELLORA_HOME.
class Daemon {
 public:
  Daemon() {
    char tmpl[] = "/tmp/pellora-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    state = root + "/state";
    std::filesystem::create_directories(state);
  }
  ~Daemon() {
    Stop();
    std::filesystem::remove_all(root);
  }

  // Writes config.json and starts the daemon; `env` adds variables, a PATH
  // among them replacing the inherited one.
  void Start(const std::string& config, const std::vector<std::string>& env = {}) {
    std::ofstream(state + "/config.json") << config;
    base::StartOptions options;
    options.args = {PELLORA_BINARY, "daemon"};
    options.env = std::vector<std::string>{"HOME=" + root, "PELLORA_HOME=" + state,
                                           std::string("PATH=") + std::getenv("PATH")};
    options.env->insert(options.env->end(), env.begin(), env.end());
    auto started = base::Start(options);
    if (!started) Fail("starting the daemon: " + started.error().Message());
    child.emplace(std::move(*started));
  }

  // Group 1 of `pattern` (or the whole match) once the log matches it; the
  // benchmark ends after 20 s without.
  std::string WaitLog(const std::string& pattern) const {
    std::regex re(pattern);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      std::string text = ReadAll(state + "/pellora.log");
      if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    Fail("the log never showed " + pattern);
  }
  // The app listener's address, from its "clients may connect" line.
  std::string AppAddress() const { return WaitLog(R"(clients may connect at ws://([0-9.:]+)/ws)"); }

  pid_t Pid() const { return child->Pid(); }
  void Stop() {
    if (!child) return;
    ::kill(child->Pid(), SIGTERM);
    (void)child->Wait();
    child.reset();
  }

  std::string root, state;

 private:
  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  }
  std::optional<base::Child> child;
};

}  // namespace pellora::bench
