/*
 * Turns rollout lines into transcript entries. A line is decoded once, its type picks the branch,
 * and the payload goes on to the branch's reader or becomes a notice when the type is unknown.
 * ParserFor keeps one parser per path, because a parser carries a history mode and a set of
 * ignored ids from line to line; lines without a known rollout share a default parser. Several
 * threads may hold the same parser, so the cache and each ignored set have their own mutex.
 */
#include "codex/parse.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "codex/fields.h"
#include "codex/rollout.h"
#include "harness/oncelog.h"
#include "json/parse.h"

namespace pellora::codex {
namespace {

constexpr std::size_t kParserCacheLimit = 1024;
constexpr std::size_t kIgnoredLimit = 4096;

struct ParserCache {
  std::mutex mu;  // held through a whole ParserFor, its first-line read included
  std::unordered_map<std::string, std::shared_ptr<parser>> parsers;
};

ParserCache& parserCache() {
  static ParserCache* const cache = new ParserCache;
  return *cache;
}

// Paginated mode is the choice for lines whose session_meta has not been seen. The object is never
// freed, so handed-out parsers stay usable during exit.
const std::shared_ptr<parser>& defaultParser() {
  static const std::shared_ptr<parser>* const shared = new std::shared_ptr<parser>(std::make_shared<parser>(kPaginated));
  return *shared;
}

harness::OnceLog& unknownLog() {
  static harness::OnceLog* const log = new harness::OnceLog;
  return *log;
}

void logUnknown(std::string_view kind) {
  unknownLog().Once(std::string(kind),
                    "codex: a rollout record of kind %s is not one Pellora reads (checked against Codex %s); it is "
                    "shown in the feed as a placeholder",
                    kind, kCodexVersion);
}

// The lambda copies the shared pointer, so a parser lives on with its holder after the cache drops
// it.
convo::Parser handOut(const std::shared_ptr<parser>& p) {
  return [p](std::string_view line) { return p->parse(line); };
}

// Record types that carry nothing the transcript shows.
bool silentRecord(std::string_view type) {
  return type == "compacted" || type == "world_state" || type == "realtime_item" || type == "retained_context" ||
         type == "token_usage_record" || type == "security_risk_score" ||
         type == "inter_agent_communication_metadata";
}

}  // namespace

// Holding the lock from lookup to insert keeps two callers with the same path from making two
// parsers with separate ignored ids.
convo::Parser ParserFor(const std::string& path) {
  ParserCache& cache = parserCache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.parsers.find(path); it != cache.parsers.end()) return handOut(it->second);
  const Meta meta = ReadMeta(path);
  // Not cached, so a later call reads the file again and can get a parser of its own once
  // session_meta is there.
  if (meta.ID.empty()) return handOut(defaultParser());
  // Any mode other than paginated, an empty one included, is read as legacy.
  const std::string_view mode = meta.HistoryMode == kPaginated ? kPaginated : kLegacy;
  // Empties the whole cache at 1024 paths. A path asked for again then gets a fresh parser, with
  // no ignored ids.
  if (cache.parsers.size() >= kParserCacheLimit) cache.parsers = {};
  auto made = std::make_shared<parser>(mode);
  cache.parsers.emplace(path, made);
  return handOut(made);
}

std::optional<convo::Entry> parseWithDefault(std::string_view line) { return defaultParser()->parse(line); }

void SetLogf(base::LogFunc logf) { unknownLog().Set(std::move(logf)); }

void unsetLogf() { unknownLog().Unset(); }

// The id depends on the content alone, so reading a line again gives the same id. Trimming first
// keeps a trailing newline from changing it; 12 bytes of hash make 24 hex digits after the prefix.
std::string lineID(std::string_view line) {
  return "codex-" + base::HexEncode(base::Sha256(base::TrimSpace(line)).substr(0, 12));
}

// The kind is the key for logging once, but a notice entry is made for each such line.
convo::Entry unknown(std::string_view line, std::string_view kind, base::Time t) {
  logUnknown(kind);
  return noticeEntry(lineID(line), "unknown:" + std::string(kind),
                     "Codex recorded something Pellora does not read yet (" + std::string(kind) + ").", t);
}

