/*
 * Reads one string argument of a tool call, treating an absent or wrongly typed value as empty.
 */
#include "convo/entry.h"

#include <nlohmann/json.hpp>

namespace pellora::convo {

std::string ToolUse::StringInput(std::string_view key) const {
  if (!Input || !Input->is_object()) return "";
  const auto it = Input->find(key);
  if (it == Input->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace pellora::convo
