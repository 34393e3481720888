// The worked example plugin (recent-commits) run through Runner::Run with
// the real pellora executable and the real bubblewrap, against a bare
// `python3 -c pass` in the same run. Prints the medians of both, their
// ratio, and the run's own `spawn` and `first_message` stages.
//
// The project it shows has 12 commits; its git log is the one data call.
//
//   bench_plugin_run [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "json/parse.h"
#include "plugin/api.h"
#include "plugin/embedded.h"
#include "plugin/manifest.h"
#include "plugin/runtime.h"
#include "plugin/sandbox.h"

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values, index 2 of 4. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ends the process, so code after a call may rely on the condition that was checked.
void fail(const std::string& why) {
  std::fprintf(stderr, "bench_plugin_run: %s\n", why.c_str());
  std::exit(1);
}

void write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round, even for 0 or a word that is not a number, because the medians need a
  // value.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // Checked before anything is created on disk.
  if (::access(plugin::kBwrapPath, X_OK) != 0) fail("bubblewrap is not installed");
  char tmpl[] = "/var/tmp/pellora-bench-plugin-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string home = root + "/home", state = root + "/state";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);

  const std::string repo = home + "/Code/pellora";
  std::filesystem::create_directories(repo);
  base::RunOptions git;
  // With -e the shell stops at the first git command that fails, so a partly built history shows
  // up as a failed exit. --allow-empty permits commits without any files.
  git.args = {"bash", "-ec",
              "git init -q && for i in $(seq 1 12); do git commit -q --allow-empty -m \"commit $i\"; done"};
  git.dir = repo;
  // The new home has no git configuration, so the names and emails that a commit requires come
  // from the environment.
  git.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_AUTHOR_NAME=Ada",
                                     "GIT_AUTHOR_EMAIL=a@b", "GIT_COMMITTER_NAME=Ada", "GIT_COMMITTER_EMAIL=a@b"};
  if (auto r = base::Run(git); !r || !r->exit.Success()) fail("making the fixture repository failed");

  const std::string dir = state + "/plugins/recent-commits";
  write(dir + "/manifest.json", plugin::embedded::example_manifest);
  write(dir + "/main.py", plugin::embedded::example_main);
  write(dir + "/scene.json", plugin::embedded::example_scene);
  // The three files must be in place before this check, and its result is what every round runs.
  plugin::Checked checked = plugin::CheckDir(dir);
  if (!checked) fail("the worked example does not check");

  plugin::HostAPI api;
  api.StateDir = state;
  plugin::Runner runner;
  // The runner holds a pointer, so `api` must outlive it; being declared first, it is destroyed
  // last.
  runner.API = &api;
  runner.Self = PELLORA_BINARY;
  runner.Scratch = state + "/plugin-scratch";
  runner.Hide = {state};
  const json::Value params = json::ParseKeepingNumbers(R"({"limit":6})").value();

  std::vector<double> runs, bare, spawn, first;
  // Each round times one plugin run and one bare start in turn, so a slow spell of the machine
  // weighs on both sides of the ratio.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    plugin::RunOutcome out = runner.Run(base::Context::Background(), *checked, params);
    // The time is taken before the outcome is examined, which keeps the checks out of it.
    runs.push_back(ms(Clock::now() - t0));
    if (!out.status) fail("the run failed: " + out.status.error().Message());
    // Read only after the status has passed. `at` throws if the stage is absent, where [] on a map
    // would quietly add a zero.
    spawn.push_back(static_cast<double>(out.result->timings_ms.at("spawn")));
    first.push_back(static_cast<double>(out.result->timings_ms.at("first_message")));

    base::RunOptions py;
    py.args = {"python3", "-c", "pass"};
    t0 = Clock::now();
    if (auto r = base::Run(py); !r || !r->exit.Success()) fail("python3 -c pass failed");
    bare.push_back(ms(Clock::now() - t0));
  }
  std::filesystem::remove_all(root);

  // Each median is taken on its own, so the stage medians printed below may come from other rounds
  // than the run median.
  const double run_ms = median(runs), bare_ms = median(bare);
  std::printf("plugin run (recent-commits, bwrap): median %.1f ms over %d rounds\n", run_ms, rounds);
  std::printf("bare python3 -c pass:               median %.1f ms\n", bare_ms);
  std::printf("ratio run / bare: %.2f\n", run_ms / bare_ms);
  std::printf("stages (median): spawn %.0f ms, first_message %.0f ms\n", median(spawn), median(first));
  return 0;
}
