// agy's own prompts read off its pane: a permission ("Run this command?",
// an MCP tool, a file) or a multiple-choice question under a rule and over
// the "↑/↓ Navigate" hint, and the comparison that keeps an unchanged
// prompt from being announced again. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/antigravitydriver/antigravity.h"
#include "json/fwd.h"
#include "protocol/question.h"
#include "protocol/session.h"

namespace pellora::daemon {

// The prompt on a pane's plain text, else a subagent's approval request.
std::optional<agyScreenPrompt> parseAgyPromptScreen(std::string_view screen);
// The questions of one question-tool call's arguments; none when its
// `questions` does not decode or holds no question.
std::optional<protocol::QuestionPrompt> agyTranscriptQuestions(const json::Value& args);
// Whether two waits describe the same prompt read off a screen.
bool agyScreenSame(const protocol::Waiting& a, const protocol::Waiting& b);

}  // namespace pellora::daemon
