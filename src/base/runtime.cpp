#include "base/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <cstdio>
#include <thread>

#include "base/taskgroup.h"

namespace pellora::base {

void InitProcess() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  sigaction(SIGCHLD, &deflt, nullptr);

  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free descriptor, which is `fd` here.
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

Context NotifyStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  Context ctx = Context::Background().WithCancel();
  // Not in the default task group: it never ends, and the process exit
  // does not wait for it.
  std::thread([stops, ctx] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stops, &sig) == 0) ctx.Cancel();
    }
  }).detach();
  return ctx;
}

void ExitProcess(int code, Duration join_bound) {
  DefaultTaskGroup().WaitFor(join_bound);
  // std::cout and std::cerr write straight through to stdout and stderr
  // (they stay synchronised with stdio), so flushing stdio flushes them too;
  // not naming them here keeps <iostream>'s start-up work out of every role.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace pellora::base
