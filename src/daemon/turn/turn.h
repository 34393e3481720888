// Pure rules of the turn road: whether two answer texts are one answer,
// and how a briefing names its session. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace pellora::daemon {

// Whether two answer texts are the same answer (runs of white space aside,
// or one holding the other).
bool sameAnswer(std::string_view a, std::string_view b);

// The capitalised name, " here. " and the text, unless the text already
// opens with the name; the trimmed text alone otherwise.
std::string announced(std::string_view name, std::string_view text);

}  // namespace pellora::daemon
