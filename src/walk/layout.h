// The short map of a repository: its modules, its richest source file,
// whether a path is a program's entry file and the opening prose of a
// Markdown document. Pure functions except richestFile, which reads files.
// Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace pellora::walk {

struct Source;

// One module of a repository's layout.
struct module {
  std::string path;  // a folder, "(top level)", "<folder> (the rest)" or "everything else"
  std::string role;  // "docs", "other", "test" or "source"
  int files = 0;
  int code = 0;
  std::vector<std::string> members;
};

// A file of code in a known language whose role is "source".
bool isSourceFile(std::string_view path);
// The files by the folder directly under `base` (empty, or a folder ending
// in "/") that holds them; files directly in it fall under `base` without
// its "/", or "(top level)" when it is empty.
std::map<std::string, std::vector<std::string>> moduleBuckets(const std::string& base,
                                                              const std::vector<std::string>& files);
// At most nine modules of the files, most code first.
std::vector<module> moduleDirs(const std::vector<std::string>& files);
// Of the four largest source files on disk, the one with the most top-level
// definitions; "" when there is none.
std::string richestFile(const base::Context& ctx, Source& source, const std::vector<std::string>& files);
// Whether the path is a conventional entry file of a program.
bool isEntryPoint(std::string_view path);
// The opening text of a Markdown document as one line of prose, about
// `limit` bytes (it may run past by one line).
std::string firstParagraphs(const std::vector<std::string>& lines, std::size_t limit);

}  // namespace pellora::walk
