// The call's stage: show_session puts a session's briefing scene on the
// screen of the one app that carries the call, its question card left off
// when the question is not a real choice.
#include <nlohmann/json.hpp>

#include "daemon/call/tools.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

json::Value showSession(Daemon&, const std::string&, const std::string&, const std::string&) {
  return json::Value{{"error", "no tool called show_session"}};
}

std::shared_ptr<hubClient> liveCallClient(Daemon&, const std::string&) { return nullptr; }

std::pair<std::optional<json::Value>, bool> liveStageScene(json::Value doc) { return {std::move(doc), false}; }

const json::Value* findDecision(const json::Value&) { return nullptr; }

void pruneDecision(json::Value&) {}

bool realChoice(const json::Value&) { return false; }

bool phrasedAsQuestion(std::string_view) { return false; }

}  // namespace pellora::daemon
