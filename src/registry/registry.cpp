/*
 * Keeps a table of sessions in memory, keyed by session id, and mirrors it to a JSON file. New
 * fills the table from the file; afterwards Update and Prune change only memory and set `dirty`,
 * and the changes reach the disk when Save is called. Readers copy records under a shared lock on
 * `mu` and sort the copies after releasing it, so callers never hold references into the table.
 * Save also takes `saving`, always before `mu`.
 */
#include "registry/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "base/atomic_write.h"
#include "base/files.h"
#include "base/path.h"
#include "json/record.h"

namespace pellora::registry {
namespace {

// The whole content of state.json.
struct persisted {
  // Save writes 1 here; New reads the value but does not act on it.
  int Version = 0;
  // Entries that are null in the file are skipped when loading.
  std::vector<std::optional<Session>> Sessions;
};

void to_json(json::Value& j, const persisted& v) {
  json::Writer w(j);
  w.Always("version", v.Version);
  w.Always("sessions", v.Sessions);
}

void from_json(json::Reader& r, persisted& v) {
  r.Read("version", v.Version);
  r.Read("sessions", v.Sessions);
}

// Decides whether a session's "waiting" member is written at all. A field added to Waiting must be
// tested here too, or a record with only that field set would be lost on saving.
bool isZero(const protocol::Waiting& w) {
  return w.kind.empty() && w.tool.empty() && w.since.IsZero() && w.agent_id.empty() && !w.prompt &&
         !w.question && !w.peer_message;
}

// The records of `list` that `keep` (when given) answers true for, newest
// LastSeen first, ties in their order. Records are large, so the sort moves
// indices and each record is moved once.
std::vector<Session> newestFirst(std::vector<Session> list,
                                 const std::function<bool(const Session&)>& keep = nullptr) {
  // For LastSeen values 10:00, 12:00 and 11:00 with nothing filtered out, the sorted indices are
  // 1, 2, 0. The moves come last because the comparison still reads `list`.
  std::vector<std::size_t> order;
  order.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!keep || keep(list[i])) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return list[a].LastSeen.After(list[b].LastSeen); });
  std::vector<Session> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move(list[i]));
  return out;
}

// The limit is inclusive: a record aged exactly kPruneAge is old.
bool isOld(const Session& s, base::Time now) { return now.Sub(s.LastSeen) >= kPruneAge; }

}  // namespace

// The member names must match those in from_json below; a field added to only one of the two would
// not survive a save and a reload.
void to_json(json::Value& j, const Session& v) {
  json::Writer w(j);
  w.Always("session_id", v.SessionID);
  w.Always("cwd", v.Cwd);
  w.Always("project", v.Project);
  w.Always("transcript_path", v.TranscriptPath);
  w.OmitEmpty("git_branch", v.GitBranch);
  w.Always("identity", v.Identity);
  w.Always("activity", v.Activity);
  w.OmitEmpty("last_answer", v.LastAnswer);
  w.OmitEmpty("nested", v.Nested);
  w.OmitEmpty("ordinal", v.Ordinal);
  w.OmitEmpty("custom_name", v.CustomName);
  w.OmitEmpty("continued_in", v.ContinuedIn);
  w.OmitEmpty("resumed_at", v.ResumedAt);
  w.OmitEmpty("harness", v.Harness);
  w.OmitEmpty("app_server", v.AppServer);
  w.OmitEmpty("claude_pid", v.ClaudePID);
  w.OmitEmpty("stopped_at", v.StoppedAt);
  w.OmitEmpty("host", v.Host);
  if (!isZero(v.Waiting)) w.Always("waiting", v.Waiting);
  w.OmitEmpty("mux_session", v.MuxSession);
  w.OmitEmpty("mux_pane", v.MuxPane);
  w.Always("first_seen", v.FirstSeen);
  w.Always("last_seen", v.LastSeen);
}

