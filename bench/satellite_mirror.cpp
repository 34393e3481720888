// Mirroring speed: 64 MiB of new transcript lines in 16 files under a
// linked satellite's root, until the hub's copies are whole, as a ratio to
// `cp` of the same files in the same run.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "bench/bench.h"

namespace {

// Sums the sizes of the .jsonl files below `dir`. A directory that does not exist yet sets `ec`
// and gives 0 instead of throwing, so main can poll the mirror before the hub has made it.
std::uintmax_t TotalSize(const std::string& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".jsonl") total += it->file_size(ec);
  }
  return total;
}

}  // namespace

int main() {
  constexpr int kFiles = 16;
  constexpr std::uintmax_t kBytes = 64u << 20;
  pellora::bench::Daemon hub, sat;
  std::ofstream(hub.state + "/link.key") << "bench-link";
  std::ofstream(sat.state + "/link.key") << "bench-link";
  hub.Start(R"({"listen_addr": "127.0.0.1:0", "summarize": false})");
  std::string addr = hub.AppAddress();
  std::string tr = sat.root + "/tr";
  std::filesystem::create_directories(tr);
  // The host name given here is the "bench" directory in the mirror path polled below, so the two
  // must change together.
  sat.Start(R"({"hub":"ws://)" + addr + R"(/link","host_name":"bench","transcript_roots":[")" + tr + R"("]})");
  sat.WaitLog("linked to hub as");

  std::string line = R"({"type":"assistant","cwd":"/work/p","message":{"role":"assistant","content":")" +
                     std::string(400, 'x') + "\"}}\n";
  std::string src = sat.root + "/src";
  for (int i = 0; i < kFiles; ++i) {
    std::filesystem::create_directories(src + "/p" + std::to_string(i));
    std::ofstream out(src + "/p" + std::to_string(i) + "/s.jsonl", std::ios::binary);
    // Each file stops at the first line that reaches 4 MiB, so it may run over by part of a line.
    // The target is therefore measured from the files, not taken from kBytes.
    for (std::uintmax_t n = 0; n < kBytes / kFiles; n += line.size()) out << line;
  }
  std::uintmax_t total = TotalSize(src);

  auto cpStart = std::chrono::steady_clock::now();
  auto cp = pellora::base::Run({.args = {"cp", "-r", src, sat.root + "/copy"}});
  double cpSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cpStart).count();
  if (!cp) return 1;

  // Moved into the root at once, as new files the satellite has not seen.
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) {
    // Source and root both lie under `sat.root`, so a rename moves each directory without copying
    // its data, and the timed part holds no writing of the input.
    std::filesystem::rename(src + "/p" + std::to_string(i), tr + "/p" + std::to_string(i));
  }
  std::string mirror = hub.state + "/hosts/bench/0";
  // Only total sizes are compared, not contents. The 5 ms sleep bounds how finely the end is seen,
  // and a mirror still short after five minutes ends the run with 1.
  while (TotalSize(mirror) < total) {
    if (std::chrono::steady_clock::now() - began > std::chrono::minutes(5)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("mirrored %.1f MiB in %d files to the hub in %.2f s (%.1f MiB/s); cp took %.3f s; ratio %.1fx\n",
              static_cast<double>(total) / (1 << 20), kFiles, seconds, static_cast<double>(total) / (1 << 20) / seconds,
              cpSeconds, seconds / cpSeconds);
  return 0;
}
