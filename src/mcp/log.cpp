// The role's log file, its line logger, crash reports and the thread dump
// on SIGQUIT.
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/time.h>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "mcp/server.h"

namespace pellora::mcp {

namespace {

// Caps a thread dump at 8 MiB, 8,388,608 bytes; the truncation note is added after the cut and
// comes on top of that.
constexpr std::size_t kMaxDump = std::size_t{8} << 20;

// A signal handler gets no argument of its own choosing, so the descriptor has to be a global; -1
// means there is no log file to write to.
int crashFD = -1;      // the log file, for the fatal-signal handler
int quitPipe[2] = {-1, -1};

// Short writes are continued and interrupted ones retried. On another error the rest of the text
// is dropped without a report, so logging never fails its caller.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs on the crashing thread: only async-signal-safe calls.
void onFatal(int sig) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  const char* name = ::strsignal(sig);
  // The report goes to both places, and a missing log file is skipped. Restoring the default
  // action and raising the signal again afterwards makes the process still end by that signal.
  for (int fd : {STDERR_FILENO, crashFD}) {
    if (fd < 0) continue;
    writeAll(fd, "pellora mcp: fatal signal ");
    writeAll(fd, name ? name : "?");
    writeAll(fd, "\n");
    ::backtrace_symbols_fd(frames, n, fd);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The dump allocates memory and reads files, which a signal handler must not do. The handler only
// writes one byte, which wakes the thread that captureCrashes starts.
void onQuit(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(quitPipe[1], &b, 1);
}

// The current line stamp: "HH:MM:SS.mmm".
std::string stamp() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm local{};
  time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &local);
  char buf[32];
  // Microseconds are cut, not rounded, to milliseconds: 45,678 gives ".045".
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

}  // namespace

// Returns -1 for an empty directory or a failed open, and logTo and the crash handler both accept
// that value. O_APPEND puts each write at the end of the file, so earlier runs are kept.
int openLogFile(const std::string& stateDir) {
  if (stateDir.empty()) return -1;
  std::string path = base::Join(stateDir, "mcp.log");
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

base::LogFunc logTo(int fd) {
  if (fd < 0) return base::LogFunc(base::LogFunc::Sink());
  // Copies of the returned function share this mutex through the shared pointer, so two threads'
  // lines do not mix even when writeAll needs several writes.
  auto mu = std::make_shared<std::mutex>();
  return base::LogFunc([fd, mu](std::string_view message) {
    std::string line = stamp() + " " + std::string(message) + "\n";
    std::lock_guard lock(*mu);
    writeAll(fd, line);
  });
}

std::string allStacks() {
  std::string dump;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
  // The size is checked before a thread is added, not during, so the dump can pass the limit here
  // and is cut to it at the end.
  while (dir && dump.size() < kMaxDump) {
    dirent* e = ::readdir(dir.get());
    if (!e) break;
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::string base = "/proc/self/task/" + tid + "/";
    auto comm = base::ReadFile(base + "comm");
    auto wchan = base::ReadFile(base + "wchan");
    auto stack = base::ReadFile(base + "stack");
    // A file that could not be read becomes "?" or "-", so a thread that ends during the walk does
    // not stop the dump.
    dump += base::Sprintf("thread %s (%s) waiting in %s\n", tid, comm ? base::TrimSpace(*comm) : "?",
                          wchan && !wchan->empty() ? *wchan : "-");
    if (stack && !stack->empty()) dump += *stack;
  }
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (char** names = ::backtrace_symbols(frames, n)) {
    dump += "this thread:\n";
    for (int i = 0; i < n; ++i) dump += std::string("  ") + names[i] + "\n";
    // The names and their array are one allocation, so a single free releases them all.
    std::free(names);
  }
  if (dump.size() >= kMaxDump) {
    dump.resize(kMaxDump);
    dump += "\n[truncated]";
  }
  return dump;
}

void captureCrashes(int fd, base::LogFunc logf) {
  // Set before the handlers are installed, so a crash right after still finds the log file.
  crashFD = fd;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, onFatal);
  if (::pipe2(quitPipe, O_CLOEXEC) != 0) return;
  struct sigaction quit{};
  quit.sa_handler = onQuit;
  quit.sa_flags = SA_RESTART;
  ::sigaction(SIGQUIT, &quit, nullptr);
  // Detached: it lives as long as the process, and the exit must not wait
  // for it.
  std::thread([logf] {
    char b;
    while (::read(quitPipe[0], &b, 1) == 1 || errno == EINTR) {
      std::string stacks = allStacks();
      writeAll(STDERR_FILENO, "SIGQUIT: thread dump follows\n" + stacks + "\n");
      logf("SIGQUIT: the thread dump follows; the server carries on\n%s", stacks);
    }
  }).detach();
}

}  // namespace pellora::mcp
