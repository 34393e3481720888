/*
 * Runs a command-line model as a child process and turns what it prints into one answer or one
 * classified failure. A request gets its arguments, environment and input from command(), then
 * runs through once() for output collected whole or streamOnce() for output read as it arrives. A
 * failed run comes back as a RunFailure, and only one that carries a CallError can be repeated by
 * retryQuickExit. withRetry is a separate layer that knows nothing of the command and repeats a
 * call that ran out of time. Pipes and threads belong to a single run and end with it.
 */
#include "brief/claude.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "brief/stream.h"

extern char** environ;

namespace pellora::brief {

namespace {

// A strict bound: a run of exactly 5 s no longer counts as quick.
constexpr base::Duration kQuickExit = base::seconds(5);
// Shared by both kinds of retry. Each waits on the caller's context, so the end of that context
// cuts the pause short.
constexpr base::Duration kRetryPause = base::seconds(1);

// Go's Duration.Round for a positive multiple.
base::Duration Round(base::Duration d, base::Duration m) {
  // Half a step rounds up. With m = 10 ms, 1234 ms leaves r = 4 and gives 1230 ms; 1235 ms leaves
  // r = 5, and as 5 + 5 is not below 10 it gives 1240 ms.
  base::Duration r = d % m;
  if (d < base::Duration::zero()) return d;
  if (r + r < m) return d - r;
  return d + m - r;
}

// Walks from the outermost error through its causes, so text wrapped around an error does not hide
// its kind.
bool ChainHas(const base::Error& err, base::ErrorKind kind) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return true;
  }
  return false;
}

// Environment entries holding the keys of the speech and image services.
bool ServiceKey(std::string_view entry) {
  static constexpr std::string_view kKeys[] = {"OPENAI_API_KEY",     "GEMINI_API_KEY",       "GOOGLE_API_KEY",
                                               "ELEVENLABS_API_KEY", "LOCAL_TTS_API_KEY",    "CLOUDFLARE_API_TOKEN",
                                               "CLOUDFLARE_API_KEY"};
  // The whole name is compared, so OPENAI_API_KEY_NOTE=x stays in the environment. Without an '='
  // find gives npos and substr takes the full entry.
  const std::string_view name = entry.substr(0, entry.find('='));
  for (std::string_view key : kKeys) {
    if (name == key) return true;
  }
  return false;
}

// Carries neither of the kinds IsModelFailure looks for, and both callers return it without a
// CallError, so a successful but blank run is not retried either.
base::Error NoOutput(const std::string& bin, const std::string& label) {
  return base::Errorf("%s produced no %s output", bin, label);
}

