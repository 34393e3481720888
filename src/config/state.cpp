// The state directory, its move from the former product name, "~/"
// expansion and the atomic file write that every state file uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/atomic_write.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/internal.h"

namespace pellora::config {
namespace {

constexpr std::string_view kHomeVariable = "PELLORA_HOME";
constexpr std::string_view kLegacyHomeVariable = "BRASK_HOME";
constexpr std::string_view kStateDirName = ".pellora";
constexpr std::string_view kLegacyStateDirName = ".brask";
constexpr std::string_view kSocketName = "pellora.sock";
constexpr std::string_view kLegacySocketName = "brask.sock";

// Getenv gives an empty string for an unset variable, so one that is set but empty counts as unset
// here too.
bool HomeVariableSet() { return !Getenv(kHomeVariable).empty() || !Getenv(kLegacyHomeVariable).empty(); }

// Whether anything is at `path`, a dangling link included.
bool ExistsNoFollow(const std::string& path) { return base::Lstat(path).has_value(); }

// A symbolic link, retried while the call is interrupted.
bool SymlinkRetrying(const std::string& target, const std::string& link) {
  // Errors other than EINTR end the loop with false, for instance when the link's name is already
  // taken.
  while (true) {
    auto made = base::Symlink(target, link);
    if (made) return true;
    if (made.error().Errno() != EINTR) return false;
  }
}

}  // namespace

// The name is copied because getenv needs a terminating NUL, which a string_view need not have.
std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

base::Result<std::string> StateDir() {
  // The order gives PELLORA_HOME precedence. The value is returned as written, so a relative path
  // stays relative.
  for (std::string_view variable : {kHomeVariable, kLegacyHomeVariable}) {
    if (std::string dir = Getenv(variable); !dir.empty()) return dir;
  }
  auto home = base::HomeDir();
  if (!home) return base::Fail(base::Errorf("locating home directory: %w", home.error()));
  std::string current = base::Join(*home, kStateDirName);
  // The current name wins if both exist. The former one must be a directory, or a link to one, to
  // be chosen.
  if (base::Exists(current)) return current;
  if (std::string legacy = base::Join(*home, kLegacyStateDirName); isDir(legacy)) return legacy;
  return current;
}

// Compares cleaned text and does not look at the disk, so a trailing slash still matches but a
// link to the directory under another name does not.
bool DefaultHome(std::string_view dir) {
  if (dir.empty()) return false;
  auto home = base::HomeDir();
  if (!home) return false;
  const std::string cleaned = base::Clean(dir);
  return cleaned == base::Join(*home, kStateDirName) || cleaned == base::Join(*home, kLegacyStateDirName);
}

std::vector<std::string> MigrateLegacy() {
  std::vector<std::string> notes;
  // With either variable set nothing is moved, not even the .config pair.
  if (HomeVariableSet()) return notes;
  auto home = base::HomeDir();
  if (!home) return notes;
  const std::pair<std::string, std::string> pairs[] = {
      {base::Join(*home, kLegacyStateDirName), base::Join(*home, kStateDirName)},
      {base::Join(*home, ".config", "brask"), base::Join(*home, ".config", "pellora")},
  };
  for (const auto& [old_path, new_path] : pairs) {
    if (ExistsNoFollow(new_path)) continue;
    // A link at the old name is not moved: it is most likely the one a
    // previous move left behind.
    auto old_info = base::Lstat(old_path);
    if (!old_info || !old_info->is_dir) continue;
    // A failed rename leaves no note and does not stop the next pair.
    if (!base::Rename(old_path, new_path)) continue;
    // Relative, so the link survives a move of the home directory. A
    // failure leaves the move done without the convenience of the link.
    SymlinkRetrying(base::Base(new_path), old_path);
    notes.push_back(old_path + " -> " + new_path);
  }
  return notes;
}

// Unlike MigrateLegacy, leaves no link at the old name. A missing old file simply makes the rename
// fail and is skipped.
std::vector<std::string> MigrateLegacyFiles(const std::string& state_dir) {
  std::vector<std::string> notes;
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"brask-feed.jsonl", "pellora-feed.jsonl"},
      {"brask-voice.json", "pellora-voice.json"},
  };
  for (const auto& [old_name, new_name] : pairs) {
    const std::string old_path = base::Join(state_dir, old_name);
    const std::string new_path = base::Join(state_dir, new_name);
    if (ExistsNoFollow(new_path)) continue;
    if (!base::Rename(old_path, new_path)) continue;
    notes.push_back(old_path + " -> " + new_path);
  }
  return notes;
}

// Returns true just when a new link was made; an existing link gives false.
bool LinkLegacySocket(const std::string& socket_path) {
  if (base::Base(socket_path) != kSocketName) return false;
  const std::string legacy = base::Join(base::Dir(socket_path), kLegacySocketName);
  if (auto info = base::Lstat(legacy)) {
    if (info->is_symlink) return false;
    // A stale socket from before the rename.
    if (!base::Remove(legacy)) return false;
  }
  // The target is a bare name, so it resolves in the directory that holds the link.
  return SymlinkRetrying(std::string(kSocketName), legacy);
}

bool UnlinkLegacySocket(const std::string& socket_path) {
  if (base::Base(socket_path) != kSocketName) return false;
  const std::string legacy = base::Join(base::Dir(socket_path), kLegacySocketName);
  auto target = base::Readlink(legacy);
  // Removes just a link that points at the current socket name; a real socket or a link to
  // elsewhere stays.
  if (!target || *target != kSocketName) return false;
  return base::Remove(legacy).has_value();
}

// Only a leading "~/" is expanded: "~/a/b" loses two characters and "a/b" is joined to the home
// directory, while "~" and "~bob/x" come back unchanged.
base::Result<std::string> ExpandHome(std::string_view path) {
  if (!base::HasPrefix(path, "~/")) return std::string(path);
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  return base::Join(*home, path.substr(2));
}

// Follows links, unlike ExistsNoFollow, and gives false if the path cannot be examined.
bool isDir(const std::string& path) {
  auto info = base::Stat(path);
  return info && info->is_dir;
}

// The pattern is derived from the file name: config.json gives ".config.json.tmp-*".
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  return base::WriteFileAtomic(path, data, perm, "." + base::Base(path) + ".tmp-*");
}

}  // namespace pellora::config
