// The daemon's idle CPU with 50 live Claude Code sessions under the 2 s
// subagent watch, as a ratio to the same daemon following the same 50
// quiet transcripts while none of their sessions is live. One run: a
// daemon in a sandbox, 20 s of each phase, CPU of the whole process.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/daemon.h"
#include "daemon_bench.h"
#include "registry/registry.h"

using namespace pellora;

namespace {

constexpr int kSessions = 50;
constexpr auto kPhase = std::chrono::seconds(20);

double cpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// CPU seconds per wall second over one phase.
double measure() {
  const double before = cpuSeconds();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kPhase);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return (cpuSeconds() - before) / wall;
}

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

}  // namespace

int main() {
  bench::SandboxDaemon made;
  if (!made.Make(R"({"listen_addr": "", "summarize": false})")) return 1;
  auto& d = *made.d;
  auto& sandbox = made.sandbox;
  std::atomic<bool> live{false};
  d.isLiveProcess = [&live](std::int64_t pid) { return pid > 0 && live.load(); };

  const std::string stamp = base::Time::Now().UTC().FormatRFC3339();
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = base::Sprintf("s%02d", i);
    const std::string transcript = sandbox.home() + base::Sprintf("/.claude/projects/-p%d/%s.jsonl", i, id);
    std::string lines;
    for (int line = 0; line < 200; ++line) {
      lines +=
          base::Sprintf(
              R"({"cwd":"/p%d","sessionId":%q,"type":"user","message":{"role":"user","content":"a quiet line"},"uuid":"u%d","timestamp":"2026-12-16T10:00:00.000Z"})",
              i, id, line) +
          "\n";
    }
    write(transcript, lines);
    // Two subagents each, one working and one done.
    const std::string agents = transcript.substr(0, transcript.size() - 6) + "/subagents/";
    write(
        agents + "agent-w.jsonl",
        base::Sprintf(
            R"({"type":"assistant","timestamp":%q,"message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"make"}}]}})",
            stamp) +
            "\n");
    write(agents + "agent-w.meta.json", R"({"description":"Build it"})");
    write(
        agents + "agent-d.jsonl",
        base::Sprintf(
            R"({"type":"assistant","timestamp":%q,"message":{"role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"done"}]}})",
            stamp) +
            "\n");
    d.reg->Update(id, [&](registry::Session& s) {
      s.Cwd = base::Sprintf("/p%d", i);
      s.Project = base::Sprintf("p%d", i);
      s.TranscriptPath = transcript;
      s.ClaudePID = 1000 + i;
      s.Harness = "claude";
    });
  }

  base::Context ctx = base::Context::Background().WithCancel();
  std::thread run([&] { (void)d.Run(ctx); });
  std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up and the first reads
  const double quiet = measure();
  live = true;
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the first ticks fill the lists
  const double watched = measure();
  ctx.Cancel();
  run.join();
  std::printf(
      "idle CPU: 50 quiet transcripts %.3f%% of a core, 50 live sessions under the subagent watch %.3f%% "
      "(ratio %.2f)\n",
      100 * quiet, 100 * watched, quiet > 0 ? watched / quiet : 0.0);
  return 0;
}
