/*
 * Wraps POSIX file calls so that a failure comes back as an Error naming the operation and the
 * path, with the errno wrapped inside. The helpers in the unnamed namespace retry interrupted
 * calls, finish partial writes and do the recursive part of RemoveAll relative to open directory
 * descriptors. Errno lasts only until the next call that may set it, so it is saved or turned into
 * an Error before a descriptor is closed. WriteFileAtomic builds on CreateTemp, Chmod and Rename:
 * the data goes to a temporary file beside the target, which then takes the target's name.
 */
#include "base/files.h"
#include "base/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/path.h"

namespace pellora::base {
namespace {

// Calls `fn` again while it fails with EINTR.
template <class Fn>
auto RetryEintr(Fn fn) {
  while (true) {
    auto r = fn();
    // errno means something only after a -1, so it is tested second; a stale EINTR must not repeat
    // a call that succeeded.
    if (r != -1 || errno != EINTR) return r;
  }
}

// Go's *os.LinkError: "rename a b: file exists".
Error LinkError(const std::string& op, const std::string& from, const std::string& to, int err) {
  return Error::Wrapping(op + " " + from + " " + to + ": " + ErrnoText(err), ErrnoError(err));
}

// One write may take only part of the data. With 10 bytes and a first write of 4, the view moves
// on and the next write starts at byte 4. Empty data makes no call at all.
Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Fail(PathError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status WriteWithFlags(const std::string& path, std::string_view data, mode_t mode, int flags) {
  const int fd = RetryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(PathError("open", path, errno));
  Status written = WriteAll(fd, path, data);
  // The close comes first in the condition so that it runs even after a failed write; its own
  // error is reported only when there is no earlier one.
  if (::close(fd) != 0 && written) return Fail(PathError("close", path, errno));
  return written;
}

FileInfo InfoFromStat(const std::string& path, const struct stat& st) {
  FileInfo info;
  info.name = Base(path);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.inode = st.st_ino;
  info.device = st.st_dev;
  return info;
}

bool EndsWithDot(std::string_view path) {
  return path == "." || path.ends_with("/.");
}

// The names in the directory open as `fd`, which this takes over and closes.
Result<std::vector<std::string>> TakeDirNames(int fd, const std::string& path) {
  // On success the stream owns `fd` and closedir closes it; on failure the descriptor is still
  // ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("readdirent", path, err));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error. Only an errno cleared before the call
    // tells the two apart.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    const std::string_view name = ent->d_name;
    // RemoveAllFrom descends into each name returned, so the directory itself and its parent must
    // not be among them.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  return names;
}

// Removes `name` in the directory `parent_fd`, whose path is `parent`, and
// everything under it. Symbolic links are removed, never followed.
Status RemoveAllFrom(int parent_fd, const std::string& parent, const std::string& name) {
  // The joined path serves error texts only, here and in the calls for the children; the system
  // calls use the descriptor and the bare name.
  const std::string path = parent + "/" + name;
  if (RetryEintr([&] { return ::unlinkat(parent_fd, name.c_str(), 0); }) == 0 || errno == ENOENT) {
    return {};
  }
  const int unlink_err = errno;
  // EISDIR: a directory whose entries go first. EPERM or EACCES: perhaps a
  // directory too, in a parent we may not write to; find out.
  if (unlink_err != EISDIR && unlink_err != EPERM && unlink_err != EACCES) {
    return Fail(PathError("unlinkat", path, unlink_err));
  }
  // The type decides what the failed unlink meant. Anything but a directory gets the unlink's own
  // error back, as there is nothing below it to clear.
  struct stat st;
  if (RetryEintr([&] { return ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("fstatat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("unlinkat", path, unlink_err));

  // Starts as success and keeps the first failure, while the work goes on with the remaining
  // entries.
  Status first_error;
  const int fd = RetryEintr([&] {
    // O_NOFOLLOW makes the open fail if the name has become a symbolic link since fstatat looked
    // at it.
    return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) {
    if (errno == ENOENT) return {};
    first_error = Fail(PathError("openfdat", path, errno));
  } else {
    // Read every name before removing any: removing entries while reading
    // the directory may make readdir skip some.
    const int list_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // TakeDirNames closes the descriptor it is given, so it gets the duplicate; `fd` must stay
    // open for removing the children.
    Result<std::vector<std::string>> names =
        list_fd < 0 ? Result<std::vector<std::string>>(Fail(PathError("dup", path, errno)))
                    : TakeDirNames(list_fd, path);
    if (!names) {
      first_error = Fail(names.error());
    } else {
      for (const std::string& child : *names) {
        Status s = RemoveAllFrom(fd, path, child);
        if (!s && first_error) first_error = s;
      }
    }
    ::close(fd);
  }
  // Tried even after a failure above: an empty directory that could not be opened for reading can
  // still be removed, and success here drops first_error.
  if (RetryEintr([&] { return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR); }) == 0) {
    return {};
  }
  const int rmdir_err = errno;
  if (rmdir_err == ENOENT) return {};
  // The earlier failure says why the directory could not go, where rmdir would often say just that
  // it is not empty.
  if (!first_error) return first_error;
  return Fail(PathError("unlinkat", path, rmdir_err));
}

// Go's os.splitPath: the parent directory and the last element of `path`.
std::pair<std::string, std::string> ParentAndName(std::string_view path) {
  while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // By now "//a//" has become "/a", which gives "/" and "a". "/a/b/" gives "/a" and "b", and a
  // bare "a" gives "." and "a".
  const std::size_t i = path.rfind('/');
  if (i == std::string_view::npos) return {".", std::string(path)};
  return {std::string(i == 0 ? path.substr(0, 1) : path.substr(0, i)),
          std::string(path.substr(i + 1))};
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return (dir == nullptr || *dir == '\0') ? "/tmp" : dir;
}

// Gives 0 to 4294967295 without padding. Repeats are possible; CreateTemp's O_EXCL is what
// guarantees a new file.
std::string RandomDecimal() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value) {
    // No entropy source: a time-based value still varies between tries.
    value = static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() * 2654435761u);
  }
  return std::to_string(value);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  struct stat st;
  // The size is only a hint that saves reallocations. The loop reads until read returns 0, so a
  // file that grows, or that reports size 0, is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = RetryEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteWithFlags(path, data, mode, O_WRONLY | O_CREAT | O_TRUNC);
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteWithFlags(path, data, mode, O_WRONLY | O_CREAT | O_APPEND);
}

Status AppendLine(const std::string& path, std::string_view line, mode_t mode) {
  // Read access is needed too, for the pread of the last byte below.
  const int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(PathError("open", path, errno));
  // st_size has two uses: it locates the last byte, and it is the length to cut back to when the
  // write fails.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Status failed = Fail(PathError("stat", path, errno));
    ::close(fd);
    return failed;
  }
  std::string data;
  data.reserve(line.size() + 2);
  // Starting from a newline means that an empty file, or a last byte that cannot be read, gets no
  // extra line break.
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') data += '\n';
  data.append(line);
  data += '\n';
  Status written = WriteAll(fd, path, data);
  // Whatever part of the line went in is taken out again.
  if (!written) (void)RetryEintr([&] { return ::ftruncate(fd, st.st_size); });
  if (::close(fd) != 0 && written) return Fail(PathError("close", path, errno));
  return written;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a symbolic link to a directory counts as a directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Make the parent first: skip trailing slashes, then the last element.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  // For "/x/a/b/" i stops at 6, after "b", and j at 5, after the slash before it, so the parent
  // made first is "/x/a". For "/a" or "a" j is at most 1 and there is no parent to make.
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Status s = MkdirAll(path.substr(0, j - 1), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // "a/." and the like fail although the directory is there.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Status Remove(const std::string& path) {
  // Tries both calls instead of asking for the type first; unlink does not remove a directory and
  // rmdir removes nothing else.
  if (RetryEintr([&] { return ::unlink(path.c_str()); }) == 0) return {};
  const int unlink_err = errno;
  if (RetryEintr([&] { return ::rmdir(path.c_str()); }) == 0) return {};
  const int rmdir_err = errno;
  // rmdir of a file says ENOTDIR; then unlink's error is the real one.
  return Fail(PathError("remove", path, rmdir_err != ENOTDIR ? rmdir_err : unlink_err));
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  // rmdir refuses ".", so this does too.
  if (EndsWithDot(path)) return Fail(PathError("RemoveAll", path, EINVAL));
  // A file, a link, an empty directory or a missing path is settled here, without opening the
  // parent. Whatever else went wrong is left for the walk to retry and report.
  Status removed = Remove(path);
  if (removed || removed.error().Errno() == ENOENT) return {};
  const auto [parent, name] = ParentAndName(path);
  const int parent_fd =
      RetryEintr([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (parent_fd < 0) {
    if (errno == ENOENT) return {};  // no parent, so no `path` either
    return Fail(PathError("open", parent, errno));
  }
  Status s = RemoveAllFrom(parent_fd, parent, name);
  ::close(parent_fd);
  return s;
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(LinkError("rename", from, to, errno));
  return {};
}

Status Symlink(const std::string& oldname, const std::string& newname) {
  if (::symlink(oldname.c_str(), newname.c_str()) != 0) {
    return Fail(LinkError("symlink", oldname, newname, errno));
  }
  return {};
}

Result<std::string> Readlink(const std::string& path) {
  // readlink cuts a long target without saying so. A result that fills the buffer may therefore be
  // incomplete, and even a target of exactly 128 bytes takes a second round with 256.
  for (std::size_t size = 128;; size *= 2) {
    std::string buf(size, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    if (static_cast<std::size_t>(n) < size) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  }
}

Status Chmod(const std::string& path, mode_t mode) {
  if (RetryEintr([&] { return ::chmod(path.c_str(), mode); }) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  return {};
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (RetryEintr([&] { return ::stat(path.c_str(), &st); }) != 0) {
    return Fail(PathError("stat", path, errno));
  }
  return InfoFromStat(path, st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (RetryEintr([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return Fail(PathError("lstat", path, errno));
  }
  return InfoFromStat(path, st);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern) {
  // A separator would let the pattern place the file outside `dir`.
  if (pattern.find('/') != std::string_view::npos) {
    return Fail(Error("createtemp " + std::string(pattern) + ": pattern contains path separator",
                      ErrorKind::kInvalid));
  }
  std::string prefix(pattern);
  std::string suffix;
  if (const std::size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  const std::string base = dir.empty() ? TempDir() : dir;
  // "/tmp" and "/tmp/" both lead to names with a single slash.
  prefix = (base.ends_with('/') ? base : base + "/") + prefix;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = prefix + RandomDecimal() + suffix;
    const int fd = RetryEintr([&] {
      return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    });
    if (fd >= 0) return TempFile{fd, std::move(path)};
    // O_EXCL reports a name already taken as EEXIST, and only that is worth another random number.
    // A missing directory, for one, fails at once.
    if (errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  // Go's fs.ErrExist says "already", unlike the errno text.
  return Fail(Error::Wrapping("createtemp " + prefix + "*" + suffix + ": file already exists",
                              ErrnoError(EEXIST)));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm, std::string_view tempPattern) {
  // Through links to the real file, so a linked file keeps its link.
  std::string target = path;
  // realpath allocates the string, hence the free. It returns null when the file does not exist
  // yet, and `path` is then used as given.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  // The temporary file goes in the target's own directory because rename cannot move a file from
  // one file system to another.
  auto temp = CreateTemp(Dir(target), tempPattern);
  if (!temp) return Fail(temp.error());
  // The destructor runs on each return below, so a failed write, sync, chmod or rename leaves no
  // temporary file behind.
  struct removeAtEnd {
    std::string path;
    ~removeAtEnd() { ::unlink(path.c_str()); }  // nothing once renamed
  } cleanup{temp->path};
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(temp->fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(temp->fd);
      return Fail(PathError("write", temp->path, err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (::fsync(temp->fd) != 0) {
    const int err = errno;
    ::close(temp->fd);
    return Fail(PathError("sync", temp->path, err));
  }
  if (::close(temp->fd) != 0) return Fail(PathError("close", temp->path, errno));
  // CreateTemp made the file 0600. Setting `perm` before the rename means the target never shows
  // up with the wrong mode, and chmod, unlike open, ignores the umask.
  if (auto st = Chmod(temp->path, perm); !st) return st;
  return Rename(temp->path, target);
}

}  // namespace pellora::base
