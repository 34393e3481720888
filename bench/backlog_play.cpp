// backlog_play from an app that plays rollups, with 300 briefings waiting,
// to the rollup's first line reaching an engine that answers at once, as a
// ratio to encoding the same briefings once as a `backlog` frame: every
// part of a big rollup carries a scene of all the waiting briefings, and
// the first line must not wait for much more than one such encoding.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "backlog/store.h"
#include "base/format.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon_bench.h"
#include "rollup_bench.h"
#include "json/marshal.h"
#include "json/record.h"
#include "protocol/backlog.h"
#include "voice/engine.h"
#include "voice/queue.h"

using namespace pellora;

namespace {

using clock_ = std::chrono::steady_clock;

// Answers at once, and notes when the first line of a round reached it.
class instantEngine : public voice::Engine, public voice::Synthesizer {
 public:
  std::string Name() const override { return "instant"; }
  base::Status Speak(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override { return std::vector<std::string>{}; }
  base::Status PlayAudio(const base::Context&, const voice::Bytes&, const std::string&) override { return {}; }
  base::Result<voice::Clip> Synthesize(const base::Context&, const std::string&, const std::string&) override {
    std::int64_t none = 0;
    first.compare_exchange_strong(none, clock_::now().time_since_epoch().count());
    return voice::Clip{voice::Bytes(320, 0), "audio/wav"};
  }
  std::atomic<std::int64_t> first{0};
};

}  // namespace

int main() {
  bench::SandboxDaemon made;
  if (!made.Make(R"({"listen_addr": "", "engine": "log", "summarize": false, "pairing": "off"})")) return 1;
  auto& d = *made.d;
  auto engine = std::make_shared<instantEngine>();
  d.queue->SetEngine(engine);
  const char* const kinds[] = {"decision", "snag", "progress", "done", "done", "progress"};
  bench::KeepWaiting(d, 300, kinds);
  auto app = bench::RollupApp(d);
  auto drain = [&] {
    while (app->send.TryReceive()) {
    }
  };

  constexpr int kRounds = 20;
  const std::vector<protocol::BacklogItem> waiting = d.backlog->Waiting();
  auto start = clock_::now();
  for (int i = 0; i < kRounds; ++i) {
    protocol::Backlog frame;
    frame.backlog = waiting;
    (void)json::Marshal(json::ToValue(frame));
  }
  const double encode = std::chrono::duration<double, std::micro>(clock_::now() - start).count() / kRounds;

  double total = 0;
  for (int i = 0; i < kRounds; ++i) {
    engine->first = 0;
    const auto asked = clock_::now();
    d.handleBacklogPlay(app, protocol::BacklogPlay{});
    while (engine->first.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    const clock_::time_point reached{clock_::duration(engine->first.load())};
    total += std::chrono::duration<double, std::micro>(reached - asked).count();
    if (auto f = d.flows->currentFlow()) d.flows->endFlow(f, daemon::kFlowStopped, "bench");
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    drain();
  }
  const double first = total / kRounds;
  std::printf("backlog frame of 300 briefings: %.0f us to encode; backlog_play to the first line at the engine: "
              "%.0f us, ratio %.1f\n",
              encode, first, first / encode);
  return 0;
}
