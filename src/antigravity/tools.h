// agy's tool calls under the common tool names and argument keys (Read
// with file_path, Bash with command, ..., "mcp__" names); tools not in the
// table keep their own names. Pure functions: thread-safe.
#pragma once

#include <string>

#include "antigravity/steps.h"
#include "convo/entry.h"

namespace pellora::antigravity {

convo::ToolUse mapTool(std::string id, const toolCall& call);

// The question list of "ask_question"'s `questions`.
json::Value questions(const json::Value& value);
// The description of an "invoke_subagent" call: its subagents' names
// joined by "; ", else `fallback`.
std::string subagentDescription(const json::Value& args, const std::string& fallback);
std::string subagentName(const json::Value& element);

}  // namespace pellora::antigravity
