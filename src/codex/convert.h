// The shapes in which Codex records commands, scripts and tool results,
// brought to the transcript record's few: one command line, one result text
// with a failure flag, one map of tool inputs. Pure functions over their
// arguments; the tables and the pattern are built once, on first use, and
// only read afterwards: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/fwd.h"

namespace pellora::codex {

// One command line from an argument vector: a shell's script (sh, bash,
// zsh, fish, dash or ksh with a last-but-one flag holding "c") as it
// stands, else the arguments joined by blanks, each that is empty or holds
// a shell character written in double quotes with Go's escapes.
std::string commandLine(const std::vector<std::string>& argv);

// The commands a script for Codex's "exec" tool runs through
// tools.exec_command({cmd: ...}), in order, blank ones left out.
std::vector<std::string> execCommands(std::string_view script);

// The text of one JavaScript string literal with its quotes.
std::string jsString(std::string_view literal);

struct ScriptText {
  std::string text;
  bool failed = false;
};
// A tool's output as text: a list of parts (a "Script completed" or
// "Script failed" header, {"exit_code","output"} objects, plain texts), a
// string, or any other value as its JSON text.
ScriptText scriptOutput(const json::Value& output);

// The texts of an MCP result's content blocks joined by newlines; a block
// counts when its type is "text" or its text is not empty.
std::string mcpResultText(const json::Value& result);
// Whether `result` has the MCP result's shape ({"content":[{"type","text"}],
// "is_error"}); `is_error` receives its flag.
bool mcpResultShape(const json::Value& result, bool& is_error);

// Tool arguments as an object: a missing value or null gives {}, an object
// itself, any other value {"arguments": value}.
json::Value argsMap(const json::Value* raw);

// `first` and `second` trimmed, joined by `separator` when both are left.
std::string joinNonEmpty(std::string_view first, std::string_view second, std::string_view separator);

// `text` on one line with single blanks; past `limit` code points (at least
// 1), its first limit-1 and "…".
std::string clip(std::string_view text, std::size_t limit);

// Codex tools that act on a running command ("wait", "write_stdin").
bool isExecSessionTool(std::string_view name);

}  // namespace pellora::codex
