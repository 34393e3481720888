// Code excerpts: a window of at most 34 lines of the most telling hunk of a
// recent commit, with its added lines. The functions other than
// Gatherer::Excerpts are pure: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "catchup/snapshot.h"

namespace pellora::catchup {

// A short piece of one file as a commit left it; line numbers are those of
// the new version.
struct Excerpt {
  std::string ID;  // "x1", "x2", ...
  std::string Commit;
  std::string Subject;
  std::string Path;
  std::string Language;
  int First = 0;       // line number of the first line of Source
  std::string Source;  // the lines joined by "\n", removed lines left out
  std::vector<std::pair<int, int>> Added;  // runs of added lines, inclusive
  std::vector<bool> added;                 // per line of Source: the commit added it
};

// The best hunk of a unified diff, when one scores 3 code lines or more.
std::pair<Excerpt, bool> bestHunk(std::string_view diff);
// The excerpt of one hunk given as parallel lists.
Excerpt window(const std::string& path, const std::vector<std::string>& lines, const std::vector<int>& numbers,
               const std::vector<bool>& added);
// How many added lines of the excerpt are code lines.
int codeLines(const Excerpt& e);
// Whether a line is code: not blank, not trivial, not a comment.
bool isCode(std::string_view line);
// Whether a file counts as hand-written source.
bool isSource(std::string_view path);
// The language of a file from its extension; empty when unknown.
std::string languageOf(std::string_view path);

}  // namespace pellora::catchup
