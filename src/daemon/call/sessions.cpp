// The session tools of the voice call (list_sessions, whats_waiting,
// session_detail) and the lookup of a session by the name the model heard.
#include <nlohmann/json.hpp>

#include "daemon/call/tools.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

void to_json(json::Value& j, const openaiSessionLine&) { j = json::Value::object(); }

openaiSessionLine openaiLineOf(const protocol::SessionView&, base::Time) { return {}; }

std::string openaiWaitWords(const protocol::Waiting& waiting, base::Time) { return waiting.kind; }

std::string openaiAgo(base::Time, base::Time) { return ""; }

std::string openaiNorm(std::string_view text) { return std::string(text); }

std::string openaiLabel(const brief::RouteCandidate& c) {
  if (!c.Name.empty()) return c.Name;
  if (!c.Project.empty()) return c.Project;
  return "that session";
}

openaiFound openaiFind(Daemon&, const std::string&, bool) { return {}; }

json::Value openaiNotFound(const std::string& said, const std::vector<std::string>&) {
  return json::Value{{"error", "No session matches " + said}};
}

json::Value openaiListSessions(Daemon&) { return json::Value{{"error", "no tool called list_sessions"}}; }

json::Value openaiWhatsWaiting(Daemon&) { return json::Value{{"error", "no tool called whats_waiting"}}; }

json::Value openaiSessionDetailIn(Daemon&, const std::string&, const std::string&, const std::string&) {
  return json::Value{{"error", "no tool called session_detail"}};
}

}  // namespace pellora::daemon
