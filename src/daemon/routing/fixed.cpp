// The spoken commands and plan intents of features this daemon does not
// have yet, in their least form: no walkthrough draft ever takes an
// utterance, no walkthrough is prefetched, a walkthrough action finds no
// walkthrough open, and a walkthrough asked for is answered with the
// sentence that it is not available. Each feature replaces its own here when it is built.
#include "base/strings.h"
#include "daemon/core/unavailable.h"
#include "daemon/daemon.h"
#include "daemon/routing/routing.h"

namespace pellora::daemon {

namespace {

std::pair<utteranceResult, bool> notHandled() { return {utteranceResult{}, false}; }

}  // namespace

std::pair<utteranceResult, bool> Daemon::walkActionUtterance(const base::Context&, const std::string&) {
  return notHandled();
}

void Daemon::prefetchWalk(const std::string&) {}

std::string Daemon::runWalk(const base::Context&, const std::string&, const brief::Intent&, base::Time) {
  std::string said = capitalise(notAvailable("a walkthrough of code")) + ".";
  sayAsPellora(said);
  return said;
}

std::string Daemon::walkAction(const protocol::FlowControl&, const std::string&) {
  std::string said = "There's no walkthrough open to do that in.";
  sayAsPellora(said);
  return said;
}

}  // namespace pellora::daemon
