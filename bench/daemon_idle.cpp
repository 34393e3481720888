// The daemon's CPU while it follows 50 quiet transcripts and nothing else
// happens: user and system time of the whole process over 30 s of wall time.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"


int main() {
  pellora::bench::Daemon d;
  for (int i = 0; i < 50; ++i) {
    std::string dir = d.root + "/.claude/projects/-p" + std::to_string(i);
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/s" + std::to_string(i) + ".jsonl");
    for (int line = 0; line < 200; ++line) {
      out << R"({"cwd":"/p","sessionId":"s)" << i
          << R"(","type":"user","message":{"role":"user","content":"a quiet line"},"uuid":"u)" << line
          << R"(","timestamp":"2026-12-16T10:00:00.000Z"})" << "\n";
    }
  }
  d.Start(R"({"listen_addr": ""})");
  d.WaitLog("listening on ");
  std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up and the first reads
  long before = pellora::bench::CPUTicks(d.Pid());
  auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  long ticks = pellora::bench::CPUTicks(d.Pid()) - before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  double cpu = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("daemon following 50 quiet transcripts: %.2f CPU s in %.0f s (%.2f%% of a core, %.2f CPU s per minute)\n",
              cpu, wall, 100 * cpu / wall, 60 * cpu / wall);
  return 0;
}