// A pipe whose ends close when it goes out of scope.
struct Pipe {
  int read = -1;
  int write = -1;
  // A closed end is marked -1, so closing early and then again here cannot hit a descriptor number
  // that has since been reused.
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Writes all of `data` to `fd` and closes it; gives up when the reader is
// gone. SIGPIPE is blocked on this thread, which is the writer's own.
void FeedAndClose(int fd, std::string data) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // With the signal blocked, writing to a pipe without a reader fails with EPIPE instead of ending
  // the process, and the loop below stops on that failure.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A write may take only part of the data; the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Reads `fd` to its end into `out`.
void ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe, which comes only after every copy of its write end is closed. A
    // read error also ends the loop, and what was read so far stays in `out`.
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string CallError::Error() const {
  return base::Sprintf("running %s for %s: %v after %s (stderr: %s; stdout: %s)", Bin, What, Err,
                       Round(Elapsed, base::milliseconds(10)), Stderr.empty() ? "empty" : Stderr,
                       Stdout.empty() ? "empty" : Stdout);
}

// Exit is tested first because it is empty after a failed start. A child ended by a signal is not
// quick, however short its run.
bool CallError::quick() const { return Exit && Exit->signal == 0 && Exit->code == 1 && Elapsed < kQuickExit; }

// Only the text of Err goes into the new error, not its kind. A run killed at a deadline therefore
// shows up as kUnavailable, with no kDeadline in its chain.
base::Error CallError::AsError() const { return base::Error(Error(), base::ErrorKind::kUnavailable); }

bool IsModelFailure(const base::Error& err) {
  return ChainHas(err, base::ErrorKind::kUnavailable) || ChainHas(err, base::ErrorKind::kDeadline);
}

RetryOutcome withRetry(const base::Context& ctx, base::Duration limit, const ModelCall& call) {
  const base::SteadyTime start = base::SteadyNow();
  RetryOutcome out;
  // Every way out goes through here, so the elapsed time covers the pause as well as the attempts.
  auto finish = [&](int attempts, std::optional<base::Error> err, std::string text = {}) {
    out.attempts = attempts;
    out.err = std::move(err);
    out.text = std::move(text);
    out.elapsed = base::SteadyNow() - start;
    return out;
  };
  for (int attempt = 1;; ++attempt) {
    // Seen on the first round, this reports 0 attempts, since `call` has not been made yet.
    if (std::optional<base::Error> ended = ctx.Err()) return finish(attempt - 1, ended);
    base::Context attempt_ctx = ctx.WithTimeout(limit);
    base::Result<std::string> got = call(attempt_ctx);
    // Read before Cancel, so that it tells how the attempt ended and not that it was cancelled
    // here.
    std::optional<base::Error> attempt_err = attempt_ctx.Err();
    attempt_ctx.Cancel();
    if (got) return finish(attempt, std::nullopt, std::move(*got));
    // A child killed at the limit is reported as kUnavailable, so the error alone would not show
    // the timeout; the attempt's context does. The second test catches a call that returns a
    // deadline error of its own.
    bool timed_out = (attempt_err && attempt_err->Is(base::ErrorKind::kDeadline)) ||
                     ChainHas(got.error(), base::ErrorKind::kDeadline);
    if (attempt == 2 || ctx.Done() || !timed_out) return finish(attempt, got.error());
    // True when `ctx` ended during the pause. The caller then gets the context's error in place of
    // the attempt's.
    if (ctx.WaitFor(kRetryPause)) return finish(attempt, ctx.Err());
  }
}

std::string ClaudeCLI::program() const { return Binary.empty() ? "claude" : Binary; }

ClaudeCLI::Command ClaudeCLI::command(const std::string& system_prompt, const std::string& prompt,
                                      const std::vector<std::string>& extra_args) const {
  Command c;
  // "--tools" with an empty list offers the model no built-in tool at all;
  // an empty allow list alone still leaves them on offer.
  c.args = {program(),
            "-p",
            "--allowed-tools",
            "",
            "--tools",
            "",
            "--strict-mcp-config",
            "--mcp-config",
            R"({"mcpServers":{}})",
            "--setting-sources",
            "",
            "--append-system-prompt",
            system_prompt};
  if (!Model.empty()) {
    c.args.push_back("--model");
    c.args.push_back(Model);
  }
  c.args.insert(c.args.end(), extra_args.begin(), extra_args.end());
  c.dir = Dir;
  // The child never needs the keys of the speech and image services.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!ServiceKey(*e)) c.env.emplace_back(*e);
  }
  // The inherited PWD names the parent's directory, so one that matches the child's is added. If
  // Dir cannot be made absolute, the inherited entry stays.
  if (!Dir.empty()) {
    if (base::Result<std::string> abs = base::Abs(Dir)) c.env.push_back("PWD=" + *abs);
  }
  // Later entries win over inherited ones of the same name.
  c.env.push_back("PELLORA_INTERNAL=1");
  if (NoThinking) c.env.push_back("MAX_THINKING_TOKENS=0");
  c.input = prompt;
  return c;
}

Attempt ClaudeCLI::once(const base::Context& ctx, const std::string& system_prompt, const std::string& prompt,
                        const std::string& label) const {
  Command c = command(system_prompt, prompt, {});
  base::RunOptions o;
  o.args = std::move(c.args);
  o.dir = std::move(c.dir);
  o.env = std::move(c.env);
  o.stdin_data = std::move(c.input);
  o.ctx = ctx;
  const std::string bin = program();
  const base::SteadyTime start = base::SteadyNow();
  base::Result<base::RunResult> ran = base::Run(o);
  const base::Duration elapsed = base::SteadyNow() - start;
  // The CallError has no exit status here, so quick() is false and the failure is not retried, yet
  // it still counts as a model failure.
  if (!ran) {
    CallError call{bin, label, ran.error(), elapsed, "", "", std::nullopt};
    return std::unexpected(RunFailure{call.AsError(), call});
  }
  if (ran->exit.Success()) {
    std::string text = base::TrimSpace(ran->stdout_text);
    if (text.empty()) return std::unexpected(RunFailure{NoOutput(bin, label), std::nullopt});
    return text;
  }
  CallError call{bin, label, base::Error(ran->exit.String()), elapsed, Tail(ran->stderr_text), Tail(ran->stdout_text),
                 ran->exit};
  return std::unexpected(RunFailure{call.AsError(), call});
}

base::Result<std::string> ClaudeCLI::retryQuickExit(const base::Context& ctx, Attempt first,
                                                    const std::function<Attempt()>& again) const {
  if (first) return std::move(*first);
  RunFailure& failure = first.error();
  // A failure without a CallError, a slow one or an ended context goes back unchanged, with no
  // notice and no pause.
  if (!failure.call || !failure.call->quick() || ctx.Done()) return std::unexpected(std::move(failure.err));
  if (Logf) (*Logf)("model: %v; trying once more", failure.err);
  // When the context ends in the pause, the first failure is returned, as it says more than the
  // context's end would.
  if (ctx.WaitFor(kRetryPause)) return std::unexpected(std::move(failure.err));
  Attempt second = again();
  if (second) return std::move(*second);
  // %w keeps the second error in the chain, so IsModelFailure still recognises it behind the added
  // text.
  return std::unexpected(base::Errorf("%w (after one retry)", second.error().err));
}

