// The zellij command runner: the executable, the child environment, the
// time-limited run with its error wording, the confinement guard, the
// session state and Ensure, which keeps the daemon's session running.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "json/record.h"
#include "mux/mux.h"

// POSIX leaves declaring this to the program. CleanEnv reads the process's environment through it.
extern char** environ;

namespace pellora::mux {

namespace {

// Applies to each single run, in exec as well as startServer, and not to a whole sequence such as
// Ensure.
constexpr auto kZellijCommandLimit = std::chrono::seconds(10);
constexpr auto kSessionUpWithin = std::chrono::seconds(5);
constexpr auto kSessionPollEvery = std::chrono::milliseconds(200);
// IsNotInstalled recognises the error by this text, so both sides share the constant.
constexpr std::string_view kNotInstalledText = "not installed";

// Variables a child must not inherit. The ZELLIJ prefix covers those that mark a process as
// running inside a session, but also settings such as ZELLIJ_CONFIG_DIR, which therefore don't
// reach the commands run here.
bool StrippedName(std::string_view name) {
  if (base::HasPrefix(name, "ZELLIJ") || base::HasPrefix(name, "CLAUDE_CODE_")) return true;
  return name == "PELLORA_INTERNAL" || name == "BRASK_INTERNAL" || name == "CLAUDE_MEM_INTERNAL" ||
         name == "CLAUDECODE" || name == "CLAUDE_PID";
}

}  // namespace

base::Error ErrNotInstalled() { return base::Error(std::string(kNotInstalledText), base::ErrorKind::kNotFound); }

// Walks the chain of causes because binary wraps the error in a longer message. Text, kind and the
// lack of a further cause must all match, so another error that only quotes the words is not
// mistaken for it.
bool IsNotInstalled(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message() == kNotInstalledText && e->Kind() == base::ErrorKind::kNotFound && e->Cause() == nullptr) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> CleanEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& kv : env) {
    // Only the name before the "=" is tested, and a kept entry is copied whole, value included.
    const auto cut = base::Cut(kv, "=");
    if (!StrippedName(cut.before)) out.push_back(kv);
  }
  return out;
}

std::vector<std::string> CleanEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return CleanEnv(env);
}

// A short label for errors and logs: {"--session", "s", "action", "list-panes"} gives "action
// list-panes", and without "action" the first argument is used. Later arguments, such as text
// being typed, stay out of it.
std::string FirstArgs(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "action") return "action " + args[i + 1];
  }
  return args.empty() ? "" : args.front();
}

// Gives 0 for absent, 1 for running and 2 for exited, which state maps to its enum. The whole
// first word must match, so "work" is not found in a line for "work-2".
int ParseSessionState(std::string_view output, std::string_view session) {
  for (const auto& line : base::Split(output, "\n")) {
    const auto words = base::Fields(line);
    if (words.empty() || words.front() != session) continue;
    return base::Contains(line, "EXITED") ? 2 : 1;
  }
  return 0;
}

// The strings are the keys of zellij's list-panes JSON and have to follow its output, whatever the
// fields here are called.
void from_json(json::Reader& r, PaneInfo& v) {
  r.Read("id", v.ID);
  r.Read("is_plugin", v.IsPlugin);
  r.Read("is_floating", v.IsFloating);
  r.Read("is_focused", v.IsFocused);
  r.Read("exited", v.Exited);
  r.Read("title", v.Title);
  r.Read("pane_rows", v.Rows);
  r.Read("tab_id", v.TabID);
  r.Read("tab_position", v.TabPos);
  r.Read("tab_name", v.TabName);
  r.Read("pane_cwd", v.Cwd);
}

base::Result<std::vector<PaneInfo>> ParsePanes(std::string_view output) {
  auto panes = json::Decode<std::vector<PaneInfo>>(output);
  if (!panes) return base::Fail(base::Errorf("reading zellij's pane list: %w", panes.error()));
  return panes;
}

