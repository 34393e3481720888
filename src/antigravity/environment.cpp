/*
 * Copies an environment list without one variable's entries and appends its fixed value, so
 * exactly one entry for it remains.
 */
#include "antigravity/environment.h"

namespace pellora::antigravity {

std::vector<std::string> WithoutAutoUpdate(const std::vector<std::string>& env) {
  // With the "=" in the prefix, variables whose names merely begin alike are kept.
  constexpr std::string_view kName = "AGY_CLI_DISABLE_AUTO_UPDATE=";
  std::vector<std::string> out;
  for (const auto& e : env)
    if (!e.starts_with(kName)) out.push_back(e);
  out.push_back(std::string(kName) + "true");
  return out;
}

}  // namespace pellora::antigravity
