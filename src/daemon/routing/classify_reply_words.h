// The fixed phrase lists of the read-back reply reader (classifyReply): its
// yes phrases and no phrases, in the order it tries them, and the filler
// words that may come with them. Compile-time constants: thread-safe.
#pragma once

#include <array>
#include <string_view>

namespace pellora::daemon {

inline constexpr std::array<std::string_view, 17> replyYesPhrases = {
    "yes",     "yeah",      "yep",       "yup",     "sure",        "ok",
    "okay",    "send it",   "do it",     "go ahead", "confirm",    "confirmed",
    "please do", "correct", "absolutely", "sounds good", "that's right",
};

// Order matters: a longer no phrase is tried (and removed) before the
// shorter ones it contains.
inline constexpr std::array<std::string_view, 15> replyNoPhrases = {
    "do not send it", "don't send it", "dont send it", "never mind", "forget it",
    "no thanks",      "no thank you",  "drop it",      "cancel",     "stop",
    "don't",          "dont",          "nope",         "abort",      "nevermind",
};

inline constexpr std::array<std::string_view, 19> replyFillerWords = {
    "please", "it",   "that", "this",  "now", "thanks", "thank", "you",  "just", "then",
    "go",     "no",   "ahead", "and",  "all", "good",   "right", "fine", "not",
};

}  // namespace pellora::daemon
