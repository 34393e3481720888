// How fast a short-lived role starts: `pellora version` against `/bin/true`,
// each a whole process (spawn, run, exit, reaped), as a ratio of medians.
// Runs of the two alternate, so both see the same load on the machine.
//
//   bench_role_start [runs]   (default 20 of each, after 3 warm-ups)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

// One whole run of `argv`, output to /dev/null, in milliseconds.
double spawnOnce(char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto began = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (runs < 1) runs = 20;
  char truePath[] = "/bin/true";
  char pellora[] = PELLORA_BINARY;
  char version[] = "version";
  char* const trueArgv[] = {truePath, nullptr};
  char* const versionArgv[] = {pellora, version, nullptr};

  for (int i = 0; i < 3; ++i) {
    spawnOnce(trueArgv);
    spawnOnce(versionArgv);
  }
  std::vector<double> bare, role;
  for (int i = 0; i < runs; ++i) {
    bare.push_back(spawnOnce(trueArgv));
    role.push_back(spawnOnce(versionArgv));
  }
  double b = median(bare), r = median(role);
  std::printf("/bin/true: median %.2f ms (min %.2f)\n", b, *std::min_element(bare.begin(), bare.end()));
  std::printf("pellora version: median %.2f ms (min %.2f)\n", r, *std::min_element(role.begin(), role.end()));
  std::printf("ratio pellora version / true: %.2f (%d runs each)\n", r / b, runs);
  return 0;
}
