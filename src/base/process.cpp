#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/path.h"

extern char** environ;

namespace pellora::base {

std::string ExitStatus::String() const {
  std::string text;
  if (signal != 0) {
    // Go's names of the Linux signals.
    static constexpr std::array<std::string_view, 32> kNames = {
        "",
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    text = "signal: ";
    if (signal > 0 && signal < static_cast<int>(kNames.size())) {
      text += kNames[signal];
    } else {
      text += "signal " + std::to_string(signal);
    }
  } else {
    text = "exit status " + std::to_string(code);
  }
  if (core_dumped) text += " (core dumped)";
  return text;
}

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Wrapping("pipe: " + ErrnoText(errno), ErrnoError(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

ExitStatus DecodeWaitStatus(int status) {
  ExitStatus exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
    exit.core_dumped = WCOREDUMP(status);
  }
  return exit;
}

// Go's dedupEnv: the last entry of each key wins, in the order of those last
// entries; entries without "=" are kept as they are; an entry with NUL is an
// error.
Result<std::vector<std::string>> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  bool has_nul = false;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& kv = *it;
    if (kv.find('\0') != std::string::npos) {
      has_nul = true;
      continue;
    }
    std::size_t eq = kv.find('=');
    if (eq == 0) eq = kv.find('=', 1);  // a key may start with "="
    if (eq == std::string::npos) {
      if (!kv.empty()) out.push_back(kv);
      continue;
    }
    if (!seen.insert(std::string_view(kv).substr(0, eq)).second) continue;
    out.push_back(kv);
  }
  if (has_nul) return Fail("exec: environment variable contains NUL", ErrorKind::kInvalid);
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view key) {
  for (const std::string& kv : env) {
    if (kv.size() > key.size() && kv.compare(0, key.size(), key) == 0 && kv[key.size()] == '=') {
      return kv.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

struct SpawnRequest {
  const std::vector<std::string>* args;
  const std::string* dir;
  const std::optional<std::vector<std::string>>* env;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_session = false;
};

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the child in a process group of its own (the leader of a new
// session, with `new_session`: a session leader's group is its own too, and
// it has no controlling terminal). posix_spawn (vfork and
// exec in glibc) allocates nothing in the child, so it is safe while other
// threads run, and it reports a failed exec as its result.
Result<pid_t> Spawn(const SpawnRequest& request) {
  const std::vector<std::string>& args = *request.args;
  if (args.empty() || args[0].empty()) return Fail("exec: no command", ErrorKind::kInvalid);

  std::vector<std::string> env;
  if (request.env->has_value()) {
    Result<std::vector<std::string>> deduped = DedupEnv(**request.env);
    if (!deduped) return Fail(deduped.error());
    env = std::move(*deduped);
  }

  std::string path = args[0];
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> child_path;
    if (request.env->has_value()) child_path = EnvValue(env, "PATH");
    Result<std::string> found = child_path ? LookPathIn(path, *child_path) : LookPath(path);
    if (!found) return Fail(found.error());
    path = std::move(*found);
  }

  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return Fail(PathError("fork/exec", path, EINVAL));
  }
  if (!request.dir->empty()) {
    struct stat st;
    if (::stat(request.dir->c_str(), &st) != 0) return Fail(PathError("chdir", *request.dir, errno));
  }

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (request.env->has_value()) {
    for (const std::string& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
  }

  // A source descriptor among 0..2 would be overwritten by an earlier dup2:
  // move such ones out of the way first.
  std::array<Fd, 3> moved;
  std::array<int, 3> sources = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0 && sources[i] <= 2) {
      int fd = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return Fail(Error::Wrapping("dup: " + ErrnoText(errno), ErrnoError(errno)));
      moved[i] = Fd(fd);
      sources[i] = fd;
    }
  }

  SpawnSetup setup;
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigfillset(&defaults);
  // sigfillset leaves out glibc's two internal signals (32 and 33), which
  // posix_spawn would then leave ignored across exec; name them directly.
  for (int sig : {32, 33}) {
    constexpr int kBits = 8 * sizeof(defaults.__val[0]);
    defaults.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) {
    // setsid makes the child its group's leader; a setpgid after it fails.
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0) {
      posix_spawn_file_actions_adddup2(&setup.actions, sources[i], i);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!request.dir->empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, request.dir->c_str());
  // Whatever was opened without close-on-exec still stays with us.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  pid_t pid = -1;
  int err = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(),
                        request.env->has_value() ? envp.data() : environ);
  if (err != 0) return Fail(PathError("fork/exec", path, err));
  return pid;
}

// Kills the child's process group, and the child itself should it have left
// the group. Only valid while the child is not reaped.
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

ExitStatus Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return DecodeWaitStatus(status);
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool ChildExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid;
}

void SetNonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes to a pipe without raising SIGPIPE when the reader is gone, whether
// or not the process ignores it: the signal is blocked in this thread, and a
// SIGPIPE our write raised is taken back before the mask is restored.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// One captured output stream.
struct Capture {
  Fd fd;
  std::size_t limit;
  std::string* text;
  bool* cut;

  // Reads what is there; false at end of file or on an error.
  bool ReadAvailable(std::size_t bound = SIZE_MAX) {
    char buf[65536];
    std::size_t total = 0;
    while (total < bound) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      total += static_cast<std::size_t>(n);
      std::size_t room = limit - std::min(limit, text->size());
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      text->append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) *cut = true;
    }
    return true;
  }
};

}  // namespace

Result<RunResult> Run(const RunOptions& options) {
  if (std::optional<Error> err = options.ctx.Err()) return Fail(*err);

  Result<Pipe> out = MakePipe();
  if (!out) return Fail(out.error());
  Result<Pipe> err = MakePipe();
  if (!err) return Fail(err.error());
  std::optional<Pipe> in;
  if (options.stdin_data) {
    Result<Pipe> p = MakePipe();
    if (!p) return Fail(p.error());
    in = std::move(*p);
  }

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::Wrapping("eventfd: " + ErrnoText(errno), ErrnoError(errno)));

  SpawnRequest request{&options.args, &options.dir, &options.env, in ? in->read.get() : -1, out->write.get(),
                 err->write.get()};
  Result<pid_t> spawned = Spawn(request);
  if (!spawned) return Fail(spawned.error());
  pid_t pid = *spawned;
  out->write.Close();
  err->write.Close();
  if (in) in->read.Close();

  RunResult result;
  Capture captures[2] = {{std::move(out->read), options.stdout_limit, &result.stdout_text, &result.stdout_cut},
                         {std::move(err->read), options.stderr_limit, &result.stderr_text, &result.stderr_cut}};
  for (Capture& c : captures) SetNonblocking(c.fd.get());
  Fd stdin_fd;
  std::string_view to_write;
  if (in) {
    stdin_fd = std::move(in->write);
    SetNonblocking(stdin_fd.get());
    to_write = *options.stdin_data;
    if (to_write.empty()) stdin_fd.Close();
  }
  Fd pidfd(OpenPidfd(pid));

  {
    // The callback only pokes the event descriptor: it never blocks.
    int wake_fd = wake.get();
    ScopedOnDone on_done(options.ctx, [wake_fd] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    });

    std::optional<SteadyTime> deadline;
    if (options.timeout > Duration::zero()) {
      SteadyTime now = SteadyNow();
      deadline = options.timeout > SteadyTime::max() - now ? SteadyTime::max() : now + options.timeout;
    }
    bool exited = false;
    bool killed = false;
    // With a grace, the reading ends this long after the child has ended.
    std::optional<SteadyTime> drain_until;
    for (;;) {
      if (exited && !captures[0].fd && !captures[1].fd) break;
      if (exited) stdin_fd.Close();  // nobody will read the rest
      if (exited && options.exit_grace && !drain_until) drain_until = SteadyNow() + *options.exit_grace;

      std::array<pollfd, 5> fds{};
      int n = 0;
      int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
      if (captures[0].fd) { idx_out = n; fds[n++] = {captures[0].fd.get(), POLLIN, 0}; }
      if (captures[1].fd) { idx_err = n; fds[n++] = {captures[1].fd.get(), POLLIN, 0}; }
      if (stdin_fd) { idx_in = n; fds[n++] = {stdin_fd.get(), POLLOUT, 0}; }
      if (pidfd && !exited) { idx_pid = n; fds[n++] = {pidfd.get(), POLLIN, 0}; }
      int idx_wake = n;
      fds[n++] = {wake.get(), POLLIN, 0};

      // The time limit while the child runs (or, without a grace, while its
      // output is read); the grace once it has ended.
      std::optional<SteadyTime> until = drain_until ? drain_until : deadline;
      int wait_ms = -1;
      if (until) {
        Duration left = *until - SteadyNow();
        if (left <= Duration::zero()) {
          if (drain_until) break;
          result.timed_out = true;
          killed = true;
          break;
        }
        auto ms = std::chrono::ceil<milliseconds>(left).count();
        wait_ms = static_cast<int>(std::min<decltype(ms)>(ms, 3'600'000));
      }
      // Without a pid descriptor, look at the child now and then.
      if (!pidfd && !exited && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;

      int ready = ::poll(fds.data(), static_cast<nfds_t>(n), wait_ms);
      if (ready < 0 && errno != EINTR) {
        killed = true;  // cannot watch the child any more: end it
        break;
      }
      if (ready <= 0) {
        if (!pidfd && !exited) exited = ChildExited(pid);
        continue;
      }
      if (fds[idx_wake].revents != 0) {
        killed = true;
        break;
      }
      for (int c = 0; c < 2; ++c) {
        int idx = c == 0 ? idx_out : idx_err;
        if (idx >= 0 && fds[idx].revents != 0 && !captures[c].ReadAvailable()) captures[c].fd.Close();
      }
      if (idx_in >= 0 && fds[idx_in].revents != 0) {
        ssize_t w = WriteNoSigpipe(stdin_fd.get(), to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) stdin_fd.Close();
      }
      if (idx_pid >= 0 && fds[idx_pid].revents != 0) exited = true;
      if (!pidfd && !exited) exited = ChildExited(pid);
    }

    // The child is not reaped yet, so its group id is still its own.
    if (killed || options.kill_group_after) KillGroup(pid);
    // Keep what is already in the pipes, but wait for nothing more: a
    // descendant outside the group may hold them open.
    for (Capture& c : captures) {
      if (c.fd) c.ReadAvailable(std::size_t{1} << 20);
    }
  }

  result.exit = Reap(pid);
  if (options.check_exit && !result.exit.Success()) {
    ErrorKind kind = ErrorKind::kNone;
    if (result.timed_out) {
      kind = ErrorKind::kTimeout;
    } else if (std::optional<Error> ctx_err = options.ctx.Err()) {
      kind = ctx_err->Kind();
    }
    return Fail(result.exit.String(), kind);
  }
  return result;
}

