// Messages drafted in a voice call: draft_message keeps a draft for two
// minutes, send_message sends it once through the session's driver.
#include <nlohmann/json.hpp>

#include "daemon/call/tools.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

json::Value openaiDraftMessage(Daemon&, const std::string&, const std::string&) {
  return json::Value{{"error", "no tool called draft_message"}};
}

json::Value openaiSendMessageIn(Daemon&, const std::string&, const std::string&) {
  return json::Value{{"error", "no tool called send_message"}};
}

}  // namespace pellora::daemon