base::Result<std::string> Zellij::binary() const {
  // A blank path counts as none, as the daemon's installed check takes it.
  const std::string name = base::TrimSpace(Binary).empty() ? "zellij" : Binary;
  auto path = base::LookPath(name);
  // Whatever the reason the lookup failed, it is reported as not installed, in a form
  // IsNotInstalled can find.
  if (!path) return base::Fail(base::Errorf("zellij is %w", ErrNotInstalled()));
  return path;
}

namespace {

// The failure of a child that ran: its exit's text ("exit status 1",
// "signal: killed"), of kind kTimeout after the time limit.
base::Error ExitFailure(const base::RunResult& res, const base::Context& ctx) {
  auto kind = base::ErrorKind::kNone;
  // The run's own time limit is checked before the context's error. A plain non-zero exit matches
  // neither and keeps kNone, so callers can tell a timeout from a refusal by zellij.
  if (res.timed_out) {
    kind = base::ErrorKind::kTimeout;
  } else if (auto err = ctx.Err()) {
    kind = err->Kind();
  }
  return base::Error(res.exit.String(), kind);
}

}  // namespace

// Runs one zellij command, or hands it to the run hook if that is set, in which case no executable
// is looked up. A child that ran and failed still returns its stdout beside the error.
CommandOutput Zellij::exec(const base::Context& ctx, const std::vector<std::string>& args) const {
  if (run) return run(ctx, args);
  auto bin = binary();
  if (!bin) return {"", base::Fail(bin.error())};
  base::RunOptions opts;
  opts.args = {*bin};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = CleanEnv();
  opts.ctx = ctx;
  opts.timeout = kZellijCommandLimit;
  auto res = base::Run(opts);
  const std::string label = FirstArgs(args);
  if (!res) return {"", base::Fail(base::Errorf("zellij %s: %w", label, res.error()))};
  if (res->exit.Success()) return {res->stdout_text, {}};
  // The error quotes stderr, or stdout if stderr is blank. With both blank the message ends at the
  // exit text, without a dangling colon.
  std::string message = base::TrimSpace(res->stderr_text);
  if (message.empty()) message = base::TrimSpace(res->stdout_text);
  const base::Error cause = ExitFailure(*res, ctx);
  if (message.empty()) return {res->stdout_text, base::Fail(base::Errorf("zellij %s: %w", label, cause))};
  return {res->stdout_text, base::Fail(base::Errorf("zellij %s: %w: %s", label, cause, message))};
}

// Adds the session and "action" in front of the arguments and runs them. The confinement check
// comes first, so a refused command starts no process.
CommandOutput Zellij::action(const base::Context& ctx, const std::string& session,
                             std::vector<std::string> args) const {
  if (Confined && session != SessionName) {
    // FirstArgs needs the word "action" to name the command after it, and args does not hold it
    // yet at this point.
    std::vector<std::string> labelled{"action"};
    labelled.insert(labelled.end(), args.begin(), args.end());
    log("refused zellij %s in session %q: this daemon is confined to %q", FirstArgs(labelled), session,
        SessionName);
    return {"", base::Fail(base::Errorf("zellij session %q is not the one this daemon was pointed at (%q)", session,
                                        SessionName))};
  }
  args.insert(args.begin(), {"--session", session, "action"});
  return exec(ctx, args);
}

base::Result<Zellij::State> Zellij::state(const base::Context& ctx) const {
  // Without formatting, no colour codes cling to the session name, which ParseSessionState
  // compares as a whole word.
  auto listed = exec(ctx, {"list-sessions", "--no-formatting"});
  if (!listed.status) {
    // zellij reports an empty list as a failure. Here it just means absent, and without this case
    // Ensure could never start the first session.
    if (base::Contains(listed.status.error().Message(), "No active zellij sessions")) return State::kAbsent;
    return base::Fail(listed.status.error());
  }
  switch (ParseSessionState(listed.out, SessionName)) {
    case 1: return State::kRunning;
    case 2: return State::kExited;
    default: return State::kAbsent;
  }
}

