/*
 * Runs an external program through base::Run and turns the result into an Output. ExecRunner puts
 * together the arguments and the environment, and reports both a failed run and an unsuccessful
 * exit through one error builder, so their wording stays the same.
 */
#include "catchup/runner.h"

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "catchup/text.h"

extern char** environ;

namespace pellora::catchup {

namespace {

std::vector<std::string> quietEnvironment() {
  return EnvironmentWith({"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "GH_PROMPT_DISABLED=1",
                          "GH_NO_UPDATE_NOTIFIER=1", "NO_COLOR=1"});
}

}  // namespace

std::vector<std::string> EnvironmentWith(std::initializer_list<std::string_view> settings) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (std::string_view setting : settings) env.emplace_back(setting);
  return env;
}

Output ExecRunner(const base::Context& ctx, const std::string& dir, const std::string& program,
                  const std::vector<std::string>& args) {
  base::RunOptions options;
  options.args.reserve(args.size() + 1);
  // The program's name is itself the first argument, hence the one extra place reserved.
  options.args.push_back(program);
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.dir = dir;
  options.env = quietEnvironment();
  options.ctx = ctx;
  const auto fail = [&](const base::Error& cause, const std::string& stderr_text) {
    return base::Errorf("%s %s: %w (%s)", program, base::Join(args, " "), cause,
                        clip(base::TrimSpace(stderr_text), 200));
  };
  base::Result<base::RunResult> run = base::Run(options);
  if (!run) return Output{"", fail(run.error(), "")};
  if (run->exit.Success()) return Output{std::move(run->stdout_text), std::nullopt};
  base::ErrorKind kind = base::ErrorKind::kNone;
  // If the context has ended, the exit error takes over its kind, so callers can tell a cancelled
  // command from one that failed by itself. Otherwise the kind stays kNone.
  if (std::optional<base::Error> ctx_err = ctx.Err()) kind = ctx_err->Kind();
  return Output{std::move(run->stdout_text), fail(base::Error(run->exit.String(), kind), run->stderr_text)};
}

}  // namespace pellora::catchup
