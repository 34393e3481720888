// The supervisor of the shared app-server: it watches a server that
// listens on the control socket, or starts `codex app-server` with a cleaned
// environment and its standard error in a rotated log, and starts another
// with a growing delay whenever one ends. A started server is signalled by
// its process group: the npm `codex` is a Node wrapper that starts the
// native server as its own child.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/chan.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "codex/appserver/internal.h"

// POSIX has programs declare this themselves; environment() walks the array to its null end.
extern char** environ;

namespace pellora::appserver {

namespace {

// In bytes, 4 MiB. The size is looked at only before a start, so the log may grow past this while
// one server runs.
constexpr std::int64_t kRotateAt = 4 << 20;
// A run longer than this counts as healthy and puts the restart delay back to MinBackoff.
constexpr base::Duration kLongRun = base::minutes(2);
constexpr base::Duration kStartPoll = base::milliseconds(100);
constexpr base::Duration kTermGrace = base::seconds(5);

// Durations of zero or less count as unset. MaxBackoff is raised last, so a MinBackoff of 90s with
// no maximum gives 60s and then 90s, and the delay can never shrink by doubling.
SupervisorOptions supervisorDefaults(SupervisorOptions o) {
  if (o.CodexHome.empty()) {
    if (auto home = CodexHome()) o.CodexHome = *home;
  }
  if (o.MinBackoff <= base::Duration::zero()) o.MinBackoff = base::seconds(1);
  if (o.MaxBackoff <= base::Duration::zero()) o.MaxBackoff = base::seconds(60);
  if (o.MaxBackoff < o.MinBackoff) o.MaxBackoff = o.MinBackoff;
  if (o.ProbeInterval <= base::Duration::zero()) o.ProbeInterval = base::seconds(5);
  if (o.StartTimeout <= base::Duration::zero()) o.StartTimeout = base::seconds(30);
  return o;
}

// Matches whole names except for the CLAUDE_CODE_ prefix. CODEX_HOME is dropped so that
// environment() can add its own without a duplicate, and systemd sets the last two for the
// daemon's unit, not for this child.
bool droppedFromServerEnv(std::string_view name) {
  return name == "ZELLIJ" || name == "ZELLIJ_SESSION_NAME" || name == "ZELLIJ_PANE_ID" || name == "CLAUDECODE" ||
         name.starts_with("CLAUDE_CODE_") || name == "CODEX_HOME" || name == "INVOCATION_ID" ||
         name == "JOURNAL_STREAM";
}

// The child and the task that reaps it, whose result comes through `exited`.
struct runningChild {
  std::shared_ptr<base::Child> child;
  // Room for one result lets the reaping task send and finish even when nobody receives any more,
  // as after a detached stop.
  base::Chan<std::string> exited{1};  // the exit error's text, "" for a clean exit
};

}  // namespace

// The socket path comes from the filled-in home, so `opts` has to be initialized before `socket`;
// the order of declaration in the class decides that, not this list.
Supervisor::Supervisor(SupervisorOptions options)
    : opts(supervisorDefaults(std::move(options))), socket(SocketPathOf(opts.CodexHome)) {}

SupervisorStatus Supervisor::Status() {
  std::lock_guard lock(mu);
  return status;
}

std::vector<std::string> Supervisor::environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!droppedFromServerEnv(kv.substr(0, kv.find('=')))) env.emplace_back(kv);
  }
  // Added last, after any inherited value was dropped, so the server and the socket path agree on
  // one home.
  if (!opts.CodexHome.empty()) env.push_back("CODEX_HOME=" + opts.CodexHome);
  return env;
}

// Asks the installed command itself: a clean exit within five seconds means it accepts the flag.
// command() calls this before each start, so a codex replaced in the meantime is judged afresh.
bool Supervisor::supportsManagedDaemon() {
  base::RunOptions run;
  run.args = {opts.Codex, "app-server", "--managed-daemon", "--help"};
  run.env = environment();
  run.timeout = base::seconds(5);
  auto r = base::Run(run);
  return r && r->exit.Success() && !r->timed_out;
}

