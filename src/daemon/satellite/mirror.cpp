// The hub's mirror store: hosts/<host>/<root index>/<path> under the state
// directory holds a copy of every transcript file a satellite mirrors,
// followed by the transcript tailer like a local one; hosts/<host>/
// projects.json keeps the host's project names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <re2/re2.h>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/satellite/satellites.h"
#include "json/parse.h"
#include "json/record.h"
#include "naming/naming.h"
#include "tailer/tailer.h"

namespace pellora::daemon {
namespace {

constexpr mode_t kMirrorDirMode = 0700;
constexpr mode_t kMirrorFileMode = 0600;
constexpr std::string_view kPartSuffix = ".part";
// As long as a name pinned by a `.pellora` file may be.
constexpr std::size_t kMaxProjectName = 64;

// Whether a satellite's project name is one to show and speak: valid text
// of at most 64 bytes without control characters.
bool fitProjectName(std::string_view name) {
  if (name.size() > kMaxProjectName || !base::ValidUTF8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto r = base::DecodeRune(name.substr(i));
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return false;
    i += r.size;
  }
  return true;
}

// Every file under `dir`, relative to it, with "/" between elements;
// entries that cannot be read are skipped.
void walkFiles(const std::string& dir, const std::string& rel,
               const std::function<void(const std::string& path, const std::string& rel)>& fn) {
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = base::Join(dir, e.name);
    std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir) {
      walkFiles(path, sub, fn);
    } else {
      fn(path, sub);
    }
  }
}

std::string errnoError(std::string_view op, const std::string& path) {
  return base::Sprintf("%s %s: %s", op, path, base::ErrnoText(errno));
}

}  // namespace

std::string Daemon::hostsRoot() { return cfg.StateDir.empty() ? "" : base::Join(cfg.StateDir, "hosts"); }

std::string Daemon::mirrorRoot(const std::string& host, int index) {
  return base::Join(hostsRoot(), host, std::to_string(index));
}

std::string Daemon::remoteProjectsPath(const std::string& host) {
  return base::Join(hostsRoot(), host, "projects.json");
}

base::Status Daemon::prepareMirror(const std::string& host, int index, std::map<std::string, std::int64_t>& offsets) {
  std::string root = mirrorRoot(host, index);
  if (auto st = base::MkdirAll(root, kMirrorDirMode); !st) return st;
  if (tail) tail->AddRoot(root);
  walkFiles(root, "", [&](const std::string& path, const std::string& rel) {
    if (base::HasSuffix(path, kPartSuffix)) {
      (void)base::Remove(path);
      return;
    }
    if (auto info = base::Stat(path)) offsets[std::to_string(index) + ":" + rel] = info->size;
  });
  return {};
}

void Daemon::applyMirror(const base::Context& ctx, hostLink& link, const protocol::LinkFrame& f) {
  if (f.root < 0 || f.root >= static_cast<int>(link.roots.size())) return;
  std::string cleaned = base::Clean(f.path);
  if (f.path.empty() || f.path[0] == '/' || cleaned == ".." || base::HasPrefix(cleaned, "../")) {
    logf("link: %s sent a file outside its mirror: %q", link.name, f.path);
    return;
  }
  std::string dest = base::Join(mirrorRoot(link.name, f.root), cleaned);
  if (auto st = base::MkdirAll(base::Dir(dest), kMirrorDirMode); !st) {
    logf("link: %s: %v", link.name, st.error());
    return;
  }
  std::string part = dest + std::string(kPartSuffix);
  bool toPart = f.reset || base::Exists(part);
  std::string target = toPart ? part : dest;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (f.reset ? O_TRUNC : 0), kMirrorFileMode);
  if (fd < 0) {
    logf("link: %s: %s", link.name, errnoError("open", target));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  if (!f.reset && st.st_size != f.offset) {
    // The hub's copy decides: tell the satellite where it stands.
    ::close(fd);
    std::int64_t held = st.st_size;
    if (toPart) {
      (void)base::Remove(part);
      held = 0;
    }
    protocol::LinkFrame correction;
    correction.type = "welcome";
    correction.offsets[std::to_string(f.root) + ":" + f.path] = held;
    (void)link.send(ctx, correction);
    return;
  }
  std::size_t written = 0;
  while (written < f.data.size()) {
    ssize_t n = ::pwrite(fd, f.data.data() + written, f.data.size() - written,
                         static_cast<off_t>(f.offset + static_cast<std::int64_t>(written)));
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = base::ErrnoText(errno);
      ::close(fd);
      logf("link: %s: writing %s: %s", link.name, f.path, why);
      return;
    }
    written += static_cast<std::size_t>(n);
  }
  if (!f.mod_time.IsZero()) {
    std::int64_t ns = f.mod_time.UnixNano();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    (void)::futimens(fd, times);
  }
  ::close(fd);
  if (toPart && !f.partial) {
    if (auto moved = base::Rename(part, dest); !moved) logf("link: %s: %v", link.name, moved.error());
  }
}

void Daemon::adoptMirrors() {
  std::string root = hostsRoot();
  if (root.empty()) return;
  auto entries = base::ReadDir(root);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_dir || !re2::RE2::FullMatch(e.name, *tables().satelliteHostRe)) continue;
    (void)loadRemoteProjects(e.name);
    if (auto subs = base::ReadDir(base::Join(root, e.name))) {
      for (const auto& sub : *subs) {
        if (sub.is_dir && tail) tail->AddRoot(base::Join(root, e.name, sub.name));
      }
    }
    satellites& reg = sats();
    std::lock_guard lock(reg.mu);
    if (!reg.status.count(e.name)) reg.status[e.name] = protocol::HostStatus{e.name, false, startedAt};
  }
}

std::map<std::string, std::string> Daemon::loadRemoteProjects(const std::string& host) {
  std::map<std::string, std::string> names;
  if (auto text = base::ReadFile(remoteProjectsPath(host))) {
    if (auto decoded = json::Decode<std::map<std::string, std::string>>(*text)) names = std::move(*decoded);
  }
  for (const auto& [dir, project] : names) {
    if (fitProjectName(project)) naming::SetRemoteProject(host, dir, project);
  }
  return names;
}

void Daemon::noteRemoteProject(hostLink& link, const std::string& cwd, const std::string& project) {
  if (cwd.empty() || project.empty()) return;
  if (!fitProjectName(project)) {
    logf("link: %s named %q with a project name of %d bytes or with control characters; ignored", link.name, cwd,
         project.size());
    return;
  }
  naming::SetRemoteProject(link.name, cwd, project);
  base::Result<std::string> encoded;
  {
    std::lock_guard lock(link.mu);
    if (auto it = link.projects.find(cwd); it != link.projects.end() && it->second == project) return;
    link.projects[cwd] = project;
    encoded = json::Encode(link.projects);
  }
  if (!encoded) return;
  if (auto st = base::WriteFile(remoteProjectsPath(link.name), *encoded, kMirrorFileMode); !st) {
    logf("link: %s: saving project names: %v", link.name, st.error());
  }
}

}  // namespace pellora::daemon
