#include "daemon/walk/walk_tools.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace pellora::daemon {

std::vector<json::Value> openaiWalkTools() {
  // The names only, in the order the call lists them; the live walkthrough
  // adds each tool's type, description and parameter schema.
  static constexpr std::string_view kNames[] = {
      "find_prs",    "show_code", "walk_start", "walk_status", "walk_show", "walk_next",
      "walk_back",   "walk_jump", "walk_resume", "walk_deeper", "walk_pace", "walk_stop",
      "walk_draft",  "walk_edit", "walk_post",  "walk_drop",
  };
  std::vector<json::Value> tools;
  tools.reserve(std::size(kNames));
  for (auto name : kNames) {
    json::Value tool = json::Value::object();
    tool["name"] = std::string(name);
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace pellora::daemon
