// Small text helpers of spoken draft read-backs, shared by the walkthrough's
// drafts and the rollup's answers: a reply readied for matching, a capital
// letter only where the text is prose, and a sentence end. Pure: thread-safe.
// Holding a flow for a read-back and saying it there are Daemon methods
// (walk/readback.cpp, declared in daemon.h).
#pragma once

#include <string>
#include <string_view>

namespace pellora::daemon {

// A spoken reply readied for matching: curly single quotes made straight,
// trimmed, up to three leading fillers ("okay", "so", "um", ...) cut, then
// closing spaces and . ! ? cut, a closing " please" cut, and closing
// spaces and . ! ? , cut.
std::string actionText(std::string_view text);

// The text with its first letter capitalised when its first word reads as
// prose: a first word with a capital already, or with "_", ".", "(" or ")"
// in it (a name from code), keeps the text as written.
std::string capitaliseProse(std::string_view text);

// The text trimmed and, unless empty or already ending in ".", "?" or "!",
// closed with a full stop.
std::string endSentence(std::string_view text);

}  // namespace pellora::daemon
