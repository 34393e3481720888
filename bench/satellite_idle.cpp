// A linked satellite's CPU over 30 s with 5,000 transcripts older than the
// live window in its root, against the same with an empty root.
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench.h"

namespace {

// Starts a hub and a satellite linked to it, with `oldFiles` transcripts already on disk, and
// returns the satellite's CPU seconds over a 30 s idle stretch. Each call has its own pair of
// daemons, so the two measurements share no state.
double SatelliteCPU(int oldFiles) {
  pellora::bench::Daemon hub, sat;
  std::ofstream(hub.state + "/link.key") << "bench-link";
  std::ofstream(sat.state + "/link.key") << "bench-link";
  std::string tr = sat.root + "/tr";
  for (int i = 0; i < oldFiles; ++i) {
    std::string dir = tr + "/p" + std::to_string(i % 100);
    std::filesystem::create_directories(dir);
    std::string path = dir + "/s" + std::to_string(i) + ".jsonl";
    std::ofstream(path) << R"({"type":"user","cwd":"/p"})" << "\n";
    // Both file times go to a moment in 2020; otherwise the files just written would count as new.
    timeval old[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimes(path.c_str(), old);
  }
  std::filesystem::create_directories(tr);
  hub.Start(R"({"listen_addr": "127.0.0.1:0", "summarize": false})");
  // Port 0 lets the system pick a port, so the address can be read only after the hub's Start, and
  // the satellite's config needs it.
  std::string addr = hub.AppAddress();
  sat.Start(R"({"hub":"ws://)" + addr + R"(/link","host_name":"bench","transcript_roots":[")" + tr + R"("]})");
  sat.WaitLog("linked to hub as");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long before = pellora::bench::CPUTicks(sat.Pid());
  auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  long ticks = pellora::bench::CPUTicks(sat.Pid()) - before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Ticks over ticks per second give CPU seconds, scaled to exactly 30 s: 61 ticks at 100 per
  // second over 30.5 s give 0.60.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall * 30;
}

}  // namespace

int main() {
  double empty = SatelliteCPU(0);
  double old = SatelliteCPU(5000);
  std::printf("linked satellite over 30 s: %.2f CPU s with an empty root, %.2f CPU s with 5000 old transcripts\n",
              empty, old);
  return 0;
}
