// The model runner: brief::ClaudeCLI runs the `claude` command line once per
// request in print mode, with no tools, no MCP servers and none of the user's
// settings, the system prompt on the command line and the prompt on standard
// input, and returns the trimmed answer. The child's environment is the
// daemon's without the keys of the speech and image services. It owns the command line, the
// child's environment, the collection of output, the classification of
// failures and two retries: a second run after a quick failed exit, and
// (withRetry) a second attempt after an attempt ran out of its time limit.
// A ClaudeCLI is a plain value with no state between calls: copies are
// independent and any number of calls may run at once, on any threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "brief/roles.h"

namespace pellora::brief {

// The failure of one run of the command: it could not start, exited with a
// status other than 0, or was killed.
struct CallError {
  std::string Bin;    // the program run, after the default was applied
  std::string What;   // the caller's label of the call ("briefing", ...)
  base::Error Err;    // the cause: the exit status, the kill, the start failure
  base::Duration Elapsed{0};  // from just before the start to the failure
  std::string Stderr;  // tail of standard error
  std::string Stdout;  // tail of standard output; in stream mode the diagnostics
  // How the child ended, when it was started and reaped.
  std::optional<base::ExitStatus> Exit;

  // "running claude for briefing: exit status 1 after 1.25s (stderr: ...;
  // stdout: empty)".
  std::string Error() const;
  const base::Error& Unwrap() const { return Err; }
  // An exit with code 1 in under 5 s: the command gave up at once, so one
  // more run is worth it.
  bool quick() const;
  // The error the runner's callers see: the text of Error(), of kind
  // kUnavailable, which IsModelFailure recognises through any wrapping.
  base::Error AsError() const;
};

// The failure of one run as the runner sees it: the error, and the CallError
// behind it when the command itself failed.
struct RunFailure {
  base::Error err;
  std::optional<CallError> call;
};
using Attempt = std::expected<std::string, RunFailure>;

// Whether `err` says the model could not be reached: a failed or killed run
// of the command, or an expired deadline. A run that succeeded but wrote
// nothing is not one.
bool IsModelFailure(const base::Error& err);

// The outcome of a call under withRetry.
struct RetryOutcome {
  std::string text;                // empty whenever err is set
  std::optional<base::Error> err;
  int attempts = 0;                // attempts made
  base::Duration elapsed{0};       // since withRetry was entered
};

using ModelCall = std::function<base::Result<std::string>(const base::Context& attempt)>;

// At most two attempts of `call`, each under its own time limit `limit`; the
// second only when the first ran out of its time while `ctx` still lives,
// after a pause of 1 s.
RetryOutcome withRetry(const base::Context& ctx, base::Duration limit, const ModelCall& call);

// Receives the answer's text so far while the model writes it.
using TextCallback = std::function<void(const std::string& so_far)>;

class ClaudeCLI final : public Summarizer,
                        public Digester,
                        public Shortener,
                        public Sorter,
                        public Router,
                        public Explainer,
                        public NounPicker {
 public:
  std::string Binary;       // the program; empty means "claude"
  std::string Model;        // given with "--model" unless empty
  bool NoThinking = false;  // the child gets MAX_THINKING_TOKENS=0
  std::optional<base::LogFunc> Logf;  // receives the retry notices
  std::string Dir;          // the child's working directory; empty: ours

  // A prepared run: the argument list (the program first), the working
  // directory, the whole environment and standard input.
  struct Command {
    std::vector<std::string> args;
    std::string dir;
    std::vector<std::string> env;
    std::string input;
  };
  Command command(const std::string& system_prompt, const std::string& prompt,
                  const std::vector<std::string>& extra_args) const;
  // The program that runs: Binary, or "claude".
  std::string program() const;

  // One run.
  Attempt once(const base::Context& ctx, const std::string& system_prompt, const std::string& prompt,
               const std::string& label) const;
  // One run, and one more after a quick failed exit. Every role calls this.
  base::Result<std::string> run(const base::Context& ctx, const std::string& system_prompt,
                                const std::string& prompt, const std::string& label) const;
  // The same as run, for the catch-up and walkthrough models.
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& system_prompt,
                                     const std::string& prompt, const std::string& label) const;

  // One run in stream mode; `streamed` tells whether anything reached the
  // callback (which may be empty).
  struct StreamAttempt {
    Attempt result;
    bool streamed = false;
  };
  StreamAttempt streamOnce(const base::Context& ctx, const std::string& system_prompt, const std::string& prompt,
                           const std::string& label, const TextCallback& on_text) const;
  // A stream run; retried as run is, unless anything reached the callback.
  base::Result<std::string> CompleteStream(const base::Context& ctx, const std::string& system_prompt,
                                           const std::string& prompt, const std::string& label,
                                           const TextCallback& on_text) const;

  // The roles.
  base::Result<std::string> Summarize(const base::Context& ctx, const Turn& turn) override;
  base::Result<std::string> Digest(const base::Context& ctx, const DigestInput& input) override;
  base::Result<std::string> Shorten(const base::Context& ctx, const std::string& briefing) override;
  base::Result<SortResult> Sort(const base::Context& ctx, const SortInput& input) override;
  base::Result<Plan> Route(const base::Context& ctx, const RouteInput& input) override;
  base::Result<std::string> Explain(const base::Context& ctx, const ExplainInput& input) override;
  base::Result<std::string> Noun(const base::Context& ctx, const NounInput& input) override;

 private:
  // The quick-exit retry around a first attempt that `again` repeats.
  base::Result<std::string> retryQuickExit(const base::Context& ctx, Attempt first,
                                           const std::function<Attempt()>& again) const;
};

}  // namespace pellora::brief
