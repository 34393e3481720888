/*
 * Recognises rollout files by name and reads the metadata held in their first line. ReadMeta
 * fetches that line, checks that it is a session_meta record and passes its payload to metaOf,
 * which settles the IDs and decides whether the session is a subagent. cachedMeta puts a
 * process-wide, mutex-guarded map in front of this. A failed read shows up as a Meta with an empty
 * ID, so callers test fields rather than an error.
 */
#include "codex/rollout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/strings.h"
#include "codex/fields.h"
#include "json/parse.h"

namespace pellora::codex {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr std::size_t kMetaWindow = 4 << 20;
constexpr std::size_t kMetaCacheLimit = 20000;

// The first line of the file (with its newline), read through a 4 KiB
// buffer up to kMetaWindow bytes; empty when nothing could be read.
std::string firstLineOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string line;
  char buf[4096];
  while (line.size() < kMetaWindow) {
    const std::size_t want = std::min(sizeof buf, kMetaWindow - line.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n <= 0) break;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const std::size_t nl = got.find('\n');
    if (nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
  }
  ::close(fd);
  return line;
}

struct MetaCache {
  std::mutex mu;
  std::unordered_map<std::string, Meta> metas;
};

MetaCache& metaCache() {
  // Allocated once and not freed, so the cache stays usable while other static objects are
  // destroyed at exit.
  static MetaCache* const cache = new MetaCache;
  return *cache;
}

}  // namespace

std::string ThreadIDFromRollout(std::string_view path) {
  const std::string name = base::TrimSuffix(base::Base(path), ".jsonl");
  constexpr std::size_t kUUIDLength = 36;
  if (name.size() < kUUIDLength) return "";
  const std::string id = name.substr(name.size() - kUUIDLength);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes split the 36 characters into groups of 8, 4, 4, 4 and 12, as in
    // 0196a7b2-0000-7000-8000-000000000001.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isHexDigit(id[i])) return "";
  }
  return id;
}

bool IsRollout(std::string_view path) {
  const std::string name = base::Base(path);
  return base::HasPrefix(name, "rollout-") && base::HasSuffix(name, ".jsonl") && !ThreadIDFromRollout(path).empty();
}

bool metaOf(const json::Value& payload, Meta& out) {
  Fields f(payload);
  Meta m;
  m.HistoryStart = -1;
  m.ID = f.Str("id");
  m.RootID = f.Str("session_id");
  const std::string timestamp = f.Str("timestamp");
  m.Cwd = f.Str("cwd");
  m.Originator = f.Str("originator");
  m.CLIVersion = f.Str("cli_version");
  m.HistoryMode = f.Str("history_mode");
  m.Branch = f.Nested("git").Str("branch");
  const json::Value* source = f.Raw("source");
  const std::string threadSource = f.Str("thread_source");
  m.ParentID = f.Str("parent_thread_id");
  m.AgentPath = f.Str("agent_path");
  m.AgentNickname = f.Str("agent_nickname");
  m.AgentRole = f.Str("agent_role");
  if (auto start = f.Int("subagent_history_start_ordinal")) m.HistoryStart = *start;
  m.ForkedFrom = f.Str("forked_from_id");
  // Checked after the reads, and out is still untouched here, so a rejected payload leaves the
  // caller's Meta as it was.
  if (!f.ok()) return false;

  if (m.ID.empty()) m.ID = m.RootID;
  if (m.RootID.empty()) m.RootID = m.ID;
  // A timestamp that does not parse leaves the default time and does not reject the record.
  if (auto t = base::ParseRFC3339(timestamp)) m.Timestamp = *t;
  if (source != nullptr && source->is_object()) {
    const json::Value* subagent = member(*source, "subagent");
    if (subagent != nullptr && !subagent->is_null()) {
      m.Subagent = true;
      const json::Value* spawn = member(*subagent, "thread_spawn");
      if (spawn != nullptr && spawn->is_object()) {
        // A second Fields keeps errors apart: a badly typed field in here drops the spawn details,
        // while the session still counts as a subagent.
        Fields s(*spawn);
        const std::string parent = s.Str("parent_thread_id");
        const std::string path = s.Str("agent_path");
        const std::string nickname = s.Str("agent_nickname");
        const std::string role = s.Str("agent_role");
        const std::string type = s.Str("agent_type");
        if (s.ok()) {
          // Values from the payload's top level win over those of the spawn record.
          if (m.ParentID.empty()) m.ParentID = parent;
          if (m.AgentPath.empty()) m.AgentPath = path;
          if (m.AgentNickname.empty()) m.AgentNickname = nickname;
          if (m.AgentRole.empty()) m.AgentRole = role.empty() ? type : role;
        }
      }
    }
  }
  // A parent alone is enough to make a subagent, even without a source object.
  if (threadSource == "subagent" || !m.ParentID.empty()) m.Subagent = true;
  out = std::move(m);
  return true;
}

Meta ReadMeta(const std::string& path) {
  const std::string line = firstLineOf(path);
  if (line.empty()) return {};
  auto doc = json::Parse(line);
  if (!doc || !doc->is_object()) return {};
  Fields record(*doc);
  if (record.Str("type") != "session_meta" || !record.ok()) return {};
  // The record's time must have its type too, or the line does not decode.
  record.Str("timestamp");
  if (!record.ok()) return {};
  const json::Value* payload = record.Raw("payload");
  Meta meta;
  if (payload == nullptr || !metaOf(*payload, meta)) return {};
  return meta;
}

Meta cachedMeta(const std::string& path) {
  MetaCache& cache = metaCache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.metas.find(path); it != cache.metas.end()) return it->second;
  }
  // The file is read without the lock, so two threads may read the same path at once; both then
  // store their result and the later one stays.
  Meta meta = ReadMeta(path);
  // Not cached, so a file whose first line is not complete yet is read again on the next call.
  if (meta.ID.empty()) return meta;
  std::lock_guard lock(cache.mu);
  // Emptied as a whole at the limit; dropped entries are read again when asked for.
  if (cache.metas.size() >= kMetaCacheLimit) cache.metas = {};
  cache.metas.insert_or_assign(path, meta);
  return meta;
}

}  // namespace pellora::codex
