// How fast `pellora daemon` starts (from exec to its "listening on" line)
// and how much memory it holds when idle, bare and with ten apps attached.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "net/websocket.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for `pattern` in the log; returns its first group ("" on time-out).
std::string waitLog(const std::string& log, const std::string& pattern) {
  std::regex re(pattern);
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    std::smatch m;
    std::string text = readAll(log);
    if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return "";
}

long rssKiB(pid_t pid) {
  std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)"))) return std::stol(m[1]);
  return -1;
}

struct Run {
  double startMs = 0;
  long idleKiB = 0;
  long withAppsKiB = 0;
};

Run once(bool measureMemory) {
  char tmpl[] = "/tmp/pellora-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string state = root + "/state";
  std::filesystem::create_directories(state);
  std::ofstream(state + "/config.json") << R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})";
  std::string log = state + "/pellora.log";

  pellora::base::StartOptions options;
  options.args = {PELLORA_BINARY, "daemon"};
  options.env = std::vector<std::string>{"HOME=" + root, "PELLORA_HOME=" + state, std::string("PATH=") + std::getenv("PATH")};
  auto began = Clock::now();
  auto child = pellora::base::Start(options);
  if (!child) {
    std::fprintf(stderr, "start: %s\n", child.error().Message().c_str());
    std::exit(1);
  }
  waitLog(log, "listening on ");
  Run r;
  r.startMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  if (measureMemory) {
    std::string addr = waitLog(log, R"(clients may connect at ws://([0-9.:]+)/ws)");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r.idleKiB = rssKiB(child->Pid());
    std::vector<std::unique_ptr<pellora::net::WebSocket>> apps;
    auto ctx = pellora::base::Context::Background().WithTimeout(std::chrono::seconds(10));
    for (int i = 0; i < 10; ++i) {
      auto ws = pellora::net::DialWebSocket(ctx, "ws://" + addr + "/ws");
      if (ws && (*ws)->Read(ctx)) apps.push_back(std::move(*ws));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r.withAppsKiB = rssKiB(child->Pid());
    if (apps.size() != 10) std::fprintf(stderr, "only %zu apps attached\n", apps.size());
  }
  ::kill(child->Pid(), SIGTERM);
  (void)child->Wait();
  std::filesystem::remove_all(root);
  return r;
}

}  // namespace

int main() {
  std::vector<double> starts;
  for (int i = 0; i < 9; ++i) starts.push_back(once(false).startMs);
  std::sort(starts.begin(), starts.end());
  Run mem = once(true);
  std::printf("start to \"listening\": median %.1f ms (min %.1f, max %.1f, 9 runs)\n", starts[4], starts.front(),
              starts.back());
  std::printf("resident memory idle: %ld KiB; with 10 apps attached: %ld KiB\n", mem.idleKiB, mem.withAppsKiB);
  return 0;
}
