// Keeping one briefing into a backlog of 50 (traits, the synced save of the
// whole file, the audio Put, the queues handed on), as a ratio to one
// WriteFileAtomic of the same backlog file: keeping is on every unheard
// turn's road and must cost little more than its save.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "backlog/store.h"
#include "base/atomic_write.h"
#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/daemon.h"
#include "daemon/turn/backlog.h"
#include "daemon_bench.h"

using namespace pellora;

int main() {
  bench::SandboxDaemon made;
  if (!made.Make(R"({"listen_addr": "", "engine": "log", "summarize": false})")) return 1;
  auto& d = *made.d;
  auto& sandbox = made.sandbox;
  auto record = [&](int i) {
    protocol::BacklogItem item;
    item.id = d.nextUtteranceID();
    item.session_id = base::Sprintf("session-%02d", i % 7);
    item.project = "shop";
    item.identity.name = "api";
    item.text = "The checkout tests pass again after the refactor; should I open the pull request now?";
    item.ts = base::Time::Now();
    return item;
  };
  for (int i = 0; i < 50; ++i) (void)d.backlog->Enqueue(record(i));
  const std::vector<std::uint8_t> audio(24000, 7);
  constexpr int kRounds = 200;
  auto time = [](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) f(i);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRounds;
  };
  auto read = base::ReadFile(made.cfg->BacklogPath);
  std::string file = read ? *read : std::string();
  std::string copy = sandbox.state() + "/copy.json";
  double write = time([&](int) { (void)base::WriteFileAtomic(copy, file, 0600, "copy-*.tmp"); });
  double keep = time([&](int i) {
    d.keepBriefing(record(i), audio, "audio/mpeg");
    while (d.kept->presynth.TryReceive()) {
    }
    while (d.kept->sorting.TryReceive()) {
    }
  });
  std::printf("WriteFileAtomic of backlog.json (%zu bytes): %.0f us, keepBriefing into 50: %.0f us, ratio %.1f\n",
              file.size(), write, keep, keep / write);
  return 0;
}
