// The answers for code found in a call: the scene on the call's app, the
// code memory, the numbered lines for the model.
#include <nlohmann/json.hpp>

#include "daemon/call/code.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

std::optional<json::Value> liveCodeAnswer(Daemon&, const std::string&, const walk::CodePlace&, const walk::CodeFound&,
                                          std::chrono::steady_clock::time_point, liveWalk*, const walk::Material*,
                                          std::string_view) {
  return std::nullopt;
}

std::vector<std::string> liveWalkCode(const walk::Stop&) { return {}; }

std::optional<std::int64_t> jsonInt(std::string_view) { return std::nullopt; }

}  // namespace pellora::daemon
