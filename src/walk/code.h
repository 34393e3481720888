// Line-level rules that stand in for a parser of source code: a path's
// language, comments, the name a line defines, where a block ends, a file's
// definitions, the identifiers code uses. Pure functions over the package's
// read-only tables: thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/fwd.h"

namespace pellora::walk {

// A definition found in code; lines count from 1.
struct Def {
  std::string Name;
  std::string Path;  // relative to the repository root
  int Line = 0;
  int End = 0;  // last line of its block; Line for a one-line definition
  friend bool operator==(const Def&, const Def&) = default;
};
void to_json(json::Value& j, const Def& v);
void from_json(json::Reader& r, Def& v);

// "go", "python", "ruby", "rust", "c", "kotlin", "javascript", "typescript",
// "nix", "lua", "sql", "shell", "java", "css", "swift", "html", or "" for a
// path that is not code of a known language.
std::string languageOf(std::string_view path);
// A blank line or a comment line.
bool isComment(std::string_view line);
// At least three bytes once trimmed and not a comment.
bool isCodeLine(std::string_view line);
// The name the line defines, or "" (also for a line over 400 bytes).
std::string definedName(std::string_view line);
// The index of the last line of the block that starts at `start` (counted
// from 0), looking at no more than `max` lines; `start` must index `lines`.
std::size_t blockEnd(const std::vector<std::string>& lines, std::size_t start, std::string_view language,
                     std::size_t max);
// Every definition of a file, in line order.
std::vector<Def> outline(std::string_view path, const std::vector<std::string>& lines);
// The identifiers the code uses, each once, in order of first use.
std::vector<std::string> identifiers(std::string_view code);
// The line with the contents of its string literals blanked, same length.
std::string stripStrings(std::string_view line);

}  // namespace pellora::walk
