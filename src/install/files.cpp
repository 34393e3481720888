// Reading and writing an agent's whole JSON file, with a backup first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "install/internal.h"
#include "json/marshal.h"
#include "json/parse.h"

namespace pellora::install {
namespace {

// `v` with the members of every object in byte order of their names.
json::Value sortedMembers(const json::Value& v) {
  // Arrays keep the order of their elements; only the objects found inside them are sorted.
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(sortedMembers(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> names;
  for (const auto& [k, _] : v.items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  json::Value out = json::Value::object();
  // Members go in by sorted name, so the result is in order whether the object type sorts its
  // names itself or keeps them as inserted.
  for (const auto& k : names) out[k] = sortedMembers(v.at(k));
  return out;
}

// The stamp has a resolution of one second, so two calls close together can return the same text;
// `backupFile` adds a number when that happens.
std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// One `write` may take only part of the data: if 4 of 10 bytes go out, the loop goes round again
// with the other 6. Success is reported only after `fsync`, and closing `fd` is left to the
// caller.
base::Status writeAllAndSync(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return base::Fail(base::ErrnoError(errno));
  return {};
}

}  // namespace

// A missing file reads as an empty object, so a first install takes the same path as one on `{}`.
// Other read errors are passed on, or an unreadable file would look empty and its settings would
// be lost on the next write.
base::Result<json::Value> read(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return json::Value::object();
    return base::Fail(data.error());
  }
  std::string trimmed = base::TrimSpace(*data);
  if (trimmed.empty() || trimmed == "null") return json::Value::object();
  // Numbers are written back as the user wrote them, however large or
  // precise.
  auto tree = json::ParseKeepingNumbers(*data);
  if (!tree) return base::Fail(base::Errorf("parsing %s: %w", path, tree.error()));
  if (!tree->is_object())
    return base::Fail(base::Sprintf("parsing %s: the top level is %s, not an object", path,
                                    std::string(tree->type_name())));
  return std::move(*tree);
}

// Returns the name of the copy, or an empty string when there is no file to copy, which counts as
// success.
base::Result<std::string> backupFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::string();
  std::string base = base::Sprintf("%s.pellora-backup-%s", path, localStamp());
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base : base::Sprintf("%s-%d", base, n);
    // `O_EXCL` refuses a name that exists, so an earlier backup is not overwritten. The first try
    // uses the plain stamp, the next ends in `-2`, and a clash at 1000 is returned as an error.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && n < 1000) continue;
      return base::Fail(base::PathError("open", name, errno));
    }
    auto st = writeAllAndSync(fd, *data);
    ::close(fd);
    // A partly written copy is removed, so that it cannot be taken for a full backup.
    if (!st) {
      ::unlink(name.c_str());
      return base::Fail(base::Errorf("write %s: %w", name, st.error()));
    }
    return name;
  }
}

base::Status replaceFile(const std::string& path, std::string_view data) {
  if (auto st = base::MkdirAll(base::Dir(path), 0755); !st) return st;
  // 0600 is for a file that does not exist yet; an existing one passes its own mode on to its
  // replacement.
  mode_t mode = 0600;
  if (auto info = base::Stat(path)) mode = info->Perm();
  return config::WriteFileAtomic(path, data, mode);
}

base::Result<std::string> write(const std::string& path, const json::Value& settings) {
  if (auto st = base::MkdirAll(base::Dir(path), 0755); !st) return base::Fail(st.error());
  auto backup = backupFile(path);
  // The backup comes before the replacement, and its failure ends the call with the settings file
  // untouched.
  if (!backup) return base::Fail(base::Errorf("writing backup: %w", backup.error()));
  auto text = json::Marshal(sortedMembers(settings), json::Indent::kTwoSpaces);
  if (!text) return base::Fail(text.error());
  if (auto st = replaceFile(path, *text + "\n"); !st) return base::Fail(st.error());
  return *backup;
}

}  // namespace pellora::install
