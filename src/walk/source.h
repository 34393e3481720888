// walk::Source reads one repository as it stands on disk or at a revision,
// through `git` (and `rg` outside a repository): a file's lines, a search of
// the code, the definitions of names. A Source belongs to one task at a
// time: its file cache has no lock.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "catchup/runner.h"
#include "walk/code.h"

namespace pellora::walk {

// One search hit.
struct hit {
  std::string Path;  // relative to Dir
  int Line = 0;      // from 1
  std::string Text;
  friend bool operator==(const hit&, const hit&) = default;
};

// Files of this size or more are never split into lines.
inline constexpr std::size_t kMaxSourceFile = std::size_t{2} << 20;

struct Source {
  catchup::Runner Run;
  std::string Dir;
  std::string Rev;  // empty: the working tree on disk

  // The lines of one file, or none when it cannot be read or is too large;
  // read at most once, failures included.
  const std::vector<std::string>& Lines(const base::Context& ctx, const std::string& path);
  // The first lines, up to `max`, that match an extended regular expression.
  std::vector<hit> grep(const base::Context& ctx, const std::string& pattern, bool ignoreCase, std::size_t max);
  // Where the names are defined, at most two places each, hits in
  // `preferred` paths first.
  std::map<std::string, std::vector<Def>> Definitions(const base::Context& ctx, const std::vector<std::string>& names,
                                                      const std::set<std::string>& preferred);

  std::map<std::string, std::vector<std::string>> files;
};

// Whether the directory holds a ".git" entry of any kind directly.
bool isRepo(const std::string& dir);
// Whether a path lies in copied-in dependencies, build output or generated code.
bool isVendored(std::string_view path);
// Whether a revision or branch may be handed to git as a positional
// argument: a word beginning with "-" would be read as an option.
bool safeRevision(std::string_view rev);
// The name with every ERE metacharacter preceded by a backslash.
std::string quoteERE(std::string_view name);

}  // namespace pellora::walk
