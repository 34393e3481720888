// The code search of a three-word description in a generated repository of
// 2,000 files, as a ratio to the bare `git grep -n -I -E -i` of those words
// in the same run. The resolver is kept across rounds, as the daemon keeps
// its own, so its list of tracked files is warm after the first round.
//
//   bench_code_lookup [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "catchup/runner.h"
#include "walk/lookup.h"
#include "walk/resolve.h"

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void git(const std::string& dir, const std::vector<std::string>& args) {
  base::RunOptions o;
  o.args = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "commit.gpgsign=false"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir;
  auto r = base::Run(o);
  if (!r || !r->exit.Success()) {
    std::fprintf(stderr, "git %s failed\n", args.empty() ? "" : args[0].c_str());
    std::exit(1);
  }
}

// 40 folders of 50 TypeScript files of about 60 lines; the three words meet
// in one function of one file and come alone in a few others.
void makeRepo(const std::string& dir) {
  for (int d = 0; d < 40; ++d) {
    const std::string folder = base::Sprintf("%s/src/mod%02d", dir, d);
    std::filesystem::create_directories(folder);
    for (int f = 0; f < 50; ++f) {
      std::string text;
      for (int fn = 0; fn < 6; ++fn) {
        text += base::Sprintf("export function handle%d_%d_%d(input: Input): Output {\n", d, f, fn);
        for (int l = 0; l < 8; ++l) text += base::Sprintf("  const value%d = compute(input, %d);\n", l, l);
        text += "  return finish(input);\n}\n";
      }
      if (f % 17 == 0) text += "// retry later\n";
      if (f % 23 == 0) text += "// backoff grows\n";
      if (d == 31 && f == 7) {
        text += "export function nextAttempt(attempt: number): number {\n"
                "  // retry with exponential backoff and a little jitter\n"
                "  const base = backoff(attempt);\n"
                "  return base + jitter(base);\n"
                "}\n";
      }
      std::ofstream(base::Sprintf("%s/file%02d.ts", folder, f)) << text;
    }
  }
  git(dir, {"init", "-q"});
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "generated"});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  char tmpl[] = "/tmp/pellora-bench-code-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string repo = root + "/repo";
  std::filesystem::create_directories(repo);
  makeRepo(repo);

  const base::Context ctx = base::Context::Background();
  // Each command's time, for the breakdown printed at the end.
  std::vector<std::pair<std::string, double>> commands;
  walk::Resolver r;
  r.Run = [&](const base::Context& c, const std::string& dir, const std::string& program,
              const std::vector<std::string>& args) {
    const auto t = Clock::now();
    catchup::Output o = catchup::ExecRunner(c, dir, program, args);
    commands.emplace_back(program + " " + (args.empty() ? "" : args[0]), ms(Clock::now() - t));
    return o;
  };
  walk::CodePlace place;
  place.Dir = repo;
  place.Name = "bench";
  const walk::CodeQuery query{"retry backoff jitter"};

  std::vector<double> lookup, grep;
  std::string shown;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    catchup::Output o = catchup::ExecRunner(ctx, repo, "git", {"grep", "-n", "-I", "-E", "-i", "retry|backoff|jitter"});
    grep.push_back(ms(Clock::now() - t0));
    if (!o.ok()) {
      std::fprintf(stderr, "git grep failed\n");
      return 1;
    }
    commands.clear();
    t0 = Clock::now();
    walk::CodeFound f = r.FindCode(ctx, place, query);
    lookup.push_back(ms(Clock::now() - t0));
    shown = f.Found() ? base::Sprintf("%s lines %d to %d", f.Stop->Path, f.Stop->From, f.Stop->To) : "nothing";
  }
  const double l = median(lookup), g = median(grep);
  std::printf("code lookup of \"retry backoff jitter\" in 2000 files: %.1f ms (median of %d); git grep: %.1f ms; "
              "ratio %.2f; shown: %s\n",
              l, rounds, g, g > 0 ? l / g : 0.0, shown.c_str());
  double inCommands = 0;
  for (const auto& [what, t] : commands) {
    std::printf("  last round: %s %.1f ms\n", what.c_str(), t);
    inCommands += t;
  }
  std::printf("  last round: %.1f ms in %zu commands, %.1f ms in all\n", inCommands, commands.size(), lookup.back());
  std::filesystem::remove_all(root);
  return 0;
}
