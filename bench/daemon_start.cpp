// How fast `pellora daemon` starts (from exec to its "listening on" line)
// and how much memory it holds when idle, bare and with ten apps attached.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench/bench.h"
#include "net/websocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the figure from the VmRSS line of the process's status text, which the kernel gives in kB.
// The result is -1 when the text has no such line, so a negative size in the output means no
// reading.
long rssKiB(pid_t pid) {
  std::string status = pellora::bench::ReadAll("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)"))) return std::stol(m[1]);
  return -1;
}

struct Run {
  double startMs = 0;
  long idleKiB = 0;
  long withAppsKiB = 0;
};

// Each call starts a daemon of its own, so no start gains from an earlier one. Measuring memory
// adds three seconds of sleeps, which is why main asks for it in one extra run.
Run once(bool measureMemory) {
  pellora::bench::Daemon d;
  auto began = Clock::now();
  d.Start(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})");
  d.WaitLog("listening on ");
  Run r;
  r.startMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  if (measureMemory) {
    std::string addr = d.AppAddress();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r.idleKiB = rssKiB(d.Pid());
    std::vector<std::unique_ptr<pellora::net::WebSocket>> apps;
    auto ctx = pellora::base::Context::Background().WithTimeout(std::chrono::seconds(10));
    for (int i = 0; i < 10; ++i) {
      auto ws = pellora::net::DialWebSocket(ctx, "ws://" + addr + "/ws");
      // An app counts as attached only once a first message has been read from it. All ten share
      // one ten-second deadline.
      if (ws && (*ws)->Read(ctx)) apps.push_back(std::move(*ws));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r.withAppsKiB = rssKiB(d.Pid());
    if (apps.size() != 10) std::fprintf(stderr, "only %zu apps attached\n", apps.size());
  }
  return r;
}

}  // namespace

int main() {
  std::vector<double> starts;
  for (int i = 0; i < 9; ++i) starts.push_back(once(false).startMs);
  std::sort(starts.begin(), starts.end());
  Run mem = once(true);
  // With nine sorted runs, index 4 is the median: four lie below it and four above. Another number
  // of runs needs another index.
  std::printf("start to \"listening\": median %.1f ms (min %.1f, max %.1f, 9 runs)\n", starts[4], starts.front(),
              starts.back());
  std::printf("resident memory idle: %ld KiB; with 10 apps attached: %ld KiB\n", mem.idleKiB, mem.withAppsKiB);
  return 0;
}
