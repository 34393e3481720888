// What following agy's language servers costs an idle daemon: two daemons
// side by side, each with one fake agy (test/fakes/antigravity) serving 20
// quiet conversations, one with `antigravity.api` on and one with it off.
// Prints both daemons' CPU time over the same 30 s and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "bench/bench.h"

namespace {

using pellora::bench::Daemon;

// CPU seconds of a process: utime + stime (whole ticks), and the finer sum
// of its live threads' run time from schedstat.
double cpuSeconds(pid_t pid) {
  double ticks = static_cast<double>(pellora::bench::CPUTicks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
  double run = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream sched(pellora::bench::ReadAll(task.path().string() + "/schedstat"));
    double ns = 0;
    if (sched >> ns) run += ns / 1e9;
  }
  return run > 0 ? run : ticks;
}

// One fake agy in the daemon's home, its 20 conversations idle, its
// token given away by a command it has run.
pellora::base::Child startAgy(const Daemon& d) {
  const std::string dir = d.root + "/agy";
  std::filesystem::create_directories(dir);
  std::ofstream conversations(dir + "/conversations");
  for (int i = 0; i < 20; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "5f0c1e2d-3b4a-4c5d-8e9f-%012d", i);
    conversations << id << "\n";
    std::ofstream(dir + "/stream-" + id + ".jsonl") << R"({"status":"CASCADE_RUN_STATUS_IDLE"})" << "\n";
  }
  conversations.close();
  std::ofstream(dir + "/run-command") << "";
  pellora::base::StartOptions o;
  o.args = {std::string(PELLORA_TESTDATA) + "/fakes/antigravity/agy"};
  o.env = std::vector<std::string>{"HOME=" + d.root, "FAKE_AGY_DIR=" + dir, "FAKE_AGY_LS=1",
                                   std::string("PATH=") + std::getenv("PATH")};
  auto child = pellora::base::Start(o);
  if (!child) {
    std::fprintf(stderr, "starting the fake agy: %s\n", child.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*child);
}

}  // namespace

int main() {
  Daemon on, off;
  on.Start(R"({"listen_addr": "", "antigravity": {"api": true}})");
  off.Start(R"({"listen_addr": "", "antigravity": {"api": false}})");
  on.WaitLog("listening on ");
  off.WaitLog("listening on ");
  auto agyOn = startAgy(on);
  auto agyOff = startAgy(off);
  on.WaitLog("now has a token");
  // Every conversation followed and caught up.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    std::string log = pellora::bench::ReadAll(on.state + "/pellora.log");
    std::size_t n = 0;
    for (auto at = log.find("CASCADE_RUN_STATUS_IDLE (caught up)"); at != std::string::npos;
         at = log.find("CASCADE_RUN_STATUS_IDLE (caught up)", at + 1)) {
      ++n;
    }
    if (n >= 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double beforeOn = cpuSeconds(on.Pid()), beforeOff = cpuSeconds(off.Pid());
  auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  double cpuOn = cpuSeconds(on.Pid()) - beforeOn;
  double cpuOff = cpuSeconds(off.Pid()) - beforeOff;
  std::printf("idle daemon with one agy and 20 followed conversations, over %.0f s: API on %.3f CPU s, API off %.3f "
              "CPU s, ratio %.1f\n",
              wall, cpuOn, cpuOff, cpuOff > 0 ? cpuOn / cpuOff : 0.0);
  return 0;
}
