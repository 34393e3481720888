// A tour planned from a stops reply of 10, 20 and 40 KiB, streamed in
// 64-byte chunks through Planner::Plan by an in-process model that answers
// at once, against the same reply handed over whole. Every chunk rescans
// the reply so far for complete stop objects, so the figure to watch is the
// ratio of the two: it should stay a small multiple and not grow with the
// reply.
//
//   bench_walk_plan_stream [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "walk/plan.h"
#include "walk/plan_testing.h"

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;

std::string stopsReply(std::size_t bytes) {
  std::string stops;
  for (int i = 0; stops.size() < bytes; ++i) {
    const int snippet = i % 7 + 1;
    const int base = snippet * 100;
    if (!stops.empty()) stops += ",";
    stops += walk::testing::StopObject(
        "x" + std::to_string(snippet), base + 1, base + 6,
        "[[L" + std::to_string(base + 2) + "]]It tries [[w:attempt2]]again, and [[L" + std::to_string(base + 4) +
            "]]then it waits a little longer each time before it gives up for good.");
  }
  return R"({"stops":[)" + stops + R"(],"close":{"say":"That is all.","snippet":"","from":0,"to":0}})";
}

double planSeconds(const walk::Material& m, const std::string& reply, bool stream, int rounds) {
  auto model = std::make_shared<walk::testing::ScriptModel>();
  model->streams = stream;
  model->replies["walkthrough outline"] = {R"({"gist":"It retries uploads.","chapters":[],"map":""})", false, 64};
  model->replies["walkthrough stops"] = {reply, false, 64};
  walk::Planner p;
  p.Model = model;
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto tour = p.Plan(base::Context::Background(), m, walk::Budget{300}, nullptr);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (tour->Stops.empty()) std::abort();
    best = std::min(best, took);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const walk::Material m = walk::testing::PullRequestMaterial();
  for (std::size_t kib : {10, 20, 40}) {
    const std::string reply = stopsReply(kib * 1024);
    const double streamed = planSeconds(m, reply, true, rounds);
    const double whole = planSeconds(m, reply, false, rounds);
    std::printf("stops reply %zu KiB: streamed in 64-byte chunks %.2f ms, whole %.2f ms, ratio %.2f\n", kib,
                streamed * 1e3, whole * 1e3, streamed / whole);
  }
  return 0;
}
