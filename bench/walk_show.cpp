// What a tool call of the voice call waits on in a live walk. First,
// `walk_show` of a written stop whose scene carries about 20 KB of code:
// the stop read and the place moved, the scene's stop numbers rewritten,
// the document encoded, validated and queued for the phone on the call,
// and the answer built; printed as a ratio to one JSON encode of the same
// scene in the same run. Second, how soon a call waiting on the walk wakes
// after the planner signals a change (`bumpLocked`). Medians of wall time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon/walk/livephone_testing.h"
#include "daemon/walk/livewalk.h"
#include "daemon_bench.h"
#include "json/marshal.h"
#include "walk/records.h"
#include "walk/scenes.h"

using namespace pellora;

namespace {

using clock_ = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 9 / 10];
}

// A code stop of the parser in chapter `chapter`, `rows` lines long, its
// first highlight on line 150.
walk::Stop codeStop(int n, const std::string& chapter, int rows) {
  walk::Stop st;
  st.N = n;
  st.Kind = "code";
  st.Chapter = chapter;
  st.Title = "Stop " + std::to_string(n);
  st.Path = "src/parse.go";
  st.Say = "Here the parser reads the next token and decides what comes next.";
  for (int i = 1; i <= rows; ++i) {
    st.Rows.push_back(walk::Row{' ', i, i, "\ttok, err := p.lexer.Next(ctx) // read token " + std::to_string(i)});
  }
  st.From = 1;
  st.To = rows;
  st.Highlights = {walk::Highlight{"h1", 150, 3, ""}};
  return st;
}

void take(daemon::Daemon& d, const std::shared_ptr<daemon::liveWalk>& w, walk::Event ev) {
  std::string shown;
  daemon::liveWalkTake(d, w, ev, false, shown);
}

}  // namespace

int main() {
  bench::SandboxDaemon made;
  if (!made.Make(R"({"listen_addr": "", "engine": "log", "summarize": false, "pairing": "off"})")) return 1;
  auto& d = *made.d;
  auto phone = daemon::livewalktest::phoneOn(d, "c1");

  auto mat = std::make_shared<walk::Material>();
  mat->Subject.Kind = "repo";
  mat->Subject.Project = "acme";
  mat->Subject.Name = "the parser";
  mat->Title = "The parser";
  walk::Tour tour;
  tour.Subject = mat->Subject;
  tour.Chapters = {walk::Chapter{.ID = "g1", .Title = "Reading tokens", .Treatment = "tour"},
                   walk::Chapter{.ID = "g2", .Title = "Building the tree", .Treatment = "tour"}};

  // A walk still being planned, with its overview and three stops written.
  auto w = daemon::liveWalkMake(d, "c1", "the parser", nullptr);
  walk::Event progress;
  progress.Progress = std::make_shared<walk::Progress>();
  progress.Progress->Step = "Reading the code";
  progress.Progress->Subject = std::make_shared<walk::Subject>(mat->Subject);
  progress.Material = mat;
  take(d, w, progress);
  walk::Event gist;
  gist.Beat = std::make_shared<walk::Beat>();
  gist.Beat->Kind = "gist";
  gist.Beat->Say = "The parser turns text into a tree.";
  gist.Beat->Scene = walk::openingScene(*mat);
  take(d, w, gist);
  json::Value scene;
  for (int n = 1; n <= 3; ++n) {
    const walk::Stop st = codeStop(n, n == 3 ? "g2" : "g1", 400);
    walk::Event ev;
    ev.Beat = std::make_shared<walk::Beat>();
    ev.Beat->Kind = "stop";
    ev.Beat->Stop = n;
    ev.Beat->Say = st.Say;
    ev.Beat->Chapter = st.Chapter;
    ev.Beat->Scene = walk::stopScene(*mat, tour, st);
    ev.Beat->Detail = std::make_shared<walk::Stop>(st);
    if (n == 2) scene = ev.Beat->Scene;
    take(d, w, ev);
  }
  daemon::livewalktest::framesOf(*phone, "scene");

  const base::Result<std::string> encoded = json::Marshal(scene);
  if (!encoded) return 1;
  constexpr int kRounds = 400;
  std::vector<double> show, encode;
  for (int round = 0; round < kRounds; ++round) {
    auto start = clock_::now();
    json::Value answer = daemon::liveWalkShow(d, "c1", *w, 2, "show");
    show.push_back(std::chrono::duration<double, std::micro>(clock_::now() - start).count());
    if (answer.value("shown", false) != true || daemon::livewalktest::framesOf(*phone, "scene").size() != 1) {
      std::fprintf(stderr, "stop 2 did not reach the phone: %s\n", answer.dump().c_str());
      return 1;
    }
    start = clock_::now();
    base::Result<std::string> text = json::Marshal(scene);
    encode.push_back(std::chrono::duration<double, std::micro>(clock_::now() - start).count());
    if (!text || text->size() != encoded->size()) return 1;
  }
  std::printf(
      "walk_show of a stop with a %.1f KB code scene: median %.0f us; one JSON encode of the scene: median "
      "%.0f us; ratio %.1f\n",
      static_cast<double>(encoded->size()) / 1024, median(show), median(encode), median(show) / median(encode));

  // A waiter blocked on the walk's change signal, woken by one change.
  constexpr int kWakes = 300;
  std::vector<double> wake;
  for (int round = 0; round < kWakes; ++round) {
    std::atomic<bool> waiting{false};
    bool changed = false;
    clock_::time_point bumped, woke;
    std::thread waiter([&] {
      w->waitFor(std::chrono::seconds(10), [&] {
        waiting = true;
        return changed;
      });
      woke = clock_::now();
    });
    // The waiter holds the lock from its first look until it waits, so
    // taking the lock here finds it waiting.
    while (!waiting) std::this_thread::yield();
    {
      std::lock_guard lock(w->mu);
      changed = true;
      bumped = clock_::now();
      w->bumpLocked();
    }
    waiter.join();
    wake.push_back(std::chrono::duration<double, std::micro>(woke - bumped).count());
  }
  std::printf("a waiter's wake-up after bump: median %.0f us, 90th percentile %.0f us (%d wakes)\n", median(wake),
              percentile90(wake), kWakes);
  return 0;
}
