// How much a short-lived role's one call to the local API costs next to
// starting a bare process: a tiny client (health_probe, one GET /health
// through client::Client) and the real `pellora status`, each run many
// times against a running daemon, against /bin/true, as a ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench/bench.h"

namespace {

using Clock = std::chrono::steady_clock;

// The median wall time of `runs` runs of `args`, in microseconds.
double medianMicros(const std::vector<std::string>& args, const std::vector<std::string>& env, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    pellora::base::RunOptions run;
    run.args = args;
    run.env = env;
    auto began = Clock::now();
    auto r = pellora::base::Run(run);
    double us = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
    if (!r || r->exit.code != 0) {
      std::fprintf(stderr, "%s failed: %s\n", args[0].c_str(), r ? r->stderr_text.c_str() : r.error().Message().c_str());
      std::exit(1);
    }
    times.push_back(us);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  pellora::bench::Daemon d;
  d.Start(R"({"listen_addr": ""})");
  d.WaitLog("listening on ");
  std::string socket = d.state + "/pellora.sock";
  std::vector<std::string> env = {"HOME=" + d.root, "PELLORA_HOME=" + d.state,
                                  std::string("PATH=") + std::getenv("PATH")};
  constexpr int kRuns = 200;
  // Warm the page cache of all three first.
  medianMicros({"/bin/true"}, env, 10);
  medianMicros({HEALTH_PROBE, socket}, env, 10);
  medianMicros({PELLORA_BINARY, "status"}, env, 10);

  double bare = medianMicros({"/bin/true"}, env, kRuns);
  double probe = medianMicros({HEALTH_PROBE, socket}, env, kRuns);
  double status = medianMicros({PELLORA_BINARY, "status"}, env, kRuns);
  std::printf("median of %d runs: /bin/true %.0f us, health probe %.0f us (%.2fx), pellora status %.0f us (%.2fx)\n",
              kRuns, bare, probe, probe / bare, status, status / bare);
  d.Stop();
  return 0;
}
