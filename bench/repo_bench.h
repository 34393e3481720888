// Helpers of the benchmarks that build git repositories of their own and
// time commands in them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"

namespace pellora::bench {

// Runs git in `dir` with a fixed author and no signing; a failure ends the
// benchmark.
inline void GitIn(const std::string& dir, std::vector<std::string> args) {
  pellora::base::RunOptions o;
  o.args = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "commit.gpgsign=false",
            "-c", "init.defaultBranch=main"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir;
  auto r = pellora::base::Run(o);
  if (!r || !r->exit.Success()) {
    std::fprintf(stderr, "git %s failed\n", args[0].c_str());
    std::exit(1);
  }
}

// The best wall time of five runs of `f`, in milliseconds.
template <class F>
double BestMillis(F f) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace pellora::bench
