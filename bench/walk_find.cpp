// RepoIndex.Find of a name that matches nothing in an index of 5,000
// repositories (every rule tried, the near names measured) against
// normalising those 5,000 names once, in CPU time, the best of a few runs.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "walk/repos.h"
#include "walk/text.h"

namespace {

// Reads the CPU clock of the calling thread, so time spent asleep or on other threads is not
// counted.
double threadMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Keeps the smallest of seven timings, since interference only ever adds time. The start value
// 1e300 is above any real timing, so the first run replaces it.
template <class F>
double bestMicros(F f) {
  double best = 1e300;
  for (int run = 0; run < 7; ++run) {
    const double start = threadMicros();
    f();
    best = std::min(best, threadMicros() - start);
  }
  return best;
}

}  // namespace

int main() {
  std::string listing = "[";
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    // The running number keeps every name distinct while 40 owners repeat: 41 gives
    // "org1/service-41-api".
    const std::string name = "org" + std::to_string(i % 40) + "/service-" + std::to_string(i) + "-api";
    names.push_back(name);
    listing += (i ? "," : "") + std::string("{\"nameWithOwner\":\"") + name + "\"}";
  }
  listing += "]";
  pellora::walk::RepoIndex index;
  // Answers in place of real commands: the repo listing for `gh repo`, an empty JSON array for the
  // rest. It holds `listing` by reference, so that string must outlive the index.
  index.Run = [&](const pellora::base::Context&, const std::string&, const std::string& program,
                  const std::vector<std::string>& args) -> pellora::catchup::Output {
    if (program == "gh" && args.size() > 1 && args[0] == "repo") return {listing, std::nullopt};
    return {"[]", std::nullopt};
  };
  const pellora::base::Context ctx = pellora::base::Context::Background();
  // Checked before any timing, because a partly filled index would make the search look cheaper
  // than it is.
  if (index.Repos(ctx)->size() != names.size()) {
    std::fprintf(stderr, "the index did not load\n");
    return 1;
  }
  // Collects result sizes and is printed at the end, so the optimiser cannot drop the timed work.
  std::size_t sink = 0;
  const double find = bestMicros([&] {
    auto m = index.Find(ctx, "quantum ledger thing", {"zebra"});
    sink += m.Close.size() + m.Candidates.size();
  });
  const double normalise = bestMicros([&] {
    for (const std::string& n : names) sink += pellora::walk::normalize(n).size();
  });
  std::printf("RepoIndex.Find of an unmatched name in 5000 names: %.0f us\n", find);
  std::printf("normalising the 5000 names once: %.0f us\n", normalise);
  std::printf("ratio: %.1f (%zu)\n", find / normalise, sink % 2);
  return 0;
}
