// The pictogram noun: the model is shown a project's folder name, the start
// of its README and the nouns other projects already use, and names one
// physical object to draw. Pure functions apart from the model call:
// thread-safe.
#pragma once

#include <string_view>

#include "base/context.h"
#include "brief/claude.h"
#include "brief/roles.h"

namespace pellora::brief {

extern const std::string_view kNounSystemPrompt;

// Noun under withRetry, 20 s an attempt.
RetryOutcome NounWithRetry(const base::Context& ctx, NounPicker& picker, const NounInput& input);

}  // namespace pellora::brief
