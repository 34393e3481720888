// The digest of the briefings that waited while the user was away, and the
// follow-up answer to a spoken question about a briefed turn: their prompts
// (DigestInput::Compose, ExplainInput::Compose in roles.h), system prompts and
// calls with retry. Pure functions apart from the model call: thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "brief/claude.h"
#include "brief/roles.h"

namespace pellora::brief {

// Prompt budget of a digest in bytes; a follow-up uses kFollowUpBudget.
inline constexpr int kDigestBudget = 12000;

extern const std::string_view kDigestSystemPrompt;
extern const std::string_view kExplainSystemPrompt;

// How long ago, spoken, in whole units cut down: "just now", "1 minute",
// "5 minutes", "1 hour", "3 hours".
std::string formatAge(base::Duration age);

// Digest under withRetry, 20 s an attempt.
RetryOutcome DigestWithRetry(const base::Context& ctx, Digester& digester, const DigestInput& input);
// Explain under withRetry, 60 s an attempt.
RetryOutcome ExplainWithRetry(const base::Context& ctx, Explainer& explainer, const ExplainInput& input);

}  // namespace pellora::brief
