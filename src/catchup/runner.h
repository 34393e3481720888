// The command runner of the catch-up: every `git` and `gh` command that the
// catch-up, the walkthrough code and the briefing scenes start goes through a
// Runner, so that tests can stand in for it and every real command gets the
// same environment and the same error wording. ExecRunner is thread-safe.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellora::catchup {

// What a command gave: its standard output (also when it failed: what it
// wrote before it failed) and, when it failed, the error.
struct Output {
  std::string out;
  std::optional<base::Error> err;

  bool ok() const { return !err.has_value(); }
};

// Runs `program` with `args` in the directory `dir` (empty: ours), bounded
// by `ctx`: when the context ends, the command is stopped and the call fails.
using Runner = std::function<Output(const base::Context& ctx, const std::string& dir, const std::string& program,
                                    const std::vector<std::string>& args)>;

// Our environment followed by `settings` ("KEY=value"), which therefore win
// over inherited values of the same keys.
std::vector<std::string> EnvironmentWith(std::initializer_list<std::string_view> settings);

// The Runner that starts real processes. The program (looked up on $PATH
// when its name holds no "/") gets our environment followed by
// GIT_OPTIONAL_LOCKS=0, GIT_TERMINAL_PROMPT=0, GH_PROMPT_DISABLED=1,
// GH_NO_UPDATE_NOTIFIER=1 and NO_COLOR=1, which win over inherited values:
// nothing takes optional locks, prompts, checks for updates or colours its
// output. It gets no standard input; standard output and standard error are
// kept apart. On failure the error is "<program> <args joined by blanks>:
// <cause> (<standard error, trimmed and clipped to 200 characters>)"; the
// cause stays wrapped, so its kind (a cancelled context, ...) can be tested.
Output ExecRunner(const base::Context& ctx, const std::string& dir, const std::string& program,
                  const std::vector<std::string>& args);

}  // namespace pellora::catchup