struct Child::State {
  pid_t pid = -1;
  Fd stdin_fd;
  Fd stdout_fd;
  std::mutex mu;  // guards `reaped` and `status`, and orders Kill with reaping
  bool reaped = false;
  ExitStatus status;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  state_->stdin_fd.Close();
  state_->stdout_fd.Close();
  bool reaped;
  {
    std::lock_guard lock(state_->mu);
    reaped = state_->reaped;
    if (!reaped) KillGroup(state_->pid);
  }
  if (!reaped) Wait();
}

pid_t Child::Pid() const { return state_->pid; }
int Child::StdinFd() const { return state_->stdin_fd.get(); }
int Child::StdoutFd() const { return state_->stdout_fd.get(); }
void Child::CloseStdin() { state_->stdin_fd.Close(); }
void Child::CloseStdout() { state_->stdout_fd.Close(); }

Result<ExitStatus> Child::Wait() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->status;
  }
  // Wait without reaping, so that the pid (and group) stay ours until the
  // reap below, which Kill cannot overlap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Fail(Error::Wrapping("wait: " + ErrnoText(errno), ErrnoError(errno)));
  }
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) {
    state_->status = Reap(state_->pid);
    state_->reaped = true;
  }
  return state_->status;
}

Status Child::Kill() {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return {};
  if (::kill(-state_->pid, SIGKILL) != 0 && errno != ESRCH) {
    return Fail(Error::Wrapping("kill: " + ErrnoText(errno), ErrnoError(errno)));
  }
  ::kill(state_->pid, SIGKILL);  // should it have left its group
  return {};
}

Result<Child> Start(const StartOptions& options) {
  std::optional<Pipe> in, out;
  if (options.pipe_stdin) {
    Result<Pipe> p = MakePipe();
    if (!p) return Fail(p.error());
    in = std::move(*p);
  }
  if (options.pipe_stdout) {
    Result<Pipe> p = MakePipe();
    if (!p) return Fail(p.error());
    out = std::move(*p);
  }
  SpawnRequest request{&options.args, &options.dir, &options.env, in ? in->read.get() : -1,
                       out ? out->write.get() : -1, options.stderr_fd, options.new_session};
  Result<pid_t> pid = Spawn(request);
  if (!pid) return Fail(pid.error());
  auto state = std::make_unique<Child::State>();
  state->pid = *pid;
  if (in) state->stdin_fd = std::move(in->write);
  if (out) state->stdout_fd = std::move(out->read);
  return Child(std::move(state));
}

}  // namespace pellora::base
