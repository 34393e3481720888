/*
 * Handles slash-separated paths with Go's results, partly on the text alone and partly by asking
 * the file system. Clean gives the normal form the rest leans on: joining, taking a parent and
 * making paths absolute or relative all pass through it. Match cuts a pattern at its stars and
 * fits the pieces to a name from left to right; Glob resolves the directory part of a pattern
 * first, then matches the names inside each directory found. No state is kept between calls, but
 * some results depend on the working directory and the environment.
 */
#include "base/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/core.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pellora::base {
namespace {

constexpr char kSeparator = '/';
// Glob recurses once per directory level with a pattern; this bounds a
// pattern made of nothing but separators and metacharacters.
constexpr int kGlobDepthLimit = 10000;

Error BadPattern() { return Error("syntax error in pattern", ErrorKind::kInvalid); }

// Go's exec.Error: `exec: "NAME": <cause>`.
Error ExecError(std::string_view file, Error cause) {
  std::string message = fmt::format("exec: {}: {}", Quote(file), cause.Message());
  return Error::Wrapping(std::move(message), std::move(cause));
}

// Go's scanChunk: an optional run of stars, then the pattern up to the next
// star outside a class.
struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// "a*[*]b" gives the chunk "a" with the rest "*[*]b", and the next scan gives a star with the
// chunk "[*]b": a star inside brackets is an ordinary character. The views point into `pattern`,
// which must outlive them.
Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a lone trailing "\" is caught by MatchChunk
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One rune of a class, unescaped, consuming it from `chunk`.
Result<char32_t> GetEscaped(std::string_view& chunk) {
  // A bare "-" or "]" is no range bound: "[]a]" is malformed, and "[\]a]" is the way to put a "]"
  // in a class.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(BadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(BadPattern());
  }
  const DecodedRune d = DecodeRune(chunk);
  chunk.remove_prefix(d.size);
  // A class must be closed, so something always follows a range bound.
  if ((d.rune == kRuneError && d.size == 1) || chunk.empty()) return Fail(BadPattern());
  return d.rune;
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;  // what is left of the name after the chunk
};

// Go's matchChunk: matches `chunk` (no stars) against the start of `s`. Once
// the match fails it keeps parsing the chunk so that a malformed pattern is
// still reported.
Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // While `failed` is false `s` is not empty, which is what lets the cases below read s[0].
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          Result<char32_t> lo = GetEscaped(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          // GetEscaped fails when nothing follows the bound, so chunk[0] exists here.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            Result<char32_t> h = GetEscaped(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          // After a failed match `r` is 0 and this result counts for nothing; the loop runs on
          // only to check the syntax.
          if (*lo <= r && r <= hi) match = true;
        }
        // Fails for a listed character under "^" and for an unlisted one without it: "[^a-c]"
        // against "b" has match and negated both true.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSeparator) failed = true;
          s.remove_prefix(DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

// A backslash counts too, since a pattern with an escape has to go through Match to lose it.
bool HasMeta(std::string_view path) {
  return path.find_first_of("*?[\\") != std::string_view::npos;
}

// A glob's directory part without its trailing separator.
std::string CleanGlobPath(std::string_view dir) {
  // With "." for the directory, "*.c" later joins to "x.c", because Clean drops the leading "./".
  if (dir.empty()) return ".";
  if (dir == "/") return std::string(dir);
  return std::string(dir.substr(0, dir.size() - 1));
}

// The sorted names in `dir`, as many as could be read; none when it cannot be
// opened. Glob ignores such errors, as Go's does.
std::vector<std::string> ReadDirNames(const std::string& dir) {
  std::vector<std::string> names;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::ranges::sort(names);
  return names;
}

// Appends the entries of `dir` that match `pattern`.
Status GlobIn(const std::string& dir, std::string_view pattern,
              std::vector<std::string>& matches) {
  for (const std::string& name : ReadDirNames(dir)) {
    Result<bool> matched = Match(pattern, name);
    if (!matched) return Fail(matched.error());
    if (*matched) matches.push_back(Join(dir, name));
  }
  return {};
}

Result<std::vector<std::string>> GlobWithLimit(std::string_view pattern, int depth) {
  // Checks the whole pattern up front, so a malformed one is reported even when no directory is
  // there to match it against.
  if (Result<bool> check = Match(pattern, ""); !check) return Fail(check.error());
  if (depth == kGlobDepthLimit) return Fail(BadPattern());
  std::vector<std::string> matches;
  if (!HasMeta(pattern)) {
    struct stat st;
    // lstat accepts a dangling link as a match. A missing path gives an empty list, not an error,
    // and a found one comes back as written, not cleaned.
    if (::lstat(std::string(pattern).c_str(), &st) == 0) matches.emplace_back(pattern);
    return matches;
  }
  const SplitPath parts = Split(pattern);
  const std::string dir = CleanGlobPath(parts.dir);
  if (!HasMeta(dir)) {
    if (Status s = GlobIn(dir, parts.file, matches); !s) return Fail(s.error());
    return matches;
  }
  if (dir == pattern) return Fail(BadPattern());  // would recurse forever
  Result<std::vector<std::string>> dirs = GlobWithLimit(dir, depth + 1);
  if (!dirs) return dirs;
  for (const std::string& d : *dirs) {
    if (Status s = GlobIn(d, parts.file, matches); !s) return Fail(s.error());
  }
  return matches;
}

}  // namespace

