// Gathering the material of a walkthrough, as a ratio to the one git command
// that does most of its work, in wall time, the best of five runs each, in
// generated repositories:
//   a branch of 40 files and 20,000 changed lines (walk::Gatherer::Gather:
//   merge base, log, diff, the diff read and cut into snippets, trimmed,
//   chapters and pictures) against the bare `git diff -U6` of it;
//   a flow question whose term is on 7,500 lines (one search of at most
//   6,000 hits, 18 files scored, read and outlined, 40 candidates, the
//   ranking) against the bare `git grep` of its pattern.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench/repo_bench.h"
#include "catchup/runner.h"
#include "walk/gather.h"

namespace {

namespace walk = pellora::walk;

using pellora::bench::BestMillis;
using pellora::bench::GitIn;

// 40 files of about 500 lines on main; the branch rewrites 250 lines of
// each: 10,000 added and 10,000 removed.
void branchRepo(const std::string& dir) {
  GitIn(dir, {"init", "-q"});
  auto write = [&](bool branch) {
    for (int f = 0; f < 40; ++f) {
      std::filesystem::create_directories(dir + "/pkg" + std::to_string(f % 8));
      std::ofstream out(dir + "/pkg" + std::to_string(f % 8) + "/file" + std::to_string(f) + ".go");
      out << "package pkg\n\n";
      int line = 2;
      for (int k = 0; line < 500; ++k) {
        out << "func f" << f << "_" << k << "(x int) int {\n";
        for (int j = 0; j < 8; ++j) {
          const bool changed = branch && k * 8 + j < 360 && (k * 8 + j) % 36 < 25;
          out << "\tx = x*" << (changed ? j + 100 : j) << " + call" << j << "(x)\n";
        }
        out << "\treturn x\n}\n";
        line += 11;
      }
    }
    GitIn(dir, {"add", "-A"});
    GitIn(dir, {"commit", "-qm", branch ? "rewrite" : "start"});
  };
  write(false);
  GitIn(dir, {"checkout", "-q", "-b", "topic"});
  write(true);
}

// 300 files, 25 lines each naming billing, in three folders.
void flowRepo(const std::string& dir) {
  GitIn(dir, {"init", "-q"});
  for (int f = 0; f < 300; ++f) {
    const std::string sub = dir + "/svc" + std::to_string(f % 3);
    std::filesystem::create_directories(sub);
    std::ofstream out(sub + "/pay" + std::to_string(f) + ".go");
    out << "package svc\n\n";
    for (int k = 0; k < 25; ++k) {
      out << "func charge" << f << "_" << k << "(x int) int {\n\tbilling.Record(x)\n\treturn x\n}\n\n";
    }
  }
  GitIn(dir, {"add", "-A"});
  GitIn(dir, {"commit", "-qm", "bench"});
}

}  // namespace

int main() {
  const pellora::base::Context ctx = pellora::base::Context::Background();
  walk::Gatherer g;
  g.Run = pellora::catchup::ExecRunner;

  char branchTmpl[] = "/tmp/pellora-bench-walk-branch-XXXXXX";
  const std::string branchDir = ::mkdtemp(branchTmpl);
  branchRepo(branchDir);
  walk::Material branch;
  const double gathered = BestMillis([&] {
    branch = g.Gather(ctx, walk::Subject{.Kind = "branch", .Dir = branchDir, .Branch = "topic", .Name = "topic"},
                      walk::Budget{}, nullptr);
  });
  const double diff = BestMillis([&] {
    pellora::catchup::ExecRunner(ctx, branchDir, "git", {"diff", "-U6", "--no-color", "--no-ext-diff", "-M", "main", "topic"});
  });
  std::printf("branch material (%s, %zu snippets kept): %.1f ms\n", branch.Stats.c_str(), branch.Snippets.size(),
              gathered);
  std::printf("bare git diff -U6 of it: %.1f ms\n", diff);
  std::printf("ratio: %.2f\n\n", gathered / diff);
  std::filesystem::remove_all(branchDir);

  char flowTmpl[] = "/tmp/pellora-bench-walk-flow-XXXXXX";
  const std::string flowDir = ::mkdtemp(flowTmpl);
  flowRepo(flowDir);
  walk::Material flow;
  const double flowed = BestMillis([&] {
    flow = g.Gather(ctx, walk::Subject{.Kind = "flow", .Dir = flowDir, .Question = "billing", .Name = "billing"},
                    walk::Budget{}, nullptr);
  });
  const double grep = BestMillis([&] {
    pellora::catchup::ExecRunner(ctx, flowDir, "git", {"grep", "-n", "-I", "-E", "--no-color", "-i", "-e", "billing"});
  });
  std::printf("flow material of 7,500 matching lines (%s): %.1f ms\n", flow.Stats.c_str(), flowed);
  std::printf("bare git grep of its pattern: %.1f ms\n", grep);
  std::printf("ratio: %.2f\n", flowed / grep);
  std::filesystem::remove_all(flowDir);
  return 0;
}
