// The environment of every agy run that this program starts.
#pragma once

#include <string>
#include <vector>

namespace pellora::antigravity {

// `env` in its order without any "AGY_CLI_DISABLE_AUTO_UPDATE=" entry, then
// "AGY_CLI_DISABLE_AUTO_UPDATE=true": agy must not update itself while this
// program runs it, whatever the user set.
std::vector<std::string> WithoutAutoUpdate(const std::vector<std::string>& env);

}  // namespace pellora::antigravity
