// agy's own prompts read off its pane: a permission ("Run this command?",
// an MCP tool, a file) or a multiple-choice question under a rule and over
// the "↑/↓ Navigate" hint, and the comparison that keeps an unchanged
// prompt from being announced again. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/time.h"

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
// The read-only wait of a prompt read off the screen at `now`, filled in
// from the transcript's pending call of the prompt's tool when exactly one
// is pending.
protocol::Waiting agyScreenWaiting(const std::vector<agyToolCall>& calls, base::Time now,
                                   const agyScreenPrompt& prompt);
// Whether two waits describe the same prompt read off a screen.
bool agyScreenSame(const protocol::Waiting& a, const protocol::Waiting& b);

}  // namespace pellora::daemon