// "a/b/../c" copies "a/b", drops "b" with its slash at "..", then appends "/c" to give "a/c". A
// ".." with nothing left to drop is kept in a relative path ("../a") and vanishes at the root
// ("/../a" gives "/a").
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == kSeparator;
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] is what ".." may not remove
  if (rooted) {
    out.push_back(kSeparator);
    // The root slash is already written and lies behind the mark, so no ".." can remove it.
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == kSeparator) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == kSeparator)) {
      // A "." that ends the path is taken here, so the next test may read path[r + 1].
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == kSeparator)) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != kSeparator) out.pop_back();
        if (out.size() > dotdot && out.back() == kSeparator) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back(kSeparator);
        out += "..";
        // The kept ".." joins the protected part, or the next ".." would cancel it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSeparator);
      for (; r < n && path[r] != kSeparator; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

// Empty elements are skipped, so that Join of "" and "a" is "a" and not "/a"; when all are empty
// the result is "", not the "." that Clean would give.
std::string Join(std::span<const std::string> elems) {
  std::string joined;
  bool any = false;
  for (const std::string& e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back(kSeparator);
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::vector<std::string> v(elems.begin(), elems.end());
  return Join(std::span<const std::string>(v));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == kSeparator) path.remove_suffix(1);
  if (path.empty()) return "/";
  const std::size_t i = path.rfind(kSeparator);
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

// The slash stays on the part that is kept, so "/a" gives "/" and not "."; "a/b/" gives "a/b".
std::string Dir(std::string_view path) {
  const std::size_t i = path.rfind(kSeparator);
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

// The scan stops at the last slash, so "a.d/file" has no extension; "a.tar.gz" gives ".gz" and
// ".profile" gives itself.
std::string Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != kSeparator; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == kSeparator; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  Result<std::string> wd = Getwd();
  if (!wd) return wd;
  return Join(*wd, path);
}

// From "a/b/c" to "a/d": the loop skips the shared "a", leaving "b/c" and "d". One slash in "b/c"
// means two elements to climb, so the result is "../../d".
Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const auto cannot = [&] {
    return Fail(Error(fmt::format("Rel: can't make {} relative to {}", targpath, basepath),
                      ErrorKind::kInvalid));
  };
  if (IsAbs(base) != IsAbs(targ)) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first elements that differ.
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != kSeparator) ++bi;
    while (ti < tl && targ[ti] != kSeparator) ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi == bl && ti == tl) break;  // equal paths were handled above
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out of a ".." would need the name of the directory it left, which the text does not
  // hold.
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  if (b0 == bl) return targ.substr(t0);
  // Base elements are left: go up past each of them, then down to the target.
  const auto seps = std::count(base.begin() + b0, base.end(), kSeparator);
  std::string rel = "..";
  for (int i = 0; i < seps; ++i) rel += "/..";
  if (t0 != tl) {
    rel.push_back(kSeparator);
    rel += targ.substr(t0);
  }
  return rel;
}