EntryOrNone parser::parse(std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  Fields record(*doc);
  const std::string timestamp = record.Str("timestamp");
  const std::string type = record.Str("type");
  if (!record.ok() || type.empty()) return std::nullopt;
  base::Time t;
  // A timestamp that does not parse leaves t at its default; the record is still read.
  if (auto parsed = base::ParseRFC3339(timestamp)) t = *parsed;
  const json::Value* raw = record.Raw("payload");
  // The payload is a reference into doc, so doc must stay alive until the branch has returned. A
  // missing payload is read as null from here on, while raw still tells the two apart.
  const json::Value& payload = raw != nullptr ? *raw : nullValue();

  if (type == "session_meta") {
    if (raw == nullptr) return std::nullopt;
    Meta meta;
    if (!metaOf(payload, meta)) return std::nullopt;
    convo::Entry e = entryOf("system", "session_meta", "", t);
    e.SessionID = meta.ID;
    e.Cwd = meta.Cwd;
    e.GitBranch = meta.Branch;
    return e;
  }
  if (type == "turn_context") {
    if (raw == nullptr) return std::nullopt;
    Fields f(payload);
    std::string cwd = f.Str("cwd");
    if (!f.ok()) return std::nullopt;
    convo::Entry e = entryOf("system", "turn_context", "", t);
    e.Cwd = std::move(cwd);
    return e;
  }
  if (type == "event_msg") return event(line, payload, t);
  if (type == "response_item") {
    // In paginated mode response items are only looked at as agent mail; legacy mode reads them in
    // full.
    return mode_ == kPaginated ? agentMail(line, payload, t) : responseItem(line, payload, t);
  }
  if (type == "inter_agent_communication") return agentMail(line, payload, t);
  // Only a missing payload is dropped here. An unknown type with an explicit null payload still
  // becomes a notice.
  if (silentRecord(type) || raw == nullptr) return std::nullopt;
  return unknown(line, type, t);
}

void parser::ignore(const std::string& id) {
  std::lock_guard lock(mu_);
  // Bounds memory by forgetting all ids at 4096, so an id ignored before that point is no longer
  // recognised afterwards.
  if (ignored_.size() >= kIgnoredLimit) ignored_ = {};
  ignored_.insert(id);
}

bool parser::isIgnored(const std::string& id) {
  std::lock_guard lock(mu_);
  return ignored_.contains(id);
}

convo::Entry entryOf(std::string type, std::string subtype, std::string id, base::Time t) {
  convo::Entry e;
  e.Type = std::move(type);
  e.Subtype = std::move(subtype);
  // Reads e.Type, since type has already been moved from. Other types, such as "system", get no
  // role.
  if (e.Type == "assistant" || e.Type == "user") e.Role = e.Type;
  e.UUID = std::move(id);
  e.Timestamp = t;
  return e;
}

convo::Entry assistantEntry(std::string id, base::Time t) { return entryOf("assistant", "", std::move(id), t); }

convo::Entry noticeEntry(std::string id, std::string notice, std::string text, base::Time t) {
  convo::Entry e = entryOf("system", "notice", std::move(id), t);
  e.Notice = std::move(notice);
  e.Texts = {std::move(text)};
  return e;
}

std::shared_ptr<const json::Value> inputOf(json::Value v) { return std::make_shared<const json::Value>(std::move(v)); }

// Puts a call and its result in one entry. The entry, the use and the result carry the same id,
// which is copied each time because it is needed again; only the other arguments are moved.
convo::Entry toolStep(std::string id, std::string name, std::shared_ptr<const json::Value> input, std::string content,
                      bool is_error, base::Time t) {
  convo::Entry e = assistantEntry(id, t);
  e.ToolUses.push_back({id, std::move(name), std::move(input)});
  e.ToolResults.push_back({id, std::move(content), is_error, false});
  return e;
}

}  // namespace pellora::codex
