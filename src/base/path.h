// Go's path/filepath on Unix, os.ReadDir, os.UserHomeDir, os.Getwd and
// exec.LookPath. The lexical functions are pure; the others read the file
// system, the working directory or the environment. All are thread-safe as
// long as no thread changes the working directory or the environment.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellora::base {

// The shortest path lexically equal to `path`: repeated and trailing slashes
// go, "." elements go, ".." elements eat the element before them (and at the
// root are dropped). Clean("") is ".".
std::string Clean(std::string_view path);
// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string Join(std::span<const std::string> elems);
std::string Join(std::initializer_list<std::string_view> elems);
template <class... Parts>
  requires(std::convertible_to<const Parts&, std::string_view> && ...)
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}
// The last element, after trailing slashes are dropped: Base("/a/b/") is "b",
// Base("") is ".", Base("///") is "/".
std::string Base(std::string_view path);
// All but the last element, cleaned: Dir("a/b") is "a", Dir("a") is ".".
std::string Dir(std::string_view path);
// The suffix from the final "." of the last element, or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// `path` made absolute against the working directory, and cleaned.
Result<std::string> Abs(std::string_view path);
// A path that, joined to `basepath`, is lexically `targpath`; an error when
// one is absolute and the other not, or when `targpath` would need to know
// the name of the working directory.
Result<std::string> Rel(std::string_view basepath, std::string_view targpath);

struct SplitPath {
  std::string dir;   // up to and including the last "/"
  std::string file;  // after it
};
// `path` split after its last "/"; dir + file == path.
SplitPath Split(std::string_view path);

// Whether `name` matches the shell pattern: "*" is any run of non-"/"
// bytes, "?" one non-"/" rune, "[a-z]" and "[^a-z]" a class of runes, "\\x"
// the byte x. A malformed pattern is an error "syntax error in pattern"
// (kind kInvalid); the whole pattern is checked even when the match fails.
Result<bool> Match(std::string_view pattern, std::string_view name);
// The paths that match `pattern`, in Go's order (each directory's names
// sorted by bytes). No match is an empty list, not an error; unreadable
// directories are skipped; only a malformed pattern is an error.
Result<std::vector<std::string>> Glob(std::string_view pattern);

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;  // the entry itself is a link; it is not followed
  std::uint32_t mode = 0;   // st_mode of the entry (lstat): file type and permission bits
};
// The entries of `dir` sorted by name as bytes, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// $HOME; an error "$HOME is not defined" when it is unset or empty.
Result<std::string> HomeDir();
// The working directory; $PWD when it names the same directory, as Go does,
// so that a path through a symbolic link is kept.
Result<std::string> Getwd();
// Where the executable `file` is: a name with "/" is checked as given; other
// names are looked up in each $PATH element in order (an empty element is
// "."). Only regular files with an execute bit count. Not finding one is the
// error `exec: "NAME": executable file not found in $PATH` (kind kNotFound).
Result<std::string> LookPath(std::string_view file);
// LookPath over the given search path (a $PATH value) instead of our own,
// for a child whose environment sets its own PATH.
Result<std::string> LookPathIn(std::string_view file, std::string_view path_list);

}  // namespace pellora::base