SplitPath Split(std::string_view path) {
  const std::size_t i = path.rfind(kSeparator);
  const std::size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

// Each star settles for the earliest place where its chunk fits and is not revisited, as a later
// place could only leave less of the name. "*b*d" on "abcd": the first star eats "a", the second
// "c".
Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest of the name unless it has a "/".
      return name.find(kSeparator) == std::string_view::npos;
    }
    // Try the chunk here; as the last chunk it must use up the name.
    Result<ChunkMatch> m = MatchChunk(c.chunk, name);
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool advanced = false;
    if (c.star) {
      // Let the star eat 1, 2, ... bytes, but never a "/".
      for (std::size_t i = 0; i < name.size() && name[i] != kSeparator; ++i) {
        Result<ChunkMatch> t = MatchChunk(c.chunk, name.substr(i + 1));
        if (!t) return Fail(t.error());
        if (t->ok) {
          // The last chunk must end the name: "*a" on "aba" passes over the first "a" and matches
          // at the third byte.
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      const Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      if (Result<ChunkMatch> t = MatchChunk(rest.chunk, ""); !t) return Fail(t.error());
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  return GlobWithLimit(pattern, 0);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Go opens first and fails when it reads entries from a non-directory.
    return Fail(PathError(err == ENOTDIR ? "readdirent" : "open", dir, err));
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("readdirent", dir, err));
  }
  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null at the end and on failure alike; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(d);
        return Fail(PathError("readdirent", dir, err));
      }
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Looked up relative to the open directory and without following links, so a link to a
    // directory is reported as a link and not as a directory.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT) continue;  // removed since it was listed
      ::closedir(d);
      return Fail(PathError("lstat", Join(dir, name), err));
    }
    entries.push_back(DirEntry{std::string(name), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode),
                               static_cast<std::uint32_t>(st.st_mode)});
  }
  ::closedir(d);
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined", ErrorKind::kNotFound);
  return std::string(home);
}

Result<std::string> Getwd() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return Fail(PathError("stat", ".", errno));
  // $PWD keeps the spelling through symbolic links that getcwd would resolve, but it may be stale,
  // so it counts only when it names the same device and inode as ".".
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == kSeparator) {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      const int err = errno;
      return Fail(Error::Wrapping("getwd: " + ErrnoText(err), ErrnoError(err)));
    }
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

Result<std::string> LookPath(std::string_view file) {
  const char* path_env = std::getenv("PATH");
  return LookPathIn(file, path_env == nullptr ? "" : path_env);
}

Result<std::string> LookPathIn(std::string_view file, std::string_view path_list) {
  // Go's findExecutable: stat follows links; a directory or a file without
  // any execute bit is "permission denied".
  const auto find_executable = [](const std::string& path) -> Status {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return {};
    return Fail(ErrnoError(EACCES));
  };
  const std::string name(file);
  if (name.find(kSeparator) != std::string::npos) {
    if (Status s = find_executable(name); !s) return Fail(ExecError(file, s.error()));
    return name;
  }
  // Go's filepath.SplitList: an empty $PATH has no elements.
  if (!path_list.empty()) {
    for (const std::string& dir : Split(path_list, ":")) {
      // An empty element stands for the current directory, and Join cleans "./tool" to "tool".
      std::string candidate = Join(dir.empty() ? std::string_view(".") : dir, name);
      // An unusable candidate does not stop the search, and its own error is dropped.
      if (find_executable(candidate)) return candidate;
    }
  }
  return Fail(ExecError(file, Error("executable file not found in $PATH", ErrorKind::kNotFound)));
}

}  // namespace pellora::base
