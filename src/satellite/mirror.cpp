// Transcript mirroring: every 300 ms while linked, the new bytes of each
// tracked transcript go to the hub in chunks of at most 256 KiB, at most
// 2 MiB a pass; a session's files go at once, without that budget, before
// one of its requests is forwarded. Working directories found in the
// transcripts are announced as `project` frames, once per link.
#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "naming/naming.h"
#include "satellite/satellite.h"

namespace pellora::satellite {
namespace {

constexpr std::int64_t kPassBudget = 2097152;

std::string keyOf(int root, const std::string& rel) { return std::to_string(root) + ":" + rel; }

base::Time timeOf(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return base::Time::Unix(ns / 1000000000, ns % 1000000000);
}

}  // namespace

void Satellite::mirrorLoop(const base::Context& ctx) {
  while (!ctx.WaitFor(mirrorEvery)) {
    if (!linked()) continue;
    std::int64_t budget = kPassBudget;
    for (const auto& f : scan()) {
      if (budget <= 0) break;
      auto sent = syncFile(ctx, *f, budget);
      if (!sent) break;
      budget -= *sent;
    }
  }
}

namespace {

// A directory listed within this long of its last change is listed again at
// the next pass: an entry added within the same tick of the file system's
// clock leaves the directory's modification time as it was.
constexpr auto kSettle = std::chrono::seconds(2);

// An entry of a listed directory that a mirrored pattern names.
struct candidate {
  std::string name;
  std::shared_ptr<mirrorFile> file;  // once tracked
  bool looked = false;  // its status was read: it was too old to track then
};

// One directory under a root as scan last listed it.
struct listedDir {
  std::chrono::system_clock::time_point mod;  // its modification time when listed
  bool settled = false;  // listed well after its last change: while mod stays, so do its entries
  std::vector<std::string> subdirs;  // the entries that open as directories, sorted
  bool subagents = false;            // "subagents" is one of them
  std::vector<candidate> jsonl;      // the entries named "*.jsonl", sorted
  std::vector<candidate> meta;       // the entries named "*.meta.json", sorted
};

void keepTracked(std::vector<candidate>& fresh, std::vector<candidate>& old) {
  auto from = old.begin();
  for (candidate& c : fresh) {
    from = std::lower_bound(from, old.end(), c.name, [](const candidate& o, const std::string& n) { return o.name < n; });
    if (from != old.end() && from->name == c.name) {
      c.file = std::move(from->file);
      c.looked = from->looked;
    }
  }
}

}  // namespace

struct Satellite::scanState {
  std::map<std::string, listedDir> dirs;  // by path
  std::optional<std::chrono::steady_clock::time_point> lastFull;  // none before the first scan
  std::uint64_t filesAdded = ~std::uint64_t{0};  // files' additions when candidates were last matched
};

// A pass reads the status of each root and of its project directories, and
// of deeper directories only while they changed within the live window,
// listing again only those whose modification time moved; tracked files are
// in the list whatever their age, so syncFile reads their status every pass.
// Every rescanEvery, every directory is listed again and every untracked
// file's age read again (an old transcript that grows again). Matches come
// in the glob's order: by root, by pattern, then sorted by path.
std::vector<std::shared_ptr<mirrorFile>> Satellite::scan() {
  if (!scanned) scanned = std::make_shared<scanState>();
  scanState& st = *scanned;
  std::vector<std::shared_ptr<mirrorFile>> out;
  auto now = std::chrono::system_clock::now();
  auto steadyNow = std::chrono::steady_clock::now();
  bool full = !st.lastFull || steadyNow - *st.lastFull >= rescanEvery;
  if (full) st.lastFull = steadyNow;
  bool recheck;
  {
    std::lock_guard lock(filesMu);
    recheck = filesAdded != st.filesAdded;
    st.filesAdded = filesAdded;
  }

  // The listing of `path`, read again when `fresh` asks for its status and
  // it changed; null when it is no directory now. `relisted` tells whether
  // it was read again.
  auto look = [&](const std::string& path, bool fresh, bool& relisted) -> listedDir* {
    relisted = false;
    auto it = st.dirs.find(path);
    if (it != st.dirs.end() && !fresh && !full) return &it->second;
    auto info = base::Stat(path);
    if (!info || !info->is_dir) {
      if (it != st.dirs.end()) st.dirs.erase(it);
      return nullptr;
    }
    if (it != st.dirs.end() && !full && it->second.settled && it->second.mod == info->mod_time) return &it->second;
    auto listedAt = std::chrono::system_clock::now();
    auto entries = base::ReadDir(path);
    if (!entries) {
      if (it != st.dirs.end()) st.dirs.erase(it);
      return nullptr;
    }
    listedDir d;
    d.mod = info->mod_time;
    d.settled = listedAt - info->mod_time > kSettle;
    for (const base::DirEntry& e : *entries) {
      bool dir = e.is_dir;
      if (e.is_symlink) {
        auto target = base::Stat(base::Join(path, e.name));
        dir = target && target->is_dir;
      }
      if (dir) {
        d.subdirs.push_back(e.name);
        d.subagents = d.subagents || e.name == "subagents";
      }
      if (base::HasSuffix(e.name, ".jsonl")) d.jsonl.push_back({e.name});
      if (base::HasSuffix(e.name, ".meta.json")) d.meta.push_back({e.name});
    }
    if (it != st.dirs.end()) {
      keepTracked(d.jsonl, it->second.jsonl);
      keepTracked(d.meta, it->second.meta);
    }
    relisted = true;
    return &(st.dirs[path] = std::move(d));
  };
  auto hot = [&](const std::string& path) {
    auto it = st.dirs.find(path);
    return it == st.dirs.end() || now - it->second.mod <= cfg.LiveWindow;
  };

  for (int i = 0; i < static_cast<int>(cfg.TranscriptRoots.size()); ++i) {
    const std::string& root = cfg.TranscriptRoots[i];
    // An untracked match is tracked when it is young enough; its age is
    // read when it is new to the listing and at full rescans, and the
    // tracked files are looked up again when some were added meanwhile.
    auto consider = [&](candidate& c, const std::string& rel, std::vector<std::shared_ptr<mirrorFile>>& into) {
      if (c.file) {
        into.push_back(c.file);
        return;
      }
      bool lookNow = !c.looked || full;
      if (!lookNow && !recheck) return;
      std::string key = keyOf(i, rel);
      {
        std::lock_guard lock(filesMu);
        if (auto it = files.find(key); it != files.end()) {
          c.file = it->second;
          into.push_back(c.file);
          return;
        }
      }
      if (!lookNow) return;
      c.looked = true;
      std::string path = base::Join(root, rel);
      auto info = base::Stat(path);
      if (!info || now - info->mod_time > cfg.LiveWindow) return;
      c.file = track(key, i, rel, path);
      into.push_back(c.file);
    };

    bool relisted = false;
    listedDir* top = look(root, true, relisted);
    if (!top) continue;
    // The matches of "*/*.jsonl" go straight to the list; those of
    // "*/*/subagents/*.jsonl" and "*/*/subagents/*.meta.json" follow.
    std::vector<std::shared_ptr<mirrorFile>> subagents, metas;
    std::vector<std::string> projects = top->subdirs;
    for (const std::string& p : projects) {
      std::string projectPath = base::Join(root, p);
      bool projectRelisted = false;
      listedDir* project = look(projectPath, true, projectRelisted);
      if (!project) continue;
      for (candidate& c : project->jsonl) consider(c, p + "/" + c.name, out);
      std::vector<std::string> sessions = project->subdirs;
      for (const std::string& s : sessions) {
        // A session folder that was replaced shows in its project's
        // modification time: its own status is read again then.
        std::string sessionPath = base::Join(projectPath, s);
        bool sessionRelisted = false;
        listedDir* session = look(sessionPath, projectRelisted || hot(sessionPath), sessionRelisted);
        if (!session || !session->subagents) continue;
        std::string subPath = base::Join(sessionPath, "subagents");
        bool subRelisted = false;
        listedDir* sub = look(subPath, sessionRelisted || hot(subPath), subRelisted);
        if (!sub) continue;
        std::string rel = p + "/" + s + "/subagents/";
        for (candidate& c : sub->jsonl) consider(c, rel + c.name, subagents);
        for (candidate& c : sub->meta) consider(c, rel + c.name, metas);
      }
    }
    out.insert(out.end(), subagents.begin(), subagents.end());
    out.insert(out.end(), metas.begin(), metas.end());
  }
  return out;
}

std::shared_ptr<mirrorFile> Satellite::track(const std::string& key, int root, const std::string& rel,
                                             const std::string& path) {
  std::lock_guard lock(filesMu);
  auto& slot = files[key];
  if (!slot) {
    ++filesAdded;
    slot = std::make_shared<mirrorFile>();
    slot->root = root;
    slot->rel = rel;
    slot->path = path;
  }
  return slot;
}

std::shared_ptr<mirrorFile> Satellite::fileByKey(const std::string& key) {
  {
    std::lock_guard lock(filesMu);
    if (auto it = files.find(key); it != files.end()) return it->second;
  }
  std::size_t colon = key.find(':');
  if (colon == std::string::npos) return nullptr;
  std::string index = key.substr(0, colon);
  for (int i = 0; i < static_cast<int>(cfg.TranscriptRoots.size()); ++i) {
    if (std::to_string(i) != index) continue;
    std::string rel = key.substr(colon + 1);
    std::string path = base::Join(cfg.TranscriptRoots[i], rel);
    if (!base::Exists(path)) return nullptr;
    return track(key, i, rel, path);
  }
  return nullptr;
}

void Satellite::resetMirror() {
  std::lock_guard lock(filesMu);
  for (auto& [key, f] : files) {
    std::lock_guard fl(f->mu);
    f->sent = 0;
    f->known = false;
    f->copying = false;
    f->carry.clear();
  }
}

void Satellite::applyOffsets(const std::map<std::string, std::int64_t>& offsets) {
  for (const auto& [key, offset] : offsets) {
    auto f = fileByKey(key);
    if (!f) continue;
    std::lock_guard lock(f->mu);
    f->sent = offset;
    f->known = offset > 0;
    f->copying = false;
    f->carry.clear();
  }
}

base::Result<std::int64_t> Satellite::syncFile(const base::Context& ctx, mirrorFile& f, std::int64_t budget) {
  std::lock_guard lock(f.mu);
  auto info = base::Stat(f.path);
  if (!info) return 0;
  std::int64_t size = info->size;
  base::Time mod = timeOf(info->mod_time);
  bool jsonl = base::HasSuffix(f.path, ".jsonl");
  bool reset = (!f.known && !f.copying) || size < f.sent;
  if (!jsonl && f.known && mod != f.modTime) reset = true;
  if (!reset && f.sent == size) {
    if (f.known && jsonl && mod != f.modTime) {
      protocol::LinkFrame touch;
      touch.type = "file";
      touch.root = f.root;
      touch.path = f.rel;
      touch.offset = size;
      touch.mod_time = mod;
      if (auto st = send(ctx, touch); !st) return base::Fail(st.error());
      f.modTime = mod;
    }
    return 0;
  }
  std::int64_t offset = reset ? 0 : f.sent;
  if (reset) f.carry.clear();
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::int64_t sentNow = 0;
  bool first = true;
  while (offset < size) {
    std::int64_t want = std::min<std::int64_t>(protocol::kLinkChunkBytes, size - offset);
    if (budget >= 0 && sentNow >= budget) return sentNow;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(want));
    ssize_t n = ::pread(fd, data.data(), data.size(), offset);
    if (n <= 0) return sentNow;
    data.resize(static_cast<std::size_t>(n));
    if (jsonl) noteProjects(ctx, f, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    protocol::LinkFrame chunk;
    chunk.type = "file";
    chunk.root = f.root;
    chunk.path = f.rel;
    chunk.offset = offset;
    chunk.reset = reset && first;
    chunk.partial = !f.known && offset + n < size;
    chunk.mod_time = mod;
    chunk.data = std::move(data);
    if (auto st = send(ctx, chunk); !st) return base::Fail(st.error());
    first = false;
    sentNow += n;
    offset += n;
    f.sent = offset;
    f.copying = chunk.partial;
    if (!chunk.partial) f.known = true;
  }
  f.modTime = mod;
  return sentNow;
}

void Satellite::flushFor(const base::Context& ctx, const json::Value& top) {
  auto id = top.find("session_id");
  if (id == top.end() || !id->is_string()) return;
  std::string session = id->get<std::string>();
  if (session.empty() || session.find_first_of("/\\*?[") != std::string::npos) return;
  for (int i = 0; i < static_cast<int>(cfg.TranscriptRoots.size()); ++i) {
    const std::string& root = cfg.TranscriptRoots[i];
    for (const std::string& pattern : {"*/" + session + ".jsonl", "*/" + session + "/subagents/*.jsonl",
                                       "*/" + session + "/subagents/*.meta.json"}) {
      auto matches = base::Glob(base::Join(root, pattern));
      if (!matches) continue;
      for (const std::string& path : *matches) {
        auto rel = base::Rel(root, path);
        if (!rel) continue;
        auto f = track(keyOf(i, *rel), i, *rel, path);
        if (!syncFile(ctx, *f, -1)) return;
      }
    }
  }
}

void Satellite::noteProjects(const base::Context& ctx, mirrorFile& f, std::string_view chunk) {
  // Whole lines only: a `"cwd":"..."` cut by the end of a chunk is found
  // once the next chunk completes its line.
  std::string text = f.carry;
  text.append(chunk);
  std::size_t end = text.rfind('\n');
  if (end == std::string::npos) {
    f.carry = std::move(text);
    return;
  }
  f.carry = text.substr(end + 1);
  text.resize(end + 1);
  static const re2::RE2 cwdRe(R"re("cwd":"((?:[^"\\]|\\.)*)")re");
  re2::StringPiece input(text);
  std::string captured;
  while (re2::RE2::FindAndConsume(&input, cwdRe, &captured)) {
    auto decoded = json::Parse("\"" + captured + "\"");
    if (!decoded || !decoded->is_string()) continue;
    std::string dir = decoded->get<std::string>();
    if (dir.empty()) continue;
    bool fresh;
    {
      std::lock_guard lock(mu);
      fresh = cwds.insert(dir).second;
    }
    if (!fresh) continue;
    protocol::LinkFrame p;
    p.type = "project";
    p.cwd = dir;
    p.project = naming::Project(dir);
    (void)send(ctx, p);
  }
}

}  // namespace pellora::satellite
