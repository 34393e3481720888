// Thin file-system calls that fail with Go's error texts: "open /x: no such
// file or directory" (base::PathError, with the errno and its kind), and
// "rename a b: ..." for the calls that name two paths. Every descriptor is
// opened close-on-exec. Thread-safe: each call is independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellora::base {

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);
// Writes `data` to `path`, creating it with `mode` (less the umask) or
// truncating it first.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Appends `data` to `path`, creating it with `mode` (less the umask).
Status AppendFile(const std::string& path, std::string_view data, mode_t mode);
// Appends `line` and "\n" to `path` as one whole line of a line log,
// creating it with `mode` (less the umask). A file whose last line was cut
// short by an earlier failure gets its "\n" first, and a write that fails
// part way (a full disk, a size limit) is cut back off, so the next line
// never joins a torn one. Callers serialise their appends to one file.
Status AppendLine(const std::string& path, std::string_view line, mode_t mode);

// Creates `path` and any missing parents with `mode`; nothing to do when it
// is a directory already, an error "mkdir P: not a directory" when it is
// something else.
Status MkdirAll(const std::string& path, mode_t mode);
// Removes a file or an empty directory.
Status Remove(const std::string& path);
// Removes `path` and everything under it, without following symbolic links;
// a path that is not there is no error.
Status RemoveAll(const std::string& path);
// Renames `from` to `to`, replacing `to` when it is a file.
Status Rename(const std::string& from, const std::string& to);
// Creates the symbolic link `newname` that points to `oldname`.
Status Symlink(const std::string& oldname, const std::string& newname);
// The target of the symbolic link `path`.
Result<std::string> Readlink(const std::string& path);
Status Chmod(const std::string& path, mode_t mode);

struct FileInfo {
  std::string name;  // last element of the path given
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // st_mode: file type and permission bits
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  std::chrono::system_clock::time_point mod_time;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;

  // The permission bits of mode (rwx for user, group and others).
  std::uint32_t Perm() const { return mode & 0777; }
};

// What `path` names, following symbolic links.
Result<FileInfo> Stat(const std::string& path);
// What `path` names; a symbolic link is described itself.
Result<FileInfo> Lstat(const std::string& path);
// Whether Stat succeeds: the path exists, through any links.
bool Exists(const std::string& path);

struct TempFile {
  int fd = -1;  // open for reading and writing; the caller closes it
  std::string path;
};
// Creates a new file in `dir` (the temporary directory, $TMPDIR or /tmp,
// when empty) named by `pattern` with its last "*" replaced by a random
// string (appended when there is none), mode 0600, opened exclusively and
// close-on-exec. A pattern with "/" is an error.
Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern);

}  // namespace pellora::base
