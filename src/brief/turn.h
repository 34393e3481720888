// The turn briefing: the prompt made from a finished turn (brief::Turn, in
// roles.h), the length guide that scales the briefing to the size of the
// agent's answer, the clipping of long texts, and the call with its retry.
// Pure functions apart from the model call: thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "brief/claude.h"
#include "brief/roles.h"

namespace pellora::brief {

// Prompt budgets in bytes: a briefing, and a turn quoted in a follow-up.
inline constexpr int kBriefingBudget = 12000;
inline constexpr int kFollowUpBudget = 40000;

// How long the briefing of an answer may be: a sentence shape and a cap on
// its words, by the number of words of the whole answer.
struct Length {
  int Cap = 0;             // the most words
  std::string_view Shape;  // "one sentence", "two sentences", ...
};
Length LengthBudget(std::string_view answer);
// "Length: the session's answer is 12 words. Write at most one sentence and
// at most 18 words."
std::string LengthGuide(std::string_view answer);

// The text trimmed and, when longer than `max` bytes (and max > 0), cut at
// its last space or line feed at or before byte `max`, followed by a line
// break and "[...truncated...]".
std::string clip(std::string_view text, int max);

// The system prompt of the turn briefing.
extern const std::string_view kBriefingSystemPrompt;

// Summarize under withRetry, 20 s an attempt.
RetryOutcome SummarizeWithRetry(const base::Context& ctx, Summarizer& summarizer, const Turn& turn);

}  // namespace pellora::brief