// Returns true if it started the session and false if it was already running. Open uses the
// difference to decide whether to wait for folders.
base::Result<bool> Zellij::Ensure(const base::Context& ctx) const {
  if (!run) {
    if (auto bin = binary(); !bin) return base::Fail(bin.error());
  }
  auto st = state(ctx);
  if (!st) return base::Fail(st.error());
  if (*st == State::kRunning) return false;
  if (*st == State::kExited) {
    log("zellij: session %s is exited, deleting it before starting it again", SessionName);
    // Attaching to an exited session would resurrect its old panes, so it is deleted first to make
    // the start below a fresh one from Layout.
    auto deleted = exec(ctx, {"delete-session", SessionName, "--force"});
    if (!deleted.status) return base::Fail(deleted.status.error());
  }
  std::vector<std::string> start_args;
  if (!Layout.empty()) start_args = {"--layout", Layout};
  // --layout is an option of zellij itself, so it stands before the attach subcommand.
  start_args.insert(start_args.end(), {"attach", "--create-background", SessionName});
  log("zellij: starting session %s detached (layout %q)", SessionName, Layout);
  if (run) {
    if (auto started = run(ctx, start_args); !started.status) return base::Fail(started.status.error());
  } else if (auto started = startServer(ctx, start_args); !started) {
    return base::Fail(started.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + kSessionUpWithin;
  for (;;) {
    // The start command returning does not prove that the session answers, so it counts as up only
    // once a real query succeeds. At least one query is made, even if the deadline has already
    // passed.
    if (action(ctx, SessionName, {"query-tab-names"}).status) return true;
    if (std::chrono::steady_clock::now() >= deadline || ctx.WaitFor(kSessionPollEvery)) {
      return base::Fail(base::Errorf("zellij session %s did not come up", SessionName));
    }
  }
}

base::Status Zellij::startServer(const base::Context& ctx, const std::vector<std::string>& start_args) const {
  auto bin = binary();
  if (!bin) return base::Fail(bin.error());
  // sh receives the zellij path as $0 and the rest as "$@", so spaces in them need no quoting. The
  // raised open-file limit passes on to the server. If raising it fails, the start goes on with
  // the old limit, and exec leaves no shell behind.
  std::vector<std::string> cmd{"sh", "-c", R"(ulimit -n 61440 2>/dev/null; exec "$0" "$@")", *bin};
  cmd.insert(cmd.end(), start_args.begin(), start_args.end());
  // systemd sets INVOCATION_ID for the services it runs. In that case the server is started in a
  // scope of its own, because stopping the service would otherwise kill the session along with the
  // service's control group. Without systemd-run it starts directly.
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation != nullptr && *invocation != '\0') {
    if (auto systemd_run = base::LookPath("systemd-run")) {
      cmd.insert(cmd.begin(), {*systemd_run, "--user", "--scope", "--quiet", "--collect", "--"});
    }
  }
  base::RunOptions opts;
  opts.args = cmd;
  opts.env = CleanEnv();
  opts.ctx = ctx;
  opts.timeout = kZellijCommandLimit;
  auto res = base::Run(opts);
  if (!res) {
    return base::Fail(base::Errorf("starting zellij session %s: %w: %s", SessionName, res.error(), ""));
  }
  if (res->exit.Success()) return {};
  return base::Fail(base::Errorf("starting zellij session %s: %w: %s", SessionName, ExitFailure(*res, ctx),
                                 base::TrimSpace(res->stdout_text + res->stderr_text)));
}

// Asks zellij afresh on each call and caches nothing, so the result is a snapshot. Code that
// changes tabs or panes has to call it again, as Open does after new-tab.
base::Result<std::vector<PaneInfo>> Zellij::PanesOf(const base::Context& ctx, const std::string& session) const {
  auto listed = action(ctx, session, {"list-panes", "--all", "--json"});
  if (!listed.status) return base::Fail(listed.status.error());
  return ParsePanes(listed.out);
}

}  // namespace pellora::mux
