// One whole turn-end look (the apps' half over connected apps, then the
// terminal half: a multiplexer that lists one focused client, the real
// process table read with `ps`, the zellij clients found in it, this
// machine's addresses) as a ratio to one bare `ps -axww -o
// pid=,ppid=,tty=,args=` run: the look runs on the briefings worker's one
// task, so it must cost little more than the process table it reads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/process.h"
#include "daemon/attendance/attendance.h"
#include "daemon/attendance/attendance_testing.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon_bench.h"

using namespace pellora;

int main() {
  // The sandbox's own PATH holds only its stand-ins; the look reads the real `ps`.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  bench::SandboxDaemon made;
  if (!made.Make(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "engine": "log", "summarize": false})")) return 1;
  ::setenv("PATH", path.c_str(), 1);
  auto& d = *made.d;
  auto fake = std::make_shared<daemon::attendancetest::listingMux>();
  fake->clients = {{1, "terminal_3"}};
  d.mux = fake;
  for (int i = 0; i < 3; ++i) d.hub->add(std::make_shared<daemon::hubClient>(nullptr));
  registry::Session s = d.reg->Update("5e55a1de-bench", [](registry::Session& r) {
    r.Identity.name = "sorrelby";
    r.MuxSession = "main";
    r.MuxPane = "3";
  });
  constexpr int kRounds = 50;
  auto time = [](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRounds;
  };
  double ps = time([] {
    base::RunOptions o;
    o.args = {"ps", "-axww", "-o", "pid=,ppid=,tty=,args="};
    (void)base::Run(o);
  });
  std::string why;
  double look = time([&] { why = d.lookAt(base::Context::Background(), s).why; });
  std::printf("bare ps: %.2f ms, whole look: %.2f ms, ratio %.2f (%s)\n", ps, look, look / ps, why.c_str());
  return 0;
}
