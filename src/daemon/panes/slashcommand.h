// Slash commands typed into an agent's pane: the command's validation, the
// choice of the pane with its refusals, and what a panel read is handed.
// Shared by the Claude Code road and the drivers that type into panes.
#pragma once

#include <atomic>
#include <semaphore>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "harness/harness.h"
#include "registry/registry.h"

namespace pellora::mux {
class Typist;
}

namespace pellora::daemon {

// A command line split into its name (with "/") and arguments, or the
// sentence that says why it is not one.
struct parsedSlashCommand {
  std::string name;
  std::string args;
  std::string error;
};
// The checks in order on the trimmed text; the first that fails gives the error.
parsedSlashCommand parseSlashCommand(std::string_view text);

// Where a command for a session would be typed.
struct slashTarget {
  registry::Session session;  // after its continuation, and the pane correction
  std::string muxSession;
  std::string pane;
  std::string refusal;  // empty when the pane can be typed into
};

// What a panel read works on, once the command ran.
struct panelRequest {
  const mux::Typist* typist = nullptr;
  std::string requestedID;
  std::string muxSession;
  registry::Session session;
  std::string pane;
  std::string userText;
  std::string command;
  base::Time enteredAt;
};

// Takes slashMu, waiting while another typist holds it, for as long as
// `ctx` lives; false when the context ended first and nothing was taken.
// A request whose time ran out waiting says so, rather than going on with
// a context that is already done.
bool takeTypingTurn(std::binary_semaphore& mu, const base::Context& ctx);

// slashMu as held by a command's follow-up: released once, when the
// follow-up ends or, if it never runs, when the last copy of it goes.
class slashHold {
 public:
  explicit slashHold(std::binary_semaphore& mu) : mu_(mu) {}
  ~slashHold() { release(); }
  slashHold(const slashHold&) = delete;
  slashHold& operator=(const slashHold&) = delete;
  void release() {
    if (held_.exchange(false)) mu_.release();
  }

 private:
  std::binary_semaphore& mu_;
  std::atomic<bool> held_{true};
};

// A slash command's answer as it is worked out: the status begun from the
// request, and its refusals, each logged with the command text, the short
// id of the session asked for and the time since the start.
class slashAnswer {
 public:
  slashAnswer(base::LogFunc logf, const protocol::SlashCommand& request, std::string text);
  // The answer with `sentence` as its error: not ok, no command, no follow-up.
  harness::SlashCommandResult refuse(const std::string& sentence);

  harness::SlashCommandResult result;
  const base::SteadyTime began = base::SteadyNow();

 private:
  base::LogFunc logf_;
  std::string text_;
  std::string asked_;
};

// The session's name in sentences: its identity's name, else its project,
// else "That session".
std::string slashDisplayName(const registry::Session& s);
// The first 8 characters of an id.
std::string slashShortID(const std::string& id);
// The time since `began`, to the millisecond, as log lines print it.
std::string slashElapsed(base::SteadyTime began);
// The text, or "-" when it is empty.
std::string slashOrDash(const std::string& s);

}  // namespace pellora::daemon
