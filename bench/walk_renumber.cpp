// A 24-stop walkthrough fed to its flow beat by beat, each stop a 20 KB
// code scene under a rail of its chapters: after each beat the stop
// numbers of every part not yet said are rewritten (none is said here, the
// worst case). The total rewriting time is printed as a ratio to one deep
// copy of the 24 scenes in the same run.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/flows/flow.h"
#include "daemon/walk/walk.h"
#include "daemon_bench.h"
#include "walk/records.h"

using namespace pellora;

namespace {

using clock_ = std::chrono::steady_clock;

constexpr int kStops = 24;
constexpr int kChapters = 6;

// The scene of stop `n`: a rail of the chapters over about 20 KB of code.
json::Value stopScene(int n) {
  json::Value stops = json::Value::array();
  for (int c = 1; c <= kChapters; ++c) {
    stops.push_back({{"id", "g" + std::to_string(c)}, {"label", "Chapter " + std::to_string(c)}});
  }
  json::Value rail = {{"type", "tour"}, {"id", "rail"}, {"layout", "rail"}, {"numbers", "stops"}, {"stops", stops}};
  std::string source;
  json::Value highlights = json::Value::array();
  for (int line = 1; source.size() < 20000; ++line) {
    source += "\tresult, err := client.Send(ctx, request" + std::to_string(line) + ") // stop " + std::to_string(n) +
              "\n";
    if (line % 10 == 0) highlights.push_back({{"id", "h" + std::to_string(line)}, {"line", line}});
  }
  json::Value code = {{"type", "code"}, {"id", "code"}, {"lang", "go"}, {"first_line", 1},
                      {"source", source}, {"highlights", highlights}};
  json::Value cues = json::Value::array({{{"word", 3}, {"do", "light"}, {"target", "h10"}}});
  return {{"format", "pellora.scene/0"},
          {"title", "Stop " + std::to_string(n)},
          {"root", {{"type", "stack"}, {"children", json::Value::array({rail, code})}}},
          {"cues", cues}};
}

}  // namespace

int main() {
  bench::SandboxDaemon made;
  if (!made.Make(R"({"listen_addr": "", "engine": "log", "summarize": false, "pairing": "off"})")) return 1;
  auto& d = *made.d;

  std::vector<json::Value> scenes;
  std::vector<walk::Stop> stops;
  for (int n = 1; n <= kStops; ++n) {
    scenes.push_back(stopScene(n));
    walk::Stop st;
    st.N = n;
    st.Kind = "stop";
    st.Chapter = "g" + std::to_string((n - 1) / (kStops / kChapters) + 1);
    stops.push_back(std::move(st));
  }

  constexpr int kRounds = 20;
  double renumber = 0, copy = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = clock_::now();
    std::vector<json::Value> copied = scenes;
    copy += std::chrono::duration<double, std::micro>(clock_::now() - start).count();
    if (copied.size() != scenes.size()) return 1;

    const daemon::flowRef f = d.flows->startFlow("walk", "bench", std::make_shared<daemon::walkHost>(&d, nullptr));
    std::vector<walk::Stop> so_far;
    for (int n = 0; n < kStops; ++n) {
      {
        std::lock_guard lock(d.flows->mu);
        daemon::flowPart p;
        p.Kind = "stop";
        p.Stop = n + 1;
        p.Group = stops[n].Chapter;
        p.Scene = scenes[n];
        f->parts.push_back(std::move(p));
      }
      so_far.push_back(stops[n]);
      start = clock_::now();
      daemon::numberFlowStops(d, f, so_far);
      renumber += std::chrono::duration<double, std::micro>(clock_::now() - start).count();
    }
    {
      std::lock_guard lock(d.flows->mu);
      const json::Value& last = f->parts.front().Scene["root"]["children"][0]["stops"][kChapters - 1];
      if (last.value("first_stop", 0) != kStops - kStops / kChapters + 1 || last.value("last_stop", 0) != kStops) {
        std::fprintf(stderr, "the first stop's rail was not renumbered: %s\n", last.dump().c_str());
        return 1;
      }
    }
    d.flows->endFlow(f, daemon::kFlowStopped, "bench");
  }
  renumber /= kRounds;
  copy /= kRounds;
  std::printf("%d stops of %zu KB scenes fed beat by beat: renumbering the parts not yet said %.0f us in all; "
              "one deep copy of the %d scenes %.0f us; ratio %.1f\n",
              kStops, scenes.front().dump().size() / 1024, renumber, kStops, copy, renumber / copy);
  return 0;
}
