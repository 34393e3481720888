// The tailer's idle cost: it follows 50 quiet transcripts with the daemon's
// intervals (poll every 500 ms, discovery every 2 s) for a while, and the
// CPU time of its Run loop is printed per minute of wall time.
//
//   bench_tailer_idle [seconds]
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "base/signal.h"
#include "tailer/tailer.h"

namespace {

double threadCPUSeconds(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return -1;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string root = "/tmp/pellora-bench-tailer-" + std::to_string(::getpid());
  std::string line =
      R"({"type":"assistant","uuid":"a","sessionId":"s","message":{"role":"assistant","content":[{"type":"text","text":"quiet"}]}})";
  line += "\n";
  for (int i = 0; i < 50; ++i) {
    const std::string dir = pellora::base::Join(root, "-home-ana-p" + std::to_string(i));
    (void)pellora::base::MkdirAll(dir, 0700);
    std::string text;
    for (int n = 0; n < 200; ++n) text += line;
    (void)pellora::base::WriteFile(pellora::base::Join(dir, "s" + std::to_string(i) + ".jsonl"), text, 0600);
  }

  std::atomic<std::size_t> batches{0};
  pellora::tailer::Tailer tailer({root}, 500ms, 24h,
                                 [&](const std::string&, const std::vector<pellora::convo::Entry>&) { ++batches; });
  pellora::base::Signal stop;
  std::thread loop([&] { tailer.Run(stop, 2s); });
  // Let the first read of every file pass, then measure only the quiet part.
  std::this_thread::sleep_for(1s);
  const double cpuStart = threadCPUSeconds(loop.native_handle());
  const auto wallStart = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = threadCPUSeconds(loop.native_handle()) - cpuStart;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  stop.Close();
  loop.join();
  (void)pellora::base::RemoveAll(root);

  std::printf("followed %zu quiet transcripts for %.0f s (%zu first batches): %.4f CPU s per minute, %.3f%% of a core\n",
              tailer.Tracked().size(), wall, batches.load(), cpu / wall * 60, cpu / wall * 100);
  return 0;
}
