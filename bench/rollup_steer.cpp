// A spoken "skip the snags" while a rollup of 500 waiting briefings plays,
// from the utterance to the new parts handed to the flow engine (the
// phone's groups set after them), as a ratio to one backlog::Store::Waiting
// call in the same run: a steer re-plans the rest of a big rollup and must
// not cost much more than reading the waiting list a few times.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "backlog/store.h"
#include "base/format.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon_bench.h"
#include "rollup_bench.h"
#include "protocol/backlog.h"
#include "voice/engine.h"
#include "voice/queue.h"

using namespace pellora;

namespace {

using clock_ = std::chrono::steady_clock;

// Keeps every line waiting in the queue until released, so the rollup
// stays where it was opened.
class heldEngine : public voice::Engine, public voice::Synthesizer {
 public:
  std::string Name() const override { return "held"; }
  base::Status Speak(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override { return std::vector<std::string>{}; }
  base::Status PlayAudio(const base::Context&, const voice::Bytes&, const std::string&) override { return {}; }
  base::Result<voice::Clip> Synthesize(const base::Context&, const std::string&, const std::string&) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return voice::Clip{voice::Bytes(320, 0), "audio/wav"};
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

}  // namespace

int main() {
  bench::SandboxDaemon made;
  if (!made.Make(R"({"listen_addr": "", "engine": "log", "summarize": false, "pairing": "off",)"
                 R"( "backlog_max_items": 500})")) {
    return 1;
  }
  auto& d = *made.d;
  auto engine = std::make_shared<heldEngine>();
  d.queue->SetEngine(engine);
  // Whatever the outcome, the queue must be able to stop.
  struct releaser {
    heldEngine& e;
    ~releaser() { e.release(); }
  } released{*engine};
  const char* const kinds[] = {"decision", "snag", "progress", "done", "snag", "progress", "done", "done"};
  bench::KeepWaiting(d, 500, kinds);
  auto app = bench::RollupApp(d);
  auto drain = [&] {
    while (app->send.TryReceive()) {
    }
  };

  constexpr int kRounds = 20;
  double steer = 0, waiting = 0;
  for (int i = 0; i < kRounds; ++i) {
    d.startRollupWith(app, "bench", {}, false);
    drain();
    auto start = clock_::now();
    auto [said, taken] = d.rollupUtterance556("skip the snags");
    steer += std::chrono::duration<double, std::micro>(clock_::now() - start).count();
    if (!taken) {
      std::fprintf(stderr, "the steer was not taken\n");
      return 1;
    }
    start = clock_::now();
    const std::size_t n = d.backlog->Waiting().size();
    waiting += std::chrono::duration<double, std::micro>(clock_::now() - start).count();
    if (n != 500) {
      std::fprintf(stderr, "%zu briefings waiting, not 500\n", n);
      return 1;
    }
    if (auto f = d.flows->currentFlow()) d.flows->endFlow(f, daemon::kFlowStopped, "bench");
    drain();
  }
  steer /= kRounds;
  waiting /= kRounds;
  std::printf("500 waiting briefings: one Waiting call %.0f us; a spoken skip the snags to its new parts at the "
              "engine %.0f us, ratio %.1f\n",
              waiting, steer, steer / waiting);
  return 0;
}
