// The answer style: the text that tells each agent session how to end its
// turns so that the final message makes a good spoken briefing, whether it
// applies to a directory, and where it comes from. Thread-safe: the
// functions keep no state and read the user's style file afresh.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"

namespace pellora::style {

// The built-in answer style (4197 bytes, 75 lines, each ended by "\n").
extern const std::string_view kDefault;

// The style text and whether the style applies in `cwd`, from the answer
// style loaded in `settings`; an empty text and false when it does not.
std::pair<std::string, bool> Resolve(const config::Resolved& settings, std::string_view cwd);
// Whether the style applies in `cwd`: the entry of its project decides,
// else `enabled`, else it applies. An empty `cwd` leaves it to `enabled`.
bool EnabledFor(const config::AnswerStyle& style, std::string_view cwd);
// The user's style file as it is, or the built-in text when there is no
// path, or the file cannot be read or holds only blanks.
std::string Text(const config::AnswerStyle& style);
// Where Text comes from, in one line for display.
std::string Source(const config::AnswerStyle& style);

}  // namespace pellora::style
