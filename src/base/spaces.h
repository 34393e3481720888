// White-space collapse, kept apart from strings.h so that few files pull it in.
#pragma once

#include <string>
#include <string_view>

namespace pellora::base {

// The fields of `s` (see Fields) joined by single spaces: every run of white
// space becomes one space, and none is left at either end.
std::string CollapseSpace(std::string_view s);

}  // namespace pellora::base