std::vector<std::string> Supervisor::command() {
  // A given command is used exactly as it is, with neither the flag probe nor the systemd scope.
  if (!opts.Command.empty()) return opts.Command;
  std::vector<std::string> line = {opts.Codex, "app-server", "--listen", "unix://"};
  if (supportsManagedDaemon()) line.push_back("--managed-daemon");
  const char* invocation = std::getenv("INVOCATION_ID");
  // systemd sets INVOCATION_ID for a unit's processes. A new session does not leave the unit's
  // control group, so stopping the unit could end a detached server with it; a scope gives the
  // server a group of its own. Without systemd-run the plain command is used.
  if (opts.Detach && invocation != nullptr && *invocation != '\0') {
    if (auto systemdRun = base::LookPath("systemd-run")) {
      std::vector<std::string> scoped = {*systemdRun, "--user", "--scope", "--quiet", "--collect",
                                         "--description=Codex app-server, started by Pellora", "--"};
      scoped.insert(scoped.end(), line.begin(), line.end());
      line = std::move(scoped);
    }
  }
  return line;
}

// Must run before the log is opened, since an open descriptor would follow the renamed file. A log
// that does not exist yet is left alone.
void Supervisor::rotate() {
  auto info = base::Stat(opts.LogPath);
  if (info && info->size >= kRotateAt) (void)base::Rename(opts.LogPath, opts.LogPath + ".1");
}

// Blocks until the context ends. Each pass does one of three things: waits for the home to appear,
// watches a server that already listens, or runs one of its own through runOnce and then waits out
// the delay.
void Supervisor::Run(const base::Context& ctx) {
  base::Duration delay = opts.MinBackoff;
  bool wasListening = false;
  bool toldNoHome = false;
  while (!ctx.Done()) {
    // Codex makes its home the first time it runs; until then a server
    // started for it only fails at once, so none is started, and the folder
    // is looked for again at each probe.
    if (!opts.CodexHome.empty() && !base::Exists(opts.CodexHome)) {
      // One line for each absence, not one for each probe; the flag is cleared once the home is
      // there.
      if (!toldNoHome)
        opts.Logf("codex app-server: Codex has not run yet (%s does not exist); the server starts once it does",
                  opts.CodexHome);
      toldNoHome = true;
      wasListening = false;
      change([](SupervisorStatus& s) { s.Listening = false; });
      if (ctx.WaitFor(opts.ProbeInterval)) return;
      continue;
    }
    toldNoHome = false;
    if (Listening(socket)) {
      if (!wasListening) opts.Logf("codex app-server: reusing the server already listening at %s", socket);
      wasListening = true;
      change([](SupervisorStatus& s) {
        // The listening server is not a child of this loop, so there is no pid to report.
        s.Listening = true;
        s.Started = false;
        s.PID = 0;
      });
      if (ctx.WaitFor(opts.ProbeInterval)) return;
      continue;
    }
    if (wasListening) opts.Logf("codex app-server: the server at %s stopped listening", socket);
    wasListening = false;
    change([](SupervisorStatus& s) { s.Listening = false; });
    // Taken before runOnce, so the measured time also holds the flag probe and the wait for the
    // socket.
    const base::SteadyTime began = base::SteadyNow();
    base::Status ran = runOnce(ctx);
    if (ctx.Done()) return;
    if (base::SteadyNow() - began > kLongRun) delay = opts.MinBackoff;
    base::Duration shown = std::chrono::round<base::milliseconds>(delay);
    // The delay doubles after each wait: with the defaults 1, 2, 4, 8, 16, 32 and then 60 seconds.
    opts.Logf("codex app-server: %v; starting another in %s", ran ? base::Error("the server exited") : ran.error(),
              shown);
    if (ctx.WaitFor(delay)) return;
    delay = std::min(delay * 2, opts.MaxBackoff);
  }
}

