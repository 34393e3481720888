// Where code lives for a call: the walkthrough's code, a named project or
// repository, a session's project.
#include <nlohmann/json.hpp>

#include "daemon/call/code.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

bool liveWalkIsAbout(Daemon&, liveWalk&, const std::string&) { return false; }

std::optional<walk::CodePlace> liveWalkCodePlace(Daemon&, const base::Context&, liveWalk&, const std::string&, int) {
  return std::nullopt;
}

liveProjectPlace liveCodeProjectPlace(Daemon&, const base::Context&, const std::string& project, int) {
  return {std::nullopt, json::Value{{"error", "I don't know a project called " + project + "."}}};
}

std::optional<walk::CodePlace> liveSessionCodePlace(Daemon&, const base::Context&, const std::string&,
                                                    const std::string&) {
  return std::nullopt;
}

std::string filepathBase(std::string_view path) { return std::string(path); }

std::optional<catchup::ProjectRef> projectNamedIn(Daemon&, const std::string&) { return std::nullopt; }

}  // namespace pellora::daemon
