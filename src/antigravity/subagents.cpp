/*
 * Finds out which conversation spawned which, from the small JSON records agy keeps under a
 * parent's directory. Walking down, `Descendants` lists directories level by level; walking up,
 * `RootOf` and `SubagentOf` ask `SubagentRecordOf`, which searches the directories of all parents
 * and caches both hits and misses. The parent's id comes from the record's path, not from its
 * content. Two text helpers pull senders and child ids out of step messages.
 */
#include "antigravity/subagents.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include <re2/re2.h>

#include "antigravity/steps.h"
#include "antigravity/transcript.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "json/record.h"

namespace pellora::antigravity {

void from_json(json::Reader& r, SubagentRecord::descriptor& v) {
  r.Read("typeName", v.TypeName);
  r.Read("role", v.Role);
}

void from_json(json::Reader& r, SubagentRecord& v) {
  r.Read("conversationId", v.ConversationID);
  r.Read("subagentDescriptor", v.Descriptor);
  r.Read("state", v.State);
  r.Read("spawnStepIndex", v.SpawnStepIndex);
}

namespace {

// A failed search is believed for this long, sparing a directory scan on each question; a record
// written meanwhile may go unnoticed until then unless `rememberSubagent` is told of it.
constexpr base::Duration kMissFor = base::seconds(60);

struct recordCache {
  std::mutex mu;  // subagentMu: guards both tables, never held across file access
  std::unordered_map<std::string, SubagentRecord> known;
  std::unordered_map<std::string, base::Time> misses;
};

// The cache is not destroyed at exit, so late callers on other threads still find its mutex.
recordCache& cache() {
  static recordCache* const c = new recordCache;
  return *c;
}

// A zero byte cannot occur in a path, so two different pairs cannot join into the same key. It
// must be the character: a "\0" literal would append nothing.
std::string keyOf(const std::string& brain, const std::string& id) { return brain + '\0' + id; }

// Empties the whole table at the limit instead of picking entries to evict; what is lost can be
// read from disk again. It has to run before the insertion, with the lock held.
template <class Table>
void boundTable(Table& table) {
  if (table.size() >= kSubagentCacheLimit) table = Table{};
}

}  // namespace

std::string SubagentRecord::Name() const {
  if (std::string role = base::TrimSpace(Descriptor.Role); !role.empty()) return role;
  const std::string type = base::TrimSpace(Descriptor.TypeName);
  // The type "self" says nothing useful to a reader, so it counts as no name. Otherwise a type
  // such as "code_reviewer" reads as "code reviewer".
  if (type.empty() || type == "self") return "";
  return base::ReplaceAll(type, "_", " ");
}

// Gives the id that the spawning tool call carries in the parent's feed: parent "c" and spawn
// index 9 make "c:9".
std::string SubagentRecord::CallID() const { return stepUUID(Parent, SpawnStepIndex); }

std::string subagentsDir(std::string_view brain, std::string_view parent) {
  return base::Join(brain, parent, ".system_generated", "subagents");
}

std::optional<SubagentRecord> readSubagentRecord(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  auto record = json::Decode<SubagentRecord>(*data);
  if (!record) return std::nullopt;
  std::string stem = base::Base(path);
  if (stem.size() >= 5 && base::HasSuffix(stem, ".json")) stem.resize(stem.size() - 5);
  // The file name stands in for a missing id, so it must be a UUID as well to pass the check
  // below.
  if (record->ConversationID.empty()) record->ConversationID = stem;
  if (!isUUID(record->ConversationID)) return std::nullopt;
  // The path ends in parent, `.system_generated`, `subagents` and the file. Three `Dir` calls
  // remove the last three parts, and `Base` then yields the parent.
  record->Parent = base::Base(base::Dir(base::Dir(base::Dir(path))));
  if (!isUUID(record->Parent)) return std::nullopt;
  return std::move(*record);
}

std::vector<SubagentRecord> SubagentsOf(const std::string& brain, const std::string& parent) {
  std::vector<SubagentRecord> out;
  auto files = base::Glob(base::Join(subagentsDir(brain, parent), "*.json"));
  if (!files) return out;
  for (const std::string& file : *files) {
    if (auto record = readSubagentRecord(file)) out.push_back(std::move(*record));
  }
  return out;
}

std::vector<SubagentRecord> Descendants(const std::string& brain, const std::string& root) {
  std::vector<SubagentRecord> out;
  // Seeding the set with the root keeps a cycle from listing the root as its own descendant, and a
  // child recorded under two parents is taken once.
  std::set<std::string> seen{root};
  std::vector<std::string> frontier{root};
  for (int level = 0; level < kSubagentDepth && !frontier.empty(); ++level) {
    std::vector<std::string> next;
    for (const std::string& id : frontier) {
      for (SubagentRecord& record : SubagentsOf(brain, id)) {
        if (!seen.insert(record.ConversationID).second) continue;
        // The id is copied to the next level before the record is moved into the output; the other
        // order would read a moved-from string.
        next.push_back(record.ConversationID);
        out.push_back(std::move(record));
      }
    }
    frontier = std::move(next);
  }
  return out;
}

std::optional<SubagentRecord> SubagentRecordOf(const std::string& brain, const std::string& conversation,
                                               base::Time now) {
  if (conversation.empty() || !isUUID(conversation)) return std::nullopt;
  const std::string key = keyOf(brain, conversation);
  recordCache& c = cache();
  {
    // The lock covers just the table lookups and is released before the directory search, so slow
    // disks do not hold up other callers.
    std::lock_guard lock(c.mu);
    if (auto it = c.known.find(key); it != c.known.end()) return it->second;
    if (auto it = c.misses.find(key); it != c.misses.end() && now.Sub(it->second) < kMissFor) return std::nullopt;
  }
  if (auto files = base::Glob(base::Join(brain, "*", ".system_generated", "subagents", conversation + ".json"))) {
    for (const std::string& file : *files) {
      auto record = readSubagentRecord(file);
      // A record naming a conversation as its own parent is passed over; otherwise `RootOf` would
      // step onto the same id until its depth ran out.
      if (!record || record->Parent == conversation) continue;
      // `rememberSubagent` takes the cache's lock itself, and the mutex is not recursive, so this
      // call has to happen with the lock released.
      rememberSubagent(brain, *record);
      return record;
    }
  }
  std::lock_guard lock(c.mu);
  boundTable(c.misses);
  c.misses[key] = now;
  return std::nullopt;
}

std::optional<SubagentRecord> SubagentRecordOf(const std::string& brain, const std::string& conversation) {
  return SubagentRecordOf(brain, conversation, base::Time::Now());
}

void rememberSubagent(const std::string& brain, const SubagentRecord& record) {
  const std::string key = keyOf(brain, record.ConversationID);
  recordCache& c = cache();
  std::lock_guard lock(c.mu);
  boundTable(c.known);
  c.known[key] = record;
  // Clearing the miss keeps the two tables from disagreeing about one conversation.
  c.misses.erase(key);
}

std::optional<std::string> SubagentOf(const std::string& transcript) {
  const std::string id = ConversationOfTranscript(transcript);
  if (id.empty()) return std::nullopt;
  auto record = SubagentRecordOf(BrainOfTranscript(transcript), id);
  if (!record) return std::nullopt;
  return record->Parent;
}

// Climbs one parent at a time until a conversation has no record. If A was spawned by B and B by
// C, the answer for A is C with `moved` true; the depth limit ends the climb should the records
// form a loop.
root RootOf(const std::string& brain, const std::string& conversation) {
  root r{conversation, false};
  for (int i = 0; i < kSubagentDepth; ++i) {
    auto record = SubagentRecordOf(brain, r.id);
    if (!record) break;
    r.id = record->Parent;
    r.moved = true;
  }
  return r;
}

std::optional<message> messageFrom(std::string_view text) {
  // The literal check rejects ordinary texts before the costlier pattern runs.
  if (text.find("[Message]") == std::string_view::npos) return std::nullopt;
  std::string sender, body;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), agyPatterns().message, &sender, &body)) {
    return std::nullopt;
  }
  return message{std::move(sender), base::TrimSpace(body)};
}

std::vector<std::string> createdSubagents(std::string_view content) {
  std::vector<std::string> out;
  const std::size_t at = content.find("Created the following subagents:");
  if (at == std::string_view::npos) return out;
  // The search begins at the announcement, so ids quoted earlier in the text are ignored. The loop
  // below consumes the text match by match and returns the ids in their written order, repeats
  // included.
  re2::StringPiece rest(content.data() + at, content.size() - at);
  std::string id;
  while (re2::RE2::FindAndConsume(&rest, agyPatterns().createdId, &id)) out.push_back(id);
  return out;
}

}  // namespace pellora::antigravity