void from_json(json::Reader& r, Session& v) {
  r.Read("session_id", v.SessionID);
  r.Read("cwd", v.Cwd);
  r.Read("project", v.Project);
  r.Read("transcript_path", v.TranscriptPath);
  r.Read("git_branch", v.GitBranch);
  r.Read("identity", v.Identity);
  r.Read("activity", v.Activity);
  r.Read("last_answer", v.LastAnswer);
  r.Read("nested", v.Nested);
  r.Read("ordinal", v.Ordinal);
  r.Read("custom_name", v.CustomName);
  r.Read("continued_in", v.ContinuedIn);
  r.Read("resumed_at", v.ResumedAt);
  r.Read("harness", v.Harness);
  r.Read("app_server", v.AppServer);
  r.Read("claude_pid", v.ClaudePID);
  r.Read("stopped_at", v.StoppedAt);
  r.Read("host", v.Host);
  r.Read("waiting", v.Waiting);
  r.Read("mux_session", v.MuxSession);
  r.Read("mux_pane", v.MuxPane);
  r.Read("first_seen", v.FirstSeen);
  r.Read("last_seen", v.LastSeen);
}

base::Result<std::unique_ptr<Registry>> Registry::New(const std::string& path) {
  std::unique_ptr<Registry> reg(new Registry(path));
  auto content = base::ReadFile(path);
  if (!content) {
    // A missing file is a first start with an empty table. Other read errors and bad JSON are
    // returned, so no empty registry exists whose Save could overwrite a file that failed to load.
    if (content.error().Is(base::ErrorKind::kNotFound)) return reg;
    return base::Fail(content.error());
  }
  auto file = json::Decode<persisted>(*content);
  if (!file) return base::Fail(file.error());
  for (auto& entry : file->Sessions) {
    // Entries without an id have no key and are dropped. If an id occurs twice, the later entry
    // replaces the earlier one.
    if (!entry || entry->SessionID.empty()) continue;
    std::string id = entry->SessionID;
    reg->sessions.insert_or_assign(std::move(id), std::move(*entry));
  }
  return reg;
}

// Creates the record if the id is new, then runs `change` with `mu` held exclusively. The callback
// must therefore be quick and must not call back into this registry, which would deadlock.
Session Registry::Update(const std::string& id, const std::function<void(Session&)>& change) {
  std::unique_lock lock(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) {
    Session fresh;
    fresh.SessionID = id;
    // Set only at creation. For an existing record, LastSeen moves only if `change` sets it.
    fresh.FirstSeen = fresh.LastSeen = base::Time::Now();
    it = sessions.emplace(id, std::move(fresh)).first;
  }
  change(it->second);
  // Set whether or not the callback altered anything. The copy returned next is made before the
  // lock is released.
  dirty = true;
  return it->second;
}

