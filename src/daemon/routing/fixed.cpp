// The spoken commands and plan intents of features this daemon does not
// have yet, in their least form: no walkthrough draft ever takes an
// utterance, no catch-up is prefetched, a walkthrough offers no review at
// its end and its action finds no walkthrough open, and a catch-up asked for is
// answered with the sentence that it is not available. Each feature replaces its own here when it is built.
#include "base/strings.h"
#include "daemon/core/unavailable.h"
#include "daemon/daemon.h"
#include "daemon/routing/routing.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

namespace {

std::pair<utteranceResult, bool> notHandled() { return {utteranceResult{}, false}; }

}  // namespace

std::pair<utteranceResult, bool> Daemon::walkActionUtterance(const base::Context&, const std::string&) {
  return notHandled();
}

void Daemon::prefetchCatchUp(const std::string&) {}

std::string Daemon::catchUpContext() { return ""; }

std::optional<std::pair<std::string, std::string>> Daemon::namedProject(const std::string&) { return std::nullopt; }

std::string Daemon::runCatchUp(const base::Context&, const brief::Intent&, base::Time) {
  std::string said = capitalise(notAvailable("catching up on a project")) + ".";
  sayAsPellora(said);
  return said;
}

// A walkthrough offers no review when it ends.
void walkTourEnded(walkHost&, const std::string&) {}

std::string Daemon::walkAction(const protocol::FlowControl&, const std::string&) {
  std::string said = "There's no walkthrough open to do that in.";
  sayAsPellora(said);
  return said;
}

}  // namespace pellora::daemon
