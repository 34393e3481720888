// The spoken commands and plan intents of features this daemon does not
// have yet, in their least form: no catch-up is prefetched, and a catch-up
// asked for is answered with the sentence that it is not available. Each
// feature replaces its own here when it is built.
#include "base/strings.h"
#include "daemon/core/unavailable.h"
#include "daemon/daemon.h"
#include "daemon/routing/routing.h"

namespace pellora::daemon {

void Daemon::prefetchCatchUp(const std::string&) {}

std::string Daemon::catchUpContext() { return ""; }

std::optional<std::pair<std::string, std::string>> Daemon::namedProject(const std::string&) { return std::nullopt; }

std::string Daemon::runCatchUp(const base::Context&, const brief::Intent&, base::Time) {
  std::string said = capitalise(notAvailable("catching up on a project")) + ".";
  sayAsPellora(said);
  return said;
}

}  // namespace pellora::daemon
