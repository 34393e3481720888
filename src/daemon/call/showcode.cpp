// The `show_code` tool of a call: its definition and its run.
#include <nlohmann/json.hpp>

#include "daemon/call/code.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

json::Value showCodeTool() { return json::Value{{"name", "show_code"}}; }

json::Value liveShowCode(Daemon&, const std::string&, const liveShowCodeArgs&) {
  return json::Value{{"error", "I don't know which project that code is in."}};
}

std::shared_ptr<liveWalk> liveWalkFor(Daemon&, const std::string&) { return nullptr; }

}  // namespace pellora::daemon
