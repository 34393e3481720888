// Transcript mirroring: every 300 ms while linked, the new bytes of each
// tracked transcript go to the hub in chunks of at most 256 KiB, at most
// 2 MiB a pass; a session's files go at once, without that budget, before
// one of its requests is forwarded. Working directories found in the
// transcripts are announced as `project` frames, once per link.
#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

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
// The patterns of mirrored files under a root, in the order passes take them.
constexpr std::string_view kMirrored[] = {"*/*.jsonl", "*/*/subagents/*.jsonl", "*/*/subagents/*.meta.json"};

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

std::vector<std::shared_ptr<mirrorFile>> Satellite::scan() {
  std::vector<std::shared_ptr<mirrorFile>> out;
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < static_cast<int>(cfg.TranscriptRoots.size()); ++i) {
    const std::string& root = cfg.TranscriptRoots[i];
    for (std::string_view pattern : kMirrored) {
      auto matches = base::Glob(base::Join(root, std::string(pattern)));
      if (!matches) continue;
      for (const std::string& path : *matches) {
        auto rel = base::Rel(root, path);
        if (!rel) continue;
        std::string key = keyOf(i, *rel);
        {
          std::lock_guard lock(filesMu);
          if (auto it = files.find(key); it != files.end()) {
            out.push_back(it->second);
            continue;
          }
        }
        auto info = base::Stat(path);
        if (!info || now - info->mod_time > cfg.LiveWindow) continue;
        out.push_back(track(key, i, *rel, path));
      }
    }
  }
  return out;
}

std::shared_ptr<mirrorFile> Satellite::track(const std::string& key, int root, const std::string& rel,
                                             const std::string& path) {
  std::lock_guard lock(filesMu);
  auto& slot = files[key];
  if (!slot) {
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
