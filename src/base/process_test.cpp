/*
 * Checks Run, Start and the process-wide InitProcess and ExitProcess against real programs: mostly
 * /bin/sh scripts, a fake tool and small system utilities. A typical test fills in options, lets
 * MustRun or base::Run take the child to its end, then compares texts, exit status and flags.
 * Tests about surviving descendants have the script write a pid to a file in a TempDir, which
 * ReadPid picks up and EventuallyEnded watches. Tests that change signal state, the environment or
 * descriptors change it for this very process, so they put it back before they end. Elapsed-time
 * checks use bounds far below the 30 seconds the scripts sleep.
 */
#include "base/process.h"
#include "base/pace_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/base_testing.h"
#include "base/runtime.h"
#include "base/signal.h"
#include "base/taskgroup.h"

namespace pellora::base {
namespace {

using basetest::kPatience;
const std::string kFakes = std::string(PELLORA_TESTDATA) + "/fakes";

// A shell started with -c has no job control, so background jobs in `script` stay in the shell's
// process group. The tests that kill the group rely on this.
RunOptions Shell(const std::string& script) {
  RunOptions o;
  o.args = {"/bin/sh", "-c", script};
  return o;
}

// A failed start is recorded without ending the test; the caller then goes on with an empty result
// whose exit code is -1. The error text is only evaluated when the expectation fails, so a
// successful result is never asked for its error.
RunResult MustRun(const RunOptions& o) {
  Result<RunResult> r = base::Run(o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(RunResult{});
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/pellora-process-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string. ReadPid takes that as not written yet,
// ProcessEnded as a process that is gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether `pid` has ended: gone, or a zombie left for init to reap.
bool ProcessEnded(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still exists, so it
  // needs the look into /proc below.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state ...", and the name may itself contain parentheses or spaces,
  // hence the search from the right. In "123 (sleep) Z 1" the last parenthesis is at 10 and the
  // state at 12. An empty text means the process vanished after the kill above.
  std::size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

// Polls because the processes watched here are grandchildren: waitpid cannot wait for them, and
// SIGKILL may take a moment to show its effect.
bool EventuallyEnded(pid_t pid) {
  for (SteadyTime until = SteadyNow() + kPatience; SteadyNow() < until;) {
    if (ProcessEnded(pid)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Reads the pid a script wrote to `path`, waiting for it to appear.
pid_t ReadPid(const std::string& path) {
  for (SteadyTime until = SteadyNow() + kPatience; SteadyNow() < until;) {
    std::string text = ReadFile(path);
    // The shell creates the file before echo writes to it, so an empty file is possible; the final
    // newline shows that the whole number is there. stol stops at that newline.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(milliseconds(10));
  }
  return -1;
}

TEST(Run, CapturesOutputAndExitCode) {
  RunResult r = MustRun(Shell("echo out; echo err >&2; printf 'no newline'"));
  EXPECT_EQ(r.stdout_text, "out\nno newline");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.exit.signal, 0);
  EXPECT_TRUE(r.exit.Success());
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.stdout_cut);
  EXPECT_FALSE(r.stderr_cut);
}

TEST(Run, FailedExitsAndTheirTexts) {
  struct Case {
    const char* script;
    int code, signal;
    const char* text;
  };
  // The shell signals itself through $$. DecodeWaitStatus leaves the code at its initial -1 for a
  // signal, which is why both signal cases expect -1.
  for (const Case& tc : {Case{"exit 3", 3, 0, "exit status 3"},
                         Case{"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
                         Case{"kill -KILL $$", -1, SIGKILL, "signal: killed"}}) {
    RunOptions o = Shell(tc.script);
    RunResult r = MustRun(o);
    EXPECT_EQ(r.exit.code, tc.code) << tc.script;
    EXPECT_EQ(r.exit.signal, tc.signal) << tc.script;
    EXPECT_EQ(r.exit.String(), tc.text) << tc.script;

    o.check_exit = true;
    Result<RunResult> checked = base::Run(o);
    ASSERT_FALSE(checked.has_value()) << tc.script;
    EXPECT_EQ(checked.error().Message(), tc.text);
    // Neither the time limit nor the context ended these runs, so the error carries the exit's
    // text but no kind.
    EXPECT_EQ(checked.error().Kind(), ErrorKind::kNone);
  }
  RunOptions ok = Shell("true");
  ok.check_exit = true;
  EXPECT_TRUE(base::Run(ok).has_value());
}

TEST(Run, ExitStatusTexts) {
  struct Case {
    ExitStatus status;
    const char* text;
  };
  // The name table covers signals below 32; 40 lies past its end and takes the numeric fallback,
  // which gives "signal: signal 40".
  for (const Case& tc : {Case{{0, 0, false}, "exit status 0"}, Case{{255, 0, false}, "exit status 255"},
                         Case{{-1, SIGINT, false}, "signal: interrupt"},
                         Case{{-1, SIGHUP, false}, "signal: hangup"},
                         Case{{-1, SIGSEGV, false}, "signal: segmentation fault"},
                         Case{{-1, SIGABRT, true}, "signal: aborted (core dumped)"},
                         Case{{-1, 40, false}, "signal: signal 40"}}) {
    EXPECT_EQ(tc.status.String(), tc.text);
  }
}

TEST(Run, StartFailuresHaveGosTexts) {
  TempDir tmp;
  std::string plain = tmp.path() + "/plain";
  // ofstream creates the file without execute permission, so the exec itself is refused before the
  // content matters.
  std::ofstream(plain) << "not a program\n";

  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::string text;
    ErrorKind kind;
  };
  std::vector<Case> cases = {
      {{"pellora-no-such-program"}, "", "exec: \"pellora-no-such-program\": executable file not found in $PATH",
       ErrorKind::kNotFound},
      {{"/nonexistent/prog"}, "", "fork/exec /nonexistent/prog: no such file or directory", ErrorKind::kNotFound},
      {{plain}, "", "fork/exec " + plain + ": permission denied", ErrorKind::kPermission},
      {{"/bin/true"}, "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory",
       ErrorKind::kNotFound},
      {{}, "", "exec: no command", ErrorKind::kInvalid},
      {{"", "x"}, "", "exec: no command", ErrorKind::kInvalid},
      {{"/bin/echo", std::string("a\0b", 3)}, "", "fork/exec /bin/echo: invalid argument", ErrorKind::kInvalid},
  };
  // Each case stops at a different step of Spawn: the empty command first, then the PATH lookup,
  // the NUL check, the stat of the directory and at last posix_spawn. The NUL case needs the
  // string's explicit length of 3, or the argument would end at "a".
  for (const Case& tc : cases) {
    RunOptions o;
    o.args = tc.args;
    o.dir = tc.dir;
    Result<RunResult> r = base::Run(o);
    ASSERT_FALSE(r.has_value()) << tc.text;
    EXPECT_EQ(r.error().Message(), tc.text);
    EXPECT_EQ(r.error().Kind(), tc.kind) << tc.text;
  }
}

TEST(Run, LooksUpTheProgramOnTheChildsPath) {
  RunOptions o;
  o.args = {"pellora-fake-tool", "a b", ""};
  o.env = std::vector<std::string>{"PATH=/nonexistent:" + kFakes, "FAKE_EXIT=4"};
  RunResult r = MustRun(o);
  // One line per argument: the space in "a b" did not split it, and the empty argument arrived as
  // an empty line.
  EXPECT_EQ(r.stdout_text, "a b\n\n");
  EXPECT_EQ(r.exit.code, 4);

  // The child's PATH replaces ours for the lookup; there is no falling back to our own.
  o.env = std::vector<std::string>{"PATH=/nonexistent"};
  Result<RunResult> missing = base::Run(o);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "exec: \"pellora-fake-tool\": executable file not found in $PATH");
}

TEST(Run, RelativeProgramIsFoundFromTheWorkingDirectory) {
  RunOptions o;
  o.args = {"./pellora-fake-tool", "here"};
  // A name with a slash skips the PATH lookup, and the chdir among the spawn's file actions comes
  // before the exec, so "./" is resolved inside `dir`.
  o.dir = kFakes;
  EXPECT_EQ(MustRun(o).stdout_text, "here\n");

  RunOptions pwd;
  pwd.args = {"/bin/pwd"};
  pwd.dir = kFakes;
  // pwd prints the physical directory, so symbolic links in the test data path must be resolved
  // before comparing.
  EXPECT_EQ(MustRun(pwd).stdout_text, std::filesystem::canonical(kFakes).string() + "\n");
}

TEST(Run, EnvironmentDuplicatesKeepTheLastInItsPlace) {
  RunOptions o;
  o.args = {"/usr/bin/env"};
  // DedupEnv walks from the back: it keeps "=C=5", drops the empty entry, keeps "bogus", drops
  // "=C=4", keeps "A=3" and "B=2", drops "A=1", then reverses what it kept. The key of "=C=5" is
  // "=C", as a leading "=" belongs to the key.
  o.env = std::vector<std::string>{"A=1", "B=2", "A=3", "=C=4", "bogus", "", "=C=5"};
  EXPECT_EQ(MustRun(o).stdout_text, "B=2\nA=3\nbogus\n=C=5\n");

  // A set but empty list gives the child no variables at all, unlike an unset one, which inherits
  // ours.
  o.env = std::vector<std::string>{};
  EXPECT_EQ(MustRun(o).stdout_text, "");

  o.env = std::vector<std::string>{"A=1", std::string("B=x\0y", 5)};
  Result<RunResult> nul = base::Run(o);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), "exec: environment variable contains NUL");
}

TEST(Run, InheritsOurEnvironmentByDefault) {
  ::setenv("PELLORA_PROCESS_TEST", "inherited", 1);
  RunResult r = MustRun(Shell("printf %s \"$PELLORA_PROCESS_TEST\""));
  ::unsetenv("PELLORA_PROCESS_TEST");
  EXPECT_EQ(r.stdout_text, "inherited");
}

TEST(Run, DeliversStdin) {
  // Far more than a pipe holds, echoed back while it is being written: the
  // writing and the reading must interleave.
  std::string big;
  // The loop stops just past 3 MiB, well under the default output limit of 16 MiB, so the echo
  // must come back whole.
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i) + "\n";
  RunOptions o;
  o.args = {"/bin/cat"};
  o.stdin_data = big;
  RunResult r = MustRun(o);
  EXPECT_EQ(r.stdout_text.size(), big.size());
  EXPECT_TRUE(r.stdout_text == big);

  // Empty data still makes a pipe, whose write end Run closes at once; cat sees end of file just
  // as it does with /dev/null.
  o.stdin_data = "";
  EXPECT_EQ(MustRun(o).stdout_text, "");
  o.stdin_data.reset();  // /dev/null
  EXPECT_EQ(MustRun(o).stdout_text, "");
}

TEST(Run, AChildThatIgnoresStdinDoesNotHurtUs) {
  // The write meets a closed pipe; SIGPIPE is not ignored in this process.
  RunOptions o = Shell("exec 0<&-; echo done");
  // 1 MiB is more than a pipe holds by default, so data is still unwritten when the shell drops
  // its end. Run gives up on the rest at the first EPIPE and does not count that as a failure.
  o.stdin_data = std::string(1 << 20, 'x');
  RunResult r = MustRun(o);
  EXPECT_EQ(r.stdout_text, "done\n");
  EXPECT_EQ(r.exit.code, 0);
}

TEST(Run, OutputBeyondTheCapIsDiscardedWithoutBlockingTheChild) {
  struct Case {
    std::size_t limit;
    std::size_t produced;
    bool cut;
  };
  // Output of exactly the limit is not cut: 5 bytes with a limit of 5 are all kept. With a limit
  // of 0, one byte is already dropped and sets the flag, while no output leaves it clear.
  for (const Case& tc : {Case{10, 1 << 20, true}, Case{5, 5, false}, Case{0, 1, true}, Case{0, 0, false}}) {
    RunOptions o = Shell("head -c " + std::to_string(tc.produced) + " /dev/zero; head -c " +
                         std::to_string(tc.produced) + " /dev/zero >&2; echo end >&2");
    o.stdout_limit = tc.limit;
    o.timeout = kPatience;
    RunResult r = MustRun(o);
    EXPECT_EQ(r.stdout_text.size(), std::min(tc.limit, tc.produced)) << tc.limit << "/" << tc.produced;
    EXPECT_EQ(r.stdout_cut, tc.cut) << tc.limit << "/" << tc.produced;
    EXPECT_FALSE(r.stderr_cut);
    // The 4 extra bytes are "end\n", written last, so they prove that the child got past its
    // discarded output.
    EXPECT_EQ(r.stderr_text.size(), tc.produced + 4);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(Run, TimeOutKillsTheWholeGroup) {
  TempDir tmp;
  std::string pidfile = tmp.path() + "/grandchild";
  // The grandchild inherits the output pipes and would hold them open.
  RunOptions o = Shell("sleep 30 & echo $! > " + pidfile + "; echo started; wait");
  // The shell sits in `wait`, so the limit strikes while the child itself is still running, and
  // SIGKILL becomes its exit status.
  o.timeout = milliseconds(300);
  SteadyTime start = SteadyNow();
  RunResult r = MustRun(o);
  EXPECT_LT(SteadyNow() - start, seconds(5));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit.signal, SIGKILL);
  EXPECT_EQ(r.exit.code, -1);
  EXPECT_EQ(r.stdout_text, "started\n");
  pid_t grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(EventuallyEnded(grandchild));

  o.check_exit = true;
  Result<RunResult> checked = base::Run(o);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Message(), "signal: killed");
  EXPECT_TRUE(checked.error().Is(ErrorKind::kTimeout));
}

TEST(Run, ADescendantOutsideTheGroupCannotHoldRunOpen) {
  TempDir tmp;
  std::string pidfile = tmp.path() + "/escaped";
  // As a background job setsid is not a group leader, so it becomes sleep without forking and $!
  // is the sleeper's own pid. In its new session the group kill misses it, while it keeps our
  // pipes open.
  RunOptions o = Shell("setsid sleep 30 & echo $! > " + pidfile + "; wait");
  o.timeout = milliseconds(300);
  SteadyTime start = SteadyNow();
  RunResult r = MustRun(o);
  EXPECT_LT(SteadyNow() - start, seconds(5));
  EXPECT_TRUE(r.timed_out);
  // Run could not reach this process, so the test has to end it.
  pid_t escaped = ReadPid(pidfile);
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
}

TEST(Run, WaitsForPipesHeldAfterTheChildExitsUntilTheLimit) {
  // As Go's exec: output is read to its end, even after the child exits;
  // the time limit still ends the wait, and the exit status is the child's.
  RunOptions o = Shell("sleep 30 & echo started");
  // The shell exits at once, but sleep holds the pipes and no grace is set, so the deadline stays
  // in force. The SIGKILL finds the shell already ended and cannot change its exit code 0.
  o.timeout = milliseconds(300);
  RunResult r = MustRun(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.stdout_text, "started\n");
}

TEST(Run, AGraceEndsTheReadingOnceTheChildHasExitedAndItsGroupGoesAfter) {
  // A descendant that holds the output pipes, and one that closed them:
  // neither outlives the run, and neither makes it a time-out.
  for (const char* redirect : {"", " >/dev/null 2>&1"}) {
    SCOPED_TRACE(redirect);
    TempDir tmp;
    std::string pidfile = tmp.path() + "/left";
    RunOptions o = Shell(std::string("sleep 30") + redirect + " & echo $! > " + pidfile + "; echo started");
    o.timeout = seconds(20);
    // With the first redirect sleep keeps the pipes open and this grace ends the reading. With the
    // second the pipes reach end of file when the shell exits, and only kill_group_after gets rid
    // of sleep.
    o.exit_grace = milliseconds(200);
    o.kill_group_after = true;
    SteadyTime start = SteadyNow();
    RunResult r = MustRun(o);
    EXPECT_LT(SteadyNow() - start, seconds(5));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit.code, 0);
    EXPECT_EQ(r.stdout_text, "started\n");
    pid_t left = ReadPid(pidfile);
    ASSERT_GT(left, 0);
    EXPECT_TRUE(EventuallyEnded(left));
  }
}

TEST(Run, CancelledContextKillsTheChild) {
  Context ctx = Context::Background().WithCancel();
  std::thread canceler([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  RunOptions o = Shell("sleep 30");
  o.ctx = ctx;
  SteadyTime start = SteadyNow();
  RunResult r = MustRun(o);
  canceler.join();
  EXPECT_LT(SteadyNow() - start, seconds(5));
  EXPECT_EQ(r.exit.signal, SIGKILL);
  // The flag stands for RunOptions::timeout alone; a kill caused by the context leaves it false.
  EXPECT_FALSE(r.timed_out);

  // Long enough for the child to start on a loaded machine, so the deadline kills it.
  o.ctx = Context::Background().WithTimeout(seconds(1) * kSanitizerPace);
  o.check_exit = true;
  Result<RunResult> checked = base::Run(o);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Message(), "signal: killed");
  // The kind comes from the context's own error, so a context deadline stays distinct from
  // kTimeout.
  EXPECT_TRUE(checked.error().Is(ErrorKind::kDeadline));

  // Ended before the start: nothing runs.
  Result<RunResult> late = base::Run(o);
  // `o` still holds the expired context, which Run checks before it makes a pipe or spawns, hence
  // the context's text and not a signal's.
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
}

TEST(Run, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 0);
  RunResult fds = MustRun(Shell("ls /proc/$$/fd"));
  ::close(leaky);
  // Without the close-from step in Spawn, the descriptor opened above would be inherited and add a
  // line here.
  EXPECT_EQ(fds.stdout_text, "0\n1\n2\n");

  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked mask and ignored signals both survive exec, so the child would inherit them unless
  // Spawn reset them. The mask belongs to this thread, which is also the one that calls Run.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {}, old_int {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  RunOptions o;
  // grep reads its own status file and is started directly, so no shell in between can alter the
  // signal state.
  o.args = {"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  RunResult status = MustRun(o);
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(status.stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Run, ConcurrentRunsDoNotMixUp) {
  TaskGroup group;
  // Sized before the tasks start, with one slot for each, so they need no lock; the slots are read
  // only after the group's Wait.
  std::vector<std::string> outputs(6);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(group.Go([&, i] {
      RunOptions o = Shell("echo " + std::to_string(i) + "; sleep 0.05; echo " + std::to_string(i));
      outputs[i] = MustRun(o).stdout_text;
    }).has_value());
  }
  group.Wait();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n" + std::to_string(i) + "\n");
}

TEST(Start, TalksOverPipesAndIsReaped) {
  StartOptions o;
  o.args = {"/bin/cat"};
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  Result<Child> child = Start(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  EXPECT_EQ(::getpgid(child->Pid()), child->Pid());  // its own group
  ASSERT_EQ(::write(child->StdinFd(), "ping\n", 5), 5);
  char buf[16] = {};
  ASSERT_EQ(::read(child->StdoutFd(), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "ping\n");
  // cat runs until its input ends; without this close the Wait below would block forever.
  child->CloseStdin();
  EXPECT_EQ(child->StdinFd(), -1);
  Result<ExitStatus> exit = child->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(child->Wait()->code, 0);  // again: the same answer
  // After the reap the pid may belong to another process, so Kill reports success without sending
  // anything.
  EXPECT_TRUE(child->Kill().has_value());  // reaped: a no-op
}

TEST(Start, KillEndsAWaitOnAnotherThread) {
  StartOptions o;
  o.args = {"/bin/sh", "-c", "sleep 30 & wait"};
  Result<Child> child = Start(o);
  ASSERT_TRUE(child.has_value());
  std::promise<Result<ExitStatus>> waited;
  std::thread waiter([&] { waited.set_value(child->Wait()); });
  // Gives the other thread time to block in Wait, which holds no lock while it waits, so Kill can
  // take the mutex. The outcome is the same should Kill come first.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(child->Kill().has_value());
  std::future<Result<ExitStatus>> f = waited.get_future();
  // Checked before the join, so that a Wait that never returns is reported within a bound.
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  waiter.join();
  Result<ExitStatus> exit = f.get();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGKILL);
}

TEST(Start, DestroyingTheHandleKillsAndReaps) {
  pid_t pid;
  {
    StartOptions o;
    o.args = {"/bin/sleep", "30"};
    Result<Child> child = Start(o);
    ASSERT_TRUE(child.has_value());
    pid = child->Pid();
    EXPECT_EQ(child->StdinFd(), -1);
  }
  // Reaped by us: no zombie, nothing left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Start, StderrGoesToTheGivenDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  StartOptions o;
  o.args = {"/bin/sh", "-c", "echo oops >&2"};
  o.stderr_fd = fds[1];
  Result<Child> child = Start(o);
  ASSERT_TRUE(child.has_value());
  ::close(fds[1]);
  // The five bytes fit in the pipe, so the child can end before anyone reads them.
  ASSERT_TRUE(child->Wait().has_value());
  char buf[16] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "oops\n");
  ::close(fds[0]);

  // The lookup fails before Spawn touches any descriptor, so the now closed stderr_fd plays no
  // part.
  o.args = {"pellora-no-such-program"};
  EXPECT_EQ(Start(o).error().Message(),
            "exec: \"pellora-no-such-program\": executable file not found in $PATH");
}

TEST(RuntimeDeathTest, InitProcessMakesTheProcessSafe) {
  // This style runs the test binary afresh for the death test instead of going on in a forked
  // copy, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::close(0);
        InitProcess();
        int fds[2];
        bool ok = ::fcntl(0, F_GETFD) >= 0 && ::pipe(fds) == 0;
        ::close(fds[0]);
        ok = ok && ::write(fds[1], "x", 1) < 0 && errno == EPIPE;  // alive: SIGPIPE ignored
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RuntimeDeathTest, ExitProcessFlushesAndDoesNotWaitForStragglers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against stderr only, so the child first points stdout there. The task
  // waits on a signal nobody sets; exit code 7 shows that ExitProcess got past it.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        std::printf("flushed");  // buffered: stdout is not a terminal
        Signal never;
        (void)Go([never] { never.Wait(); });
        ExitProcess(7, milliseconds(50));
      },
      testing::ExitedWithCode(7), "flushed");
}

}  // namespace
}  // namespace pellora::base
