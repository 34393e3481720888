#include "daemon/walk/walk_tools.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "daemon/call/code.h"

namespace pellora::daemon {

namespace {

// The arguments as an object; an empty one when they are not one. Members
// are read one by one, so one of the wrong type leaves only itself empty.
json::Value argumentObject(const std::string& arguments) {
  json::Value v = json::Value::parse(arguments, nullptr, false);
  return v.is_object() ? v : json::Value::object();
}

std::string stringMember(const json::Value& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member as its raw JSON text; empty when it is missing.
std::string rawMember(const json::Value& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() ? it->dump() : std::string();
}

}  // namespace

std::vector<json::Value> openaiWalkTools() {
  // The live walkthrough's tools are names only until it adds each one's
  // type, description and parameter schema.
  static constexpr std::string_view kNames[] = {
      "walk_start",  "walk_status", "walk_show", "walk_next",  "walk_back", "walk_jump", "walk_resume",
      "walk_deeper", "walk_pace",   "walk_stop", "walk_draft", "walk_edit", "walk_post", "walk_drop",
  };
  std::vector<json::Value> tools{findPRsTool(), showCodeTool()};
  tools.reserve(2 + std::size(kNames));
  for (auto name : kNames) {
    json::Value tool = json::Value::object();
    tool["name"] = std::string(name);
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::optional<json::Value> runOpenAIWalkTool(Daemon& d, const std::string& conversationID, const std::string&,
                                             const std::string& name, const std::string& arguments) {
  if (name == "show_code") {
    json::Value args = argumentObject(arguments);
    liveShowCodeArgs decoded{stringMember(args, "code"), stringMember(args, "project"), stringMember(args, "session"),
                             stringMember(args, "file"), rawMember(args, "line"),       rawMember(args, "pr")};
    return liveShowCode(d, conversationID, decoded);
  }
  if (name == "find_prs") {
    json::Value args = argumentObject(arguments);
    return liveFindPRs(d, conversationID, stringMember(args, "repo"), stringMember(args, "words"),
                       stringMember(args, "author"), stringMember(args, "state"));
  }
  return std::nullopt;
}

}  // namespace pellora::daemon
