// One session's identity settling among 50 live sessions, as a ratio to one
// registry lookup: settling runs on every transcript line.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/log.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/daemon.h"
#include "daemon/speech/speech.h"
#include "daemon_bench.h"
#include "registry/registry.h"

using namespace pellora;

int main() {
  bench::SandboxDaemon made;
  if (!made.Make(R"({"listen_addr": ""})")) return 1;
  auto& d = *made.d;
  // The sessions below get made-up process ids from 1 to 50, so every positive id is taken as live
  // instead of asking the system.
  d.isLiveProcess = [](std::int64_t pid) { return pid > 0; };
  d.voices->set({"A", "B", "C", "D", "E", "F"}, "P");
  for (int i = 0; i < 50; ++i) {
    d.reg->Update(base::Sprintf("session-%02d", i), [&](registry::Session& s) {
      // Fifty sessions share ten projects, five to each: session-07 is in project-7 with 17, 27,
      // 37 and 47.
      s.Project = base::Sprintf("project-%d", i % 10);
      s.ClaudePID = i + 1;
      s.Harness = "claude";
      s.Identity.voice = "A";
    });
  }
  // Copied once before the timing, so the settling figure does not include a registry lookup made
  // here.
  registry::Session one = *d.reg->Get("session-07");
  constexpr int kRounds = 2000;
  // Mean microseconds per call over kRounds calls, the same for both figures, so their ratio
  // compares like with like.
  auto time = [](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRounds;
  };
  double get = time([&] { (void)d.reg->Get("session-07"); });
  double settle = time([&] { (void)d.ensureIdentity(one, one.Project); });
  std::printf("registry Get: %.2f us, ensureIdentity among 50 live: %.2f us, ratio %.1f\n", get, settle, settle / get);
  return 0;
}
