/*
 * Keeps what parsing one transcript line must know about others: tool calls and results, prompts,
 * turn ends and spawned subagents. ParserFor ties a parser to its transcript's shared state, and
 * LastPrompt and TurnEnded query that same state by path. A bounded table under its own lock maps
 * paths to states, and each state guards its contents with a separate mutex.
 */
#include "antigravity/state.h"

#include <list>

#include "antigravity/steps.h"
#include "antigravity/subagents.h"
#include "antigravity/transcript.h"
#include "base/strings.h"

namespace pellora::antigravity {
namespace {

// The table of states, least recently asked for at the back of `order`.
struct stateTable {
  std::mutex mu;  // the table lock
  std::list<std::string> order;
  struct held {
    std::shared_ptr<convState> state;
    // A list iterator stays valid when its element is spliced, so moving a path to the front needs
    // no update here.
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, held> byPath;
};

stateTable& states() {
  // Never freed, so threads still running at process exit don't meet a destroyed table.
  static stateTable* const table = new stateTable;
  return *table;
}

}  // namespace

// The caller must hold `mu`. All five collections are dropped together once their sum exceeds the
// limit. The check runs before an insertion, so the sum can pass the limit until the next call.
void convState::bound() {
  const std::size_t held =
      (children ? children->size() : 0) + calls.size() + early.size() + prompts.size() + ends.size();
  if (held <= kStateEntryLimit) return;
  children.reset();
  calls.clear();
  early.clear();
  prompts.clear();
  ends.clear();
}

void convState::spawned(std::int64_t index, const std::vector<std::string>& ids) {
  std::lock_guard lock(mu);
  bound();
  if (!children) children.emplace();
  // The first index stored for a child stays; a repeated spawn doesn't move it.
  for (const std::string& id : ids) children->try_emplace(id, index);
}

std::optional<std::int64_t> convState::spawnOf(const std::string& conversation, const std::string& child) {
  {
    // The lock covers only the lookup: the record is read without it, and `spawned` takes it
    // again.
    std::lock_guard lock(mu);
    if (children) {
      if (auto it = children->find(child); it != children->end()) return it->second;
    }
  }
  auto record = SubagentRecordOf(BrainOfTranscript(path_), child);
  if (!record || record->Parent != conversation) return std::nullopt;
  spawned(record->SpawnStepIndex, {child});
  return record->SpawnStepIndex;
}

// True means the call is already known and the result can be used now; false means it is held, or
// was held before. For example pair(7) holds the result, call(7) returns it, and another pair(7)
// is still false because the entry stays in `early`, so the result isn't delivered twice.
bool convState::pair(std::int64_t index, const convo::ToolResult& result) {
  std::lock_guard lock(mu);
  if (early.contains(index)) return false;
  if (calls.contains(index)) return true;
  bound();
  early.emplace(index, result);
  return false;
}

std::optional<convo::ToolResult> convState::call(std::int64_t index) {
  std::lock_guard lock(mu);
  bound();
  calls.insert(index);
  if (auto it = early.find(index); it != early.end()) return it->second;
  return std::nullopt;
}

void convState::prompt(std::int64_t index, base::Time at) {
  std::lock_guard lock(mu);
  bound();
  prompts.try_emplace(index, at);
}

// Gives the time since the turn's prompt, or zero when no start is known. With a prompt at 3,
// end(8) measures from 3; end(10) with no newer prompt finds the answer at 8 after that prompt and
// gives zero.
base::Duration convState::end(std::int64_t index, base::Time at) {
  std::lock_guard lock(mu);
  bound();
  ends.insert(index);
  const std::int64_t floor = std::max<std::int64_t>(0, index - kTurnLookBack);
  // The nearest prompt and the nearest final answer before `index`, within
  // the look-back; an answer nearer than the prompt means no start.
  std::optional<std::int64_t> lastEnd;
  // lower_bound leaves out `index` itself, so parsing the same final answer again doesn't count it
  // as an earlier one.
  if (auto it = ends.lower_bound(index); it != ends.begin()) {
    if (const std::int64_t before = *std::prev(it); before >= floor) lastEnd = before;
  }
  auto p = prompts.lower_bound(index);
  if (p == prompts.begin()) return base::Duration(0);
  --p;
  if (p->first < floor || (lastEnd && *lastEnd >= p->first)) return base::Duration(0);
  const base::Time start = p->second;
  if (start.IsZero() || at.IsZero() || at.Before(start)) return base::Duration(0);
  return at.Sub(start);
}

std::optional<std::int64_t> convState::lastPrompt() {
  std::lock_guard lock(mu);
  if (prompts.empty()) return std::nullopt;
  return prompts.rbegin()->first;
}

// Without a prompt the turn counts as ended, also after `bound` has emptied the state. With
// prompts at 3 and 9 and an end at 8, the turn is still open.
bool convState::turnEnded() {
  std::lock_guard lock(mu);
  if (prompts.empty()) return true;
  return !ends.empty() && *ends.rbegin() > prompts.rbegin()->first;
}

std::shared_ptr<convState> stateFor(const std::string& path) {
  if (ConversationOfTranscript(path).empty()) return nullptr;
  stateTable& t = states();
  std::lock_guard lock(t.mu);
  if (auto it = t.byPath.find(path); it != t.byPath.end()) {
    t.order.splice(t.order.begin(), t.order, it->second.at);
    return it->second.state;
  }
  // One state goes, the least recently asked for: live sessions keep theirs.
  while (t.byPath.size() >= kStateLimit) {
    // The map entry goes first because its key is read from the back of `order`.
    t.byPath.erase(t.order.back());
    t.order.pop_back();
  }
  t.order.push_front(path);
  auto made = std::make_shared<convState>(path);
  t.byPath.emplace(path, stateTable::held{made, t.order.begin()});
  return made;
}

std::size_t statesHeld() {
  stateTable& t = states();
  std::lock_guard lock(t.mu);
  return t.byPath.size();
}

convo::Parser ParserFor(const std::string& path) {
  std::string conversation = ConversationOfTranscript(path);
  // The parser shares ownership, so its state outlives eviction from the table; a later lookup of
  // the path then creates a separate one. It is null for a path that names no conversation.
  std::shared_ptr<convState> state = stateFor(path);
  return [conversation = std::move(conversation), state = std::move(state)](std::string_view line) {
    return parseStep(line, conversation, state.get());
  };
}

std::optional<std::int64_t> LastPrompt(const std::string& path) {
  auto state = stateFor(path);
  return state ? state->lastPrompt() : std::nullopt;
}

bool TurnEnded(const std::string& path) {
  auto state = stateFor(path);
  // No state gives false, unlike a state without prompts, which gives true.
  return state && state->turnEnded();
}

// Turns a message from a spawned subagent into a result for the step that spawned it: the tool-use
// id is derived from the spawn index. Messages from the conversation itself, from tasks, or from
// senders without a matching spawn give nothing.
std::optional<convo::ToolResult> subagentReport(const std::string& conversation, const step& s, convState* state) {
  if (conversation.empty() || !state || s.source == "SYSTEM_SDK") return std::nullopt;
  auto m = messageFrom(s.content);
  if (!m) return std::nullopt;
  if (m->sender == conversation || base::Contains(m->sender, "/task-") || !isUUID(m->sender)) return std::nullopt;
  auto spawnedAt = state->spawnOf(conversation, m->sender);
  if (!spawnedAt) return std::nullopt;
  convo::ToolResult r;
  r.ToolUseID = stepUUID(conversation, *spawnedAt);
  r.Content = m->text;
  r.Subagent = true;
  return r;
}

}  // namespace pellora::antigravity