// Covers one server from start to end and returns an error on every path, which Run logs. Until
// the socket answers it polls; after that it sleeps until the reaping thread reports the exit or
// the context ends.
base::Status Supervisor::runOnce(const base::Context& ctx) {
  std::vector<std::string> line = command();
  std::vector<std::string> env = environment();
  int logFd = -1;
  if (!opts.LogPath.empty()) {
    rotate();
    // Appending keeps the header and the server's own output in order. If the file cannot be
    // opened, the server is started all the same.
    logFd = ::open(opts.LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd >= 0) {
      std::string header = base::Sprintf("--- %s pellora starting: %s\n", base::Time::Now().FormatRFC3339(),
                                         base::Join(line, " "));
      (void)!::write(logFd, header.data(), header.size());
    }
  }
  base::StartOptions start;
  start.args = line;
  start.env = env;
  start.stderr_fd = logFd;
  // Outside the daemon's session: no terminal's or session's signals reach
  // it, and it may outlive the daemon.
  start.new_session = true;
  auto started = base::Start(start);
  // Closed before the result is looked at, so a failed start does not leak a descriptor at each
  // retry.
  if (logFd >= 0) ::close(logFd);
  if (!started) return base::Fail(base::Errorf("could not start %s: %w", line.front(), started.error()));

  auto running = std::make_shared<runningChild>();
  running->child = std::make_shared<base::Child>(std::move(*started));
  // As leader of a new session the child also leads its process group, so this number serves as
  // the group id below.
  const int pid = running->child->Pid();
  change([pid](SupervisorStatus& s) {
    s.Started = true;
    s.PID = pid;
    ++s.Starts;
  });
  // Wait blocks, so it gets its own thread. The thread shares ownership of `running`, which keeps
  // the child object alive after runOnce has returned.
  std::thread([running] {
    auto exit = running->child->Wait();
    std::string text;
    if (!exit) {
      text = exit.error().Message();
    } else if (!exit->Success()) {
      text = exit->String();
    }
    running->exited.TrySend(text);
  }).detach();

  // Builds the reason for both the status and the error: "exit status 1" before the socket
  // answered becomes "exited: exit status 1 before listening".
  auto ended = [&](const std::string& text, bool listened) -> base::Status {
    std::string reason = text.empty() ? "exited" : "exited: " + text;
    if (!listened) reason += " before listening";
    change([&](SupervisorStatus& s) {
      s.Listening = false;
      s.Started = false;
      s.PID = 0;
      s.LastExit = reason;
    });
    return base::Fail("the server " + reason);
  };
  // The negative pid signals the whole group. After five seconds without an exit SIGKILL follows,
  // with up to 30 seconds more to reap, so the caller may be held for about 35.
  auto terminate = [&] {
    ::kill(-pid, SIGTERM);
    if (!running->exited.ReceiveFor(kTermGrace)) {
      ::kill(-pid, SIGKILL);
      (void)running->exited.ReceiveFor(base::seconds(30));
    }
    change([](SupervisorStatus& s) {
      s.Listening = false;
      s.Started = false;
      s.PID = 0;
      s.LastExit = "stopped";
    });
  };
  auto stop = [&]() -> base::Status {
    // A detached server keeps running and the status stays as it was; a later supervisor finds it
    // listening and reuses it.
    if (opts.Detach) {
      opts.Logf("codex app-server: leaving pid %d running for the Codex sessions attached to it", pid);
    } else {
      terminate();
    }
    return base::Fail(ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::kCanceled)));
  };

  const base::SteadyTime startedAt = base::SteadyNow();
  for (;;) {
    if (ctx.Done()) return stop();
    // Checked before the socket, so a child that has died is reported as ended even if another
    // server listens there by now.
    if (auto text = running->exited.TryReceive()) return ended(*text, false);
    if (Listening(socket)) break;
    if (base::SteadyNow() - startedAt > opts.StartTimeout) {
      opts.Logf("codex app-server: pid %d did not listen on %s within %s; stopping it", pid, socket,
                opts.StartTimeout);
      terminate();
      return base::Fail("the server did not start listening");
    }
    if (ctx.WaitFor(kStartPoll)) return stop();
  }
  change([](SupervisorStatus& s) { s.Listening = true; });
  opts.Logf("codex app-server: started pid %d, listening at %s", pid, socket);
  auto result = running->exited.Receive(ctx);
  // No result means the context ended first.
  if (!result) return stop();
  return ended(*result, true);
}

}  // namespace pellora::appserver
