// A project catch-up composed from a 6 KB reply of three beats (recent,
// code, next) that an in-process model streams in 16-byte chunks into
// ComposeProject. Two figures, each against its own yardstick measured in
// the same run:
//   - beat 1's road: from the chunk that closes its object to its beat
//     call, against one JSON decode of that object;
//   - the whole delivery (every chunk rescans the reply so far for complete
//     objects), against one scan of the whole reply.
//
//   bench_catchup_compose [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/time.h"
#include "catchup/compose.h"
#include "json/record.h"

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;

// Streams `reply` in `chunk`-byte pieces; notes when it hands on the piece
// that first holds byte `mark` and how long the callbacks took in all.
class ChunkModel : public catchup::Model, public catchup::Streamer {
 public:
  std::string reply;
  std::size_t chunk = 16;
  std::size_t mark = 0;
  Clock::time_point marked;
  Clock::duration in_callbacks{};

  base::Result<std::string> Complete(const base::Context&, const std::string&, const std::string&,
                                     const std::string&) override {
    return reply;
  }
  base::Result<std::string> CompleteStream(const base::Context&, const std::string&, const std::string&,
                                           const std::string&, const catchup::ChunkFunc& on_chunk) override {
    bool noted = false;
    for (std::size_t at = chunk; at < reply.size() + chunk; at += chunk) {
      const std::size_t n = std::min(at, reply.size());
      const std::string so_far = reply.substr(0, n);
      const auto start = Clock::now();
      if (!noted && n >= mark) {
        marked = start;
        noted = true;
      }
      on_chunk(so_far);
      in_callbacks += Clock::now() - start;
    }
    return reply;
  }
};

base::Time day(int d) { return base::ParseRFC3339(base::Sprintf("2025-03-%02dT12:00:00Z", d)).value(); }

catchup::Snapshot widgets() {
  catchup::Snapshot s;
  s.Project = "widgets";
  s.Repo = "acme/widgets";
  s.DefaultBranch = "main";
  s.GatheredAt = day(10);
  for (int n = 390; n < 400; ++n) {
    s.MergedPRs.push_back({.Number = n, .Title = base::Sprintf("Change %d to the uploader", n), .MergedAt = day(n - 389)});
  }
  for (int n = 410; n < 416; ++n) s.OpenPRs.push_back({.Number = n, .Title = base::Sprintf("Open change %d", n)});
  for (int n = 340; n < 350; ++n) s.Issues.push_back({.Number = n, .Title = base::Sprintf("Issue %d is a bug", n)});
  for (int i = 0; i < 20; ++i) s.Commits.push_back({.Short = base::Sprintf("c%06d", i), .When = day(9), .Subject = "Work"});
  return s;
}

// One say text of about `bytes` bytes, marking `ids` in turn.
std::string sayOf(const std::vector<std::string>& ids, std::size_t bytes) {
  std::string say;
  for (std::size_t i = 0; say.size() < bytes; ++i) {
    say += "Then [[" + ids[i % ids.size()] + "]]the change that made uploads retry with a longer wait. ";
  }
  return say;
}

std::string threeBeats() {
  const std::string recent = R"({"kind":"recent","say":")" + sayOf({"pr:397", "pr:398", "pr:399"}, 1900) + R"("})";
  const std::string code =
      R"({"kind":"code","excerpt":"x1","say":")" + sayOf({"L3", "L5-9"}, 1900) + R"("})";
  const std::string next = R"({"kind":"next","say":")" + sayOf({"pr:410", "issue:341", "pr:411"}, 1900) +
                           R"(","items":[{"id":"pr:410","label":"Open change","why":"It waits","needs_you":true},)"
                           R"({"id":"issue:341","label":"A bug","why":"Users hit it","needs_you":false}]})";
  return R"({"beats":[)" + recent + "," + code + "," + next + "]}";
}

template <class F>
double perCall(F&& f, int reps) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count() / reps;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const catchup::Snapshot s = widgets();
  const std::vector<catchup::Excerpt> excerpts = {catchup::Excerpt{
      .ID = "x1", .Commit = "c000001", .Subject = "Work", .Path = "up/retry.go", .First = 1,
      .Source = "func retry() {\n\tfor i := 0; i < 3; i++ {\n\t\twait(i)\n\t}\n}\n\n\n\n\n", .Added = {{1, 5}}}};
  const std::string reply = threeBeats();
  const std::string first = catchup::completeBeats(reply).at(0);
  ChunkModel model;
  model.reply = reply;
  model.mark = reply.find(first) + first.size();

  std::vector<double> road, delivery, decode, scan;
  std::size_t beats = 0;
  for (int r = 0; r < rounds; ++r) {
    model.in_callbacks = {};
    Clock::time_point first_beat{};
    catchup::Answer a = catchup::ComposeProject(base::Context::Background(), &model, s, excerpts,
                                                base::LogFunc(base::LogFunc::Sink{}), [&](const catchup::Beat&) {
                                                  if (first_beat == Clock::time_point{}) first_beat = Clock::now();
                                                });
    if (a.Fallback) std::abort();
    beats = a.Beats->size();
    road.push_back(std::chrono::duration<double>(first_beat - model.marked).count());
    delivery.push_back(std::chrono::duration<double>(model.in_callbacks).count());
    decode.push_back(perCall([&] {
      if (!json::Decode<catchup::modelBeat>(first)) std::abort();
    }, 200));
    scan.push_back(perCall([&] {
      if (catchup::completeBeats(reply).size() != 3) std::abort();
    }, 200));
  }
  const double road_s = median(road), delivery_s = median(delivery), decode_s = median(decode), scan_s = median(scan);
  std::printf("reply %zu bytes, %zu beats, %zu chunks of %zu bytes; medians of %d rounds\n", reply.size(), beats,
              (reply.size() + model.chunk - 1) / model.chunk, model.chunk, rounds);
  std::printf("beat 1, closing chunk to beat call: %.1f us; one decode of its object (%zu bytes): %.1f us; ratio %.1f\n",
              road_s * 1e6, first.size(), decode_s * 1e6, road_s / decode_s);
  std::printf("whole delivery, every chunk rescanned: %.1f us; one scan of the reply: %.1f us; ratio %.1f\n",
              delivery_s * 1e6, scan_s * 1e6, delivery_s / scan_s);
  return 0;
}
