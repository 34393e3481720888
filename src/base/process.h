// Child processes, as Go's os/exec: Run for a command whose output is wanted,
// Start for a long-lived child with pipes. A child gets the default signal
// mask and dispositions, only its three standard descriptors, and a process
// group of its own, so that killing it kills what it started. Run is
// thread-safe; a Child is used by one thread at a time, except that Kill may
// be called while another thread is in Wait.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellora::base {

// How a child ended.
struct ExitStatus {
  int code = -1;     // the exit code; -1 when a signal ended it (Go's ExitCode)
  int signal = 0;    // the signal that ended it; 0 when it exited
  bool core_dumped = false;

  bool Success() const { return code == 0; }
  // Go's ProcessState.String: "exit status 3", "signal: killed".
  std::string String() const;
};

struct RunOptions {
  // The program and its arguments. A program name without "/" is looked up
  // in the $PATH of the child's environment (ours when `env` is unset or has
  // no PATH); one with "/" is used as given, relative to `dir`.
  std::vector<std::string> args;
  std::string dir;  // working directory; empty: ours
  // "KEY=value" entries; for a repeated key the last one wins, as in Go.
  // Unset: the child inherits our environment.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> stdin_data;  // unset: /dev/null
  // Output beyond these sizes is read and discarded (the child never blocks
  // on a full pipe); the result says that it was cut.
  std::size_t stdout_limit = std::size_t{16} << 20;
  std::size_t stderr_limit = std::size_t{16} << 20;
  // A time limit; zero or negative: none. At the limit, or when `ctx` ends,
  // the child's whole process group is killed and the child reaped.
  Duration timeout = Duration::zero();
  Context ctx = Context::Background();
  // Once the child has ended (or been killed), how long to go on reading
  // what is still in the pipes: a process it started that holds them open
  // then no longer holds Run, and the time limit counts only while the
  // child itself runs. Unset: the output is read to its end, as Go's exec
  // does, within the time limit.
  std::optional<Duration> exit_grace;
  // Kill the child's process group once more after the run, whatever its
  // outcome, so that nothing the child started outlives the run.
  bool kill_group_after = false;
  // Fail with the exit's text ("exit status 3", "signal: killed") unless the
  // child exits with 0. Its kind is kTimeout after the time limit, the
  // context's kind after the context ended, none otherwise.
  bool check_exit = false;
};

struct RunResult {
  ExitStatus exit;
  bool timed_out = false;  // the time limit killed it
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_cut = false;  // more came than stdout_limit
  bool stderr_cut = false;
};

// Runs a program to its end. Fails when it cannot be started, with Go's
// texts: `exec: "x": executable file not found in $PATH`, "fork/exec
// /bin/x: permission denied", "chdir /x: no such file or directory", "exec:
// no command"; and with the context's error when it ended before the start.
// Once started, the child is always reaped before Run returns; reading stops
// when its group is killed, even if a descendant holds the pipes open.
Result<RunResult> Run(const RunOptions& options);

struct StartOptions {
  std::vector<std::string> args;  // as RunOptions::args
  std::string dir;
  std::optional<std::vector<std::string>> env;
  bool pipe_stdin = false;   // give the child a pipe as stdin; else /dev/null
  bool pipe_stdout = false;  // give the child a pipe as stdout; else /dev/null
  // The child's stderr: a descriptor of the caller's (duplicated, and still
  // the caller's to close), or /dev/null when -1.
  int stderr_fd = -1;
  // Start the child as the leader of a session of its own: no controlling
  // terminal, and no signal sent to our session or group reaches it.
  bool new_session = false;
};

// A started child. Destroying a Child that has not been waited for kills its
// process group and reaps it, so no zombie is left.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t Pid() const;
  // Our ends of the pipes (close-on-exec, blocking), owned by the Child; -1
  // when not asked for or closed.
  int StdinFd() const;
  int StdoutFd() const;
  void CloseStdin();
  void CloseStdout();

  // Blocks until the child ends and reaps it; later calls give the same.
  Result<ExitStatus> Wait();
  // Sends SIGKILL to the child's process group; a no-op once it is reaped.
  Status Kill();

  struct State;

 private:
  friend Result<Child> Start(const StartOptions&);
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts a program that runs on its own; errors as Run's.
Result<Child> Start(const StartOptions& options);

}  // namespace pellora::base