std::optional<Session> Registry::Get(const std::string& id) const {
  std::shared_lock lock(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

std::vector<Session> Registry::All() const {
  std::vector<Session> out;
  {
    std::shared_lock lock(mu);
    out.reserve(sessions.size());
    for (const auto& [id, s] : sessions) out.push_back(s);
  }
  return newestFirst(std::move(out));
}

std::vector<Session> Registry::Live(base::Duration window) const {
  // The comparison below is strict: at 12:00:00 with a ten-minute window, a record last seen at
  // 11:50:00 is left out and one at 11:50:01 is included.
  const base::Time cutoff = base::Time::Now().Add(-window);
  std::vector<Session> out;
  {
    std::shared_lock lock(mu);
    for (const auto& [id, s] : sessions) {
      if (s.LastSeen.After(cutoff)) out.push_back(s);
    }
  }
  return newestFirst(std::move(out));
}

// Records with no process id are skipped. `alive` runs on copies after the lock is released, so it
// may be slow or use the registry; an empty function accepts all candidates.
std::vector<Session> Registry::LiveBy(const std::function<bool(const Session&)>& alive) const {
  std::vector<Session> candidates;
  {
    std::shared_lock lock(mu);
    candidates.reserve(sessions.size());
    for (const auto& [id, s] : sessions) {
      if (s.ClaudePID != 0) candidates.push_back(s);
    }
  }
  return newestFirst(std::move(candidates), alive);
}

std::vector<Session> Registry::LiveByProcess(const std::function<bool(std::int64_t pid)>& alive) const {
  // LiveBy has already dropped records whose pid is 0, so `alive` is not asked about 0.
  return LiveBy([&](const Session& s) { return alive(s.ClaudePID); });
}

base::Status Registry::Save() {
  // Held through the write as well, so two saves cannot finish in the wrong order and leave an
  // older snapshot on disk.
  std::lock_guard serial(saving);
  persisted file;
  file.Version = 1;
  {
    std::unique_lock lock(mu);
    if (!dirty) return {};
    // std::map keeps the ids in ascending byte order, the order of the file.
    file.Sessions.reserve(sessions.size());
    for (const auto& [id, s] : sessions) file.Sessions.emplace_back(s);
    // Cleared together with taking the snapshot, not after writing. An Update during the write
    // sets it again, and the next Save picks that change up.
    dirty = false;
  }
  base::Status written = [&]() -> base::Status {
    auto encoded = json::Encode(file, json::Indent::kTwoSpaces);
    if (!encoded) return base::Fail(encoded.error());
    encoded->push_back('\n');
    return write(*encoded);
  }();
  if (!written) {
    // Nothing reached the disk: keep the table marked changed so that the
    // next save tries again instead of waiting for another change.
    std::unique_lock lock(mu);
    dirty = true;
  }
  return written;
}

base::Status Registry::write(const std::string& data) const {
  // Flushed before the rename, so that a crash cannot leave an empty
  // state.json in place of the old one.
  return base::WriteFileAtomic(path, data, 0600, ".state-*.json");
}

// Takes `mu` itself, so it must be called without it. The pointers in `newest` stay valid because
// the map cannot change while the lock is held.
std::vector<Session> Registry::pruneCandidatesLocked(base::Time now) {
  std::unique_lock lock(mu);
  std::vector<const Session*> newest;
  newest.reserve(sessions.size());
  for (const auto& [id, s] : sessions) newest.push_back(&s);
  std::stable_sort(newest.begin(), newest.end(),
                   [](const Session* a, const Session* b) { return a->LastSeen.After(b->LastSeen); });

  // The newest record of each (project, voice) pair stays, so that a new
  // session of the project can be given a voice its ended sessions had.
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> protectedIDs;
  for (const Session* s : newest) {
    if (s->Project.empty() || s->Identity.voice.empty()) continue;
    // The list runs from newest to oldest, so the first insertion of a pair belongs to its newest
    // record. With two records of project "a" and voice "x", the later one is protected and the
    // older one can become a candidate.
    if (pairs.emplace(s->Project, s->Identity.voice).second) protectedIDs.insert(s->SessionID);
  }

  std::vector<Session> candidates;
  for (const auto& [id, s] : sessions) {
    if (!protectedIDs.contains(id) && isOld(s, now)) candidates.push_back(s);
  }
  return candidates;
}

// Works in two stages so that `keep` runs without the lock: choose copies of old records, ask
// `keep` about them, then lock again and erase by id. Returns the number actually erased, which
// can be smaller than the number chosen.
int Registry::Prune(base::Time now, const std::function<bool(const Session&)>& keep) {
  const std::vector<Session> candidates = pruneCandidatesLocked(now);
  if (candidates.empty()) return 0;
  std::vector<std::string> doomed;
  for (const Session& s : candidates) {
    if (keep && keep(s)) continue;
    doomed.push_back(s.SessionID);
  }
  if (doomed.empty()) return 0;

  std::unique_lock lock(mu);
  int removed = 0;
  for (const std::string& id : doomed) {
    auto it = sessions.find(id);
    // Touched since the candidates were chosen: no longer old, it stays.
    if (it == sessions.end() || !isOld(it->second, now)) continue;
    sessions.erase(it);
    ++removed;
  }
  // An unchanged table is not marked, so pruning nothing does not cause a write.
  if (removed > 0) dirty = true;
  return removed;
}

}  // namespace pellora::registry
