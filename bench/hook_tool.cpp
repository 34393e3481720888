// What a tool call costs the agent: `pellora hook tool` with a PreToolUse of
// Bash on standard input, against a running daemon, next to /bin/true given
// the same input, as a ratio of medians. Runs of the two alternate, so both
// see the same load on the machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench/bench.h"

namespace {

using Clock = std::chrono::steady_clock;

// One whole run of `args` with `input` on standard input, in microseconds.
double runOnce(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& input) {
  pellora::base::RunOptions run;
  run.args = args;
  run.env = env;
  run.stdin_data = input;
  auto began = Clock::now();
  auto r = pellora::base::Run(run);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
  if (!r || r->exit.code != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return us;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  if (runs < 1) runs = 100;
  pellora::bench::Daemon d;
  d.Start(R"({"listen_addr": ""})");
  d.WaitLog("listening on ");
  std::vector<std::string> env = {"HOME=" + d.root, "PELLORA_HOME=" + d.state,
                                  std::string("PATH=") + std::getenv("PATH"), "CLAUDE_PID=1234"};
  const std::string input =
      R"({"session_id":"0b6c2f1e-5d4a-4c39-9e1f-7a2b3c4d5e6f","transcript_path":"/tmp/t.jsonl","cwd":"/tmp",)"
      R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"toolu_01","tool_input":{"command":"ls"}})";
  const std::vector<std::string> bare = {"/bin/true"}, hook = {PELLORA_BINARY, "hook", "tool"};
  for (int i = 0; i < 10; ++i) {
    runOnce(bare, env, input);
    runOnce(hook, env, input);
  }
  std::vector<double> t, h;
  for (int i = 0; i < runs; ++i) {
    t.push_back(runOnce(bare, env, input));
    h.push_back(runOnce(hook, env, input));
  }
  double mt = median(t), mh = median(h);
  std::printf("median of %d runs: /bin/true %.0f us, pellora hook tool %.0f us, ratio %.2f\n", runs, mt, mh, mh / mt);
  d.Stop();
  return 0;
}
