// Siri-length text: a briefing that goes to the phone as a push is at most
// 240 characters, so that Siri reads it whole. A short briefing goes as it
// is; a longer one is rewritten by the model and fitted; without the model,
// or when it fails, the briefing is cut locally at a sentence or a word.
// Pure functions apart from the model call: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "brief/roles.h"

namespace pellora::brief {

// The most characters (code points) of a push text.
inline constexpr std::size_t kSiriMax = 240;

extern const std::string_view kSiriSystemPrompt;

// The text with white space collapsed, cut to at most `max` characters: at
// the last sentence end after its first third, else at a word with "…".
std::string FitForSiri(std::string_view text, std::size_t max);

// The push text of a briefing. `err` is the shortener's failure, for logging
// only: `text` is always usable.
struct SiriText {
  std::string text;
  bool fromModel = false;  // the model's version was used
  std::optional<base::Error> err;
};
SiriText ForSiri(const base::Context& ctx, Shortener* shortener, std::string_view briefing);

}  // namespace pellora::brief