base::Result<std::string> ClaudeCLI::run(const base::Context& ctx, const std::string& system_prompt,
                                         const std::string& prompt, const std::string& label) const {
  auto attempt = [&] { return once(ctx, system_prompt, prompt, label); };
  return retryQuickExit(ctx, attempt(), attempt);
}

base::Result<std::string> ClaudeCLI::Complete(const base::Context& ctx, const std::string& system_prompt,
                                              const std::string& prompt, const std::string& label) const {
  return run(ctx, system_prompt, prompt, label);
}

// Serves three pipes at once: this thread reads standard output while one helper writes the prompt
// and another collects standard error. Done in turn, a full pipe could leave the child and this
// process waiting for each other.
ClaudeCLI::StreamAttempt ClaudeCLI::streamOnce(const base::Context& ctx, const std::string& system_prompt,
                                               const std::string& prompt, const std::string& label,
                                               const TextCallback& on_text) const {
  const std::string bin = program();
  Command c = command(system_prompt, prompt,
                      {"--output-format", "stream-json", "--verbose", "--include-partial-messages"});
  // These failures carry no CallError, so retryQuickExit passes them on without a second run.
  auto fail = [](base::Error err) { return StreamAttempt{std::unexpected(RunFailure{std::move(err), std::nullopt}), false}; };

  Pipe err_pipe;
  int fds[2];
  // O_CLOEXEC keeps these ends out of children started at the same time by other calls; an
  // inherited write end would delay the end of the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(base::Error::Wrapping("pipe: " + base::ErrnoText(errno), base::ErrnoError(errno)));
  err_pipe.read = fds[0];
  err_pipe.write = fds[1];

  if (std::optional<base::Error> ended = ctx.Err()) return fail(base::Errorf("running %s for %s: %w", bin, label, *ended));
  base::StartOptions o;
  o.args = std::move(c.args);
  o.dir = std::move(c.dir);
  o.env = std::move(c.env);
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  o.stderr_fd = err_pipe.write;
  const base::SteadyTime start = base::SteadyNow();
  base::Result<base::Child> started = base::Start(o);
  // The parent's copy of the write end must go, or the drainer would never see the end of standard
  // error and its join would hang.
  err_pipe.CloseWrite();
  if (!started) return fail(base::Errorf("running %s for %s: %w", bin, label, started.error()));
  base::Child& child = *started;

  StreamReader reader(on_text);
  std::string stderr_text;
  // Declared outside the block because it is read after the threads are joined; Wait replaces the
  // initial error.
  base::Result<base::ExitStatus> exit = base::Fail("not waited");
  {
    // The context's end kills the child; its pipes then reach their end.
    base::ScopedOnDone kill_on_done(ctx, [&child] { (void)child.Kill(); });
    // The feeder gets a descriptor of its own to close. The child's handle is closed right after,
    // so the feeder's close is what ends the child's input.
    const int stdin_fd = ::fcntl(child.StdinFd(), F_DUPFD_CLOEXEC, 0);
    child.CloseStdin();
    std::jthread feeder(FeedAndClose, stdin_fd, std::move(c.input));
    // Both threads are joined when the block ends, before kill_on_done is destroyed, so a context
    // that ends during the joins can still kill the child. After the block stderr_text is
    // complete.
    std::jthread drainer([&] { ReadAll(err_pipe.read, stderr_text); });
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(child.StdoutFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reader.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    reader.Finish();
    exit = child.Wait();
  }
  const base::Duration elapsed = base::SteadyNow() - start;
  const bool streamed = reader.reached_callback();

  if (exit && exit->Success()) {
    std::string text = base::TrimSpace(reader.result());
    // The final result wins; without one, the text gathered from the stream is the answer.
    if (text.empty()) text = base::TrimSpace(reader.streamed());
    if (text.empty()) return {std::unexpected(RunFailure{NoOutput(bin, label), std::nullopt}), streamed};
    return {std::move(text), streamed};
  }
  std::optional<base::ExitStatus> status;
  base::Error cause = exit ? base::Error(exit->String()) : exit.error();
  if (exit) status = *exit;
  CallError call{bin, label, cause, elapsed, Tail(stderr_text), reader.diagnostics(), status};
  return {std::unexpected(RunFailure{call.AsError(), call}), streamed};
}

base::Result<std::string> ClaudeCLI::CompleteStream(const base::Context& ctx, const std::string& system_prompt,
                                                    const std::string& prompt, const std::string& label,
                                                    const TextCallback& on_text) const {
  auto attempt = [&] { return streamOnce(ctx, system_prompt, prompt, label, on_text); };
  StreamAttempt first = attempt();
  // Text already shown cannot be taken back, and a second run would start it again from the
  // beginning, so even a quick failure is final here.
  if (first.streamed) {
    if (first.result) return std::move(*first.result);
    return std::unexpected(std::move(first.result.error().err));
  }
  return retryQuickExit(ctx, std::move(first.result), [&] { return attempt().result; });
}

}  // namespace pellora::brief
