#include "naming/naming.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"

namespace pellora::naming {
namespace {

constexpr std::size_t kMaxOverrideBytes = 64;
constexpr std::string_view kOverrideFile = ".pellora";
// What a linked worktree's administrative path holds: the main repository
// is everything before it.
constexpr std::string_view kWorktreesDir = "/.git/worktrees/";

// Folders of satellites, by host and cleaned path, to the project names
// their hub was told. Entries are only added or replaced.
class RemoteProjects {
 public:
  void Set(std::string path, std::string name) {
    std::unique_lock lock(mu_);
    names_.insert_or_assign(std::move(path), std::move(name));
  }
  bool Get(const std::string& path, std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = names_.find(path);
    if (it == names_.end()) return false;
    name = it->second;
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> names_;
};

RemoteProjects& Remote() {
  // Never destroyed, so that a task still naming projects at exit finds it.
  static auto* table = new RemoteProjects;
  return *table;
}

// The root of the main repository of the linked worktree `dir` (whose
// `.git` is a file), or `dir` itself when the file says otherwise, as a
// submodule's does.
std::string WorktreeMain(const std::string& dir) {
  auto content = base::ReadFile(base::Join(dir, ".git"));
  if (!content) return dir;
  std::string line = base::TrimSpace(base::Cut(*content, "\n").before);
  constexpr std::string_view kGitdir = "gitdir:";
  if (!base::HasPrefix(line, kGitdir)) return dir;
  std::string admin = base::TrimSpace(std::string_view(line).substr(kGitdir.size()));
  if (!base::IsAbs(admin)) admin = base::Join(dir, admin);
  admin = base::Clean(admin);
  const std::ptrdiff_t at = base::Index(admin, kWorktreesDir);
  if (at > 0) return admin.substr(0, static_cast<std::size_t>(at));
  return dir;
}

// The table's key of a satellite's folder: host names hold no NUL.
std::string RemoteKey(std::string_view host, std::string_view path) {
  std::string key(host);
  key += '\0';
  key += base::Clean(path);
  return key;
}

}  // namespace

void SetRemoteProject(std::string_view host, std::string_view path, std::string_view name) {
  if (host.empty() || path.empty() || name.empty()) return;
  Remote().Set(RemoteKey(host, path), std::string(name));
}

std::string ProjectOn(std::string_view host, std::string_view cwd) {
  if (host.empty()) return Project(cwd);
  std::string name;
  if (!cwd.empty() && Remote().Get(RemoteKey(host, cwd), name)) return name;
  std::string dir = base::TrimRight(base::Clean(cwd), "/");
  std::string last = dir.empty() ? "" : base::Base(dir);
  if (cwd.empty() || last.empty() || last == "/" || last == ".") return "unknown";
  return last;
}

std::string Project(std::string_view cwd) {
  if (std::string pinned = ReadPelloraOverride(cwd); !pinned.empty()) return pinned;

  std::string dir(cwd);
  if (std::string root = RepoRoot(cwd); !root.empty()) {
    if (std::string pinned = ReadPelloraOverride(root); !pinned.empty()) return pinned;
    dir = std::move(root);
  }
  dir = base::TrimRight(dir, "/");
  if (dir.empty()) return "unknown";
  std::string last = base::Base(dir);
  if (last.empty() || last == "/" || last == ".") return "unknown";
  return last;
}

std::string ReadPelloraOverride(std::string_view dir) {
  if (dir.empty()) return "";
  const std::string path = base::Join(dir, kOverrideFile);
  // Only a regular file pins a name: the state directory ~/.pellora is a
  // directory of that name, and a pipe would block the read.
  auto info = base::Stat(path);
  if (!info || !info->is_regular) return "";
  auto content = base::ReadFile(path);
  if (!content) return "";
  for (const std::string& piece : base::Split(*content, "\n")) {
    std::string name = base::TrimSpace(piece);
    if (name.empty()) continue;
    if (name.size() > kMaxOverrideBytes) name.resize(kMaxOverrideBytes);
    return name;
  }
  return "";
}

std::string RepoRoot(std::string_view dir) {
  std::string current = base::Clean(dir);
  if (dir.empty() || current == "." || !base::IsAbs(current)) return "";
  std::string home;
  if (auto h = base::HomeDir()) home = base::Clean(*h);
  while (true) {
    // The home directory is never a repository root, and nothing above it
    // is searched.
    if (current == home) return "";
    if (auto git = base::Stat(base::Join(current, ".git"))) {
      return git->is_dir ? current : WorktreeMain(current);
    }
    std::string parent = base::Dir(current);
    if (parent == current) return "";
    current = std::move(parent);
  }
}

}  // namespace pellora::naming
