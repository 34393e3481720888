// The per-thread state with its bounded seen-sets, the value types the
// client hands out, and the event queue to the one delivery task.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/strings.h"
#include "codex/appserver/internal.h"

namespace pellora::appserver {

// Keeps what the client knows about each thread and passes events to the delivery task. The wire
// functions turn JSON into value types and leave unusable values empty instead of failing, and
// threadState merges them with what was known before. Bounded seenSets remember ids so that
// repeats can be told apart from news. threadState takes no lock itself, while eventQueue has its
// own mutex.
bool ThreadStatus::WaitingOnApproval() const {
  return std::find(ActiveFlags.begin(), ActiveFlags.end(), "waitingOnApproval") != ActiveFlags.end();
}

bool ThreadStatus::WaitingOnUserInput() const {
  return std::find(ActiveFlags.begin(), ActiveFlags.end(), "waitingOnUserInput") != ActiveFlags.end();
}

bool ThreadStatus::Equal(const ThreadStatus& other) const {
  if (Type != other.Type || ActiveFlags.size() != other.ActiveFlags.size()) return false;
  // Copies are sorted, so flag order does not matter but repeats do: {x, x} and {x, y} have equal
  // size and still differ.
  auto a = ActiveFlags;
  auto b = other.ActiveFlags;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

std::string ThreadStatus::String() const {
  if (ActiveFlags.empty()) return Type;
  return Type + " (" + base::Join(ActiveFlags, ", ") + ")";
}

std::string Item::ClientID() const {
  if (Type != "userMessage" || !Raw_) return "";
  return strOf(member(*Raw_, "clientId"));
}

Item parseItem(const Raw& raw) {
  Item it;
  it.Raw_ = raw;
  if (!raw || !raw->is_object()) return it;
  auto type = strMember(*raw, "type");
  auto id = strMember(*raw, "id");
  auto text = strMember(*raw, "text");
  // All three members are decoded before one is stored, so a wrong type in any of them leaves the
  // item with its raw JSON alone.
  if (!type || !id || !text) return it;  // does not decode: no id
  it.Type = *type;
  it.ID = *id;
  if (it.Type == "agentMessage") it.Text = *text;
  return it;
}

namespace {

// A whole number that fits an int64; none for a fraction, a number out of
// range or any other value (a double cast to an integer out of its range is
// undefined).
std::optional<std::int64_t> exactInt(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  // Unsigned values must be tested first, because is_number_integer is true for them as well.
  // 18446744073709551615 is above the int64 maximum and gives none here, where the later branch
  // would convert it.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<base::Time> unixOf(const json::Value* v) {
  auto sec = exactInt(v);
  if (!sec) return std::nullopt;
  return base::Time::Unix(*sec, 0);
}

// Folds a missing or unusable number into 0, for callers that need no difference between the two.
std::int64_t intOf(const json::Value* v) { return exactInt(v).value_or(0); }

TokenBreakdown breakdownOf(const json::Value* v) {
  TokenBreakdown b;
  if (v == nullptr) return b;
  b.TotalTokens = intOf(member(*v, "totalTokens"));
  b.InputTokens = intOf(member(*v, "inputTokens"));
  b.CachedInputTokens = intOf(member(*v, "cachedInputTokens"));
  b.CacheWriteInputTokens = intOf(member(*v, "cacheWriteInputTokens"));
  b.OutputTokens = intOf(member(*v, "outputTokens"));
  b.ReasoningOutputTokens = intOf(member(*v, "reasoningOutputTokens"));
  return b;
}

}  // namespace

Turn wireTurn(const json::Value& v) {
  Turn t;
  t.ID = strOf(member(v, "id"));
  t.Status = strOf(member(v, "status"));
  if (const json::Value* e = member(v, "error"); e != nullptr && !e->is_null()) t.Error = std::make_shared<json::Value>(*e);
  // A start of 0 is a real time here, the Unix epoch, and not an unset one; threadState::apply
  // treats 0 differently.
  if (auto at = unixOf(member(v, "startedAt"))) t.StartedAt = *at;
  if (auto at = unixOf(member(v, "completedAt"))) t.CompletedAt = *at;
  if (auto ms = exactInt(member(v, "durationMs"))) {
    // A length that does not fit a Duration leaves the field at zero, while 1500 gives one and a
    // half seconds.
    if (auto d = base::MillisecondsDuration(*ms)) t.Duration = *d;
  }
  return t;
}

ThreadStatus wireStatus(const json::Value& v) {
  ThreadStatus s;
  s.Type = strOf(member(v, "type"));
  if (const json::Value* flags = member(v, "activeFlags"); flags != nullptr && flags->is_array()) {
    for (const auto& f : *flags) {
      if (f.is_string()) s.ActiveFlags.push_back(f.get<std::string>());
    }
  }
  return s;
}

std::optional<TokenUsage> wireUsage(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  TokenUsage u;
  u.Total = breakdownOf(member(v, "total"));
  u.Last = breakdownOf(member(v, "last"));
  if (const json::Value* w = member(v, "modelContextWindow"); w != nullptr && w->is_number()) {
    u.ModelContextWindow = w->get<std::int64_t>();
  }
  return u;
}

// Returns true if the id was new. m answers lookups and order remembers age, and both hold the
// same ids. Adding a known id returns early and does not make it younger, so eviction follows the
// first sighting.
bool seenSet::add(const std::string& id) {
  if (!m.insert(id).second) return false;
  order.push_back(id);
  while (order.size() > kLimit) {
    m.erase(order.front());
    order.pop_front();
  }
  return true;
}

// Merges one thread object into the state. Most text fields take the new value even if it is
// empty, but name, source, times and status change only when the message brings a usable one, so a
// sparse message does not wipe them.
void threadState::apply(const json::Value& w) {
  auto s = [&](std::string_view key) { return strOf(member(w, key)); };
  t.ID = s("id");
  t.SessionID = s("sessionId");
  t.ParentThreadID = s("parentThreadId");
  t.ForkedFromID = s("forkedFromId");
  t.Preview = s("preview");
  t.Cwd = s("cwd");
  t.Model = s("model");
  t.ModelProvider = s("modelProvider");
  t.CLIVersion = s("cliVersion");
  t.Path = s("path");
  t.AgentNickname = s("agentNickname");
  t.AgentRole = s("agentRole");
  const json::Value* eph = member(w, "ephemeral");
  t.Ephemeral = eph != nullptr && eph->is_boolean() && eph->get<bool>();
  if (std::string name = s("name"); !name.empty()) t.Name = name;
  if (const json::Value* src = member(w, "source"); src != nullptr && !src->is_null()) {
    t.Source = std::make_shared<json::Value>(*src);
  }
  // Zero means not given here, so an earlier time stays.
  if (std::int64_t c = intOf(member(w, "createdAt")); c > 0) t.CreatedAt = base::Time::Unix(c, 0);
  if (std::int64_t u = intOf(member(w, "updatedAt")); u > 0) t.UpdatedAt = base::Time::Unix(u, 0);
  if (const json::Value* st = member(w, "status"); st != nullptr) {
    ThreadStatus next = wireStatus(*st);
    if (!next.Type.empty()) status = next;
  }
}

bool threadState::newSinceWatching(const Turn& turn) const {
  if (turn.Status == "inProgress") return true;
  // Two seconds of slack cover wire times in whole seconds. Watching since 1000 puts the limit at
  // 998: a turn that ended at 999 is new, one that ended at 997 is not.
  base::Time since = watchSince.Add(-base::seconds(2));
  return (!turn.StartedAt.IsZero() && turn.StartedAt.After(since)) ||
         (!turn.CompletedAt.IsZero() && turn.CompletedAt.After(since));
}

// Returns true if the completion was already recorded. The id also goes into turns, so a turn
// whose start was missed counts as seen.
bool threadState::turnCompleted(const std::string& id) {
  turns.add(id);
  return !turnsEnd.add(id);
}

bool threadState::itemCompleted(const std::string& id) {
  items.add(id);
  return !itemsEnd.add(id);
}

void threadState::addPending(const ServerRequest& r) {
  // A key already pending keeps its place in the order while its request is replaced.
  if (pending.find(r.Key) == pending.end()) pendingOrder.push_back(r.Key);
  pending[r.Key] = r;
}

std::optional<ServerRequest> threadState::removePending(const std::string& key) {
  std::optional<ServerRequest> out;
  if (auto it = pending.find(key); it != pending.end()) {
    out = std::move(it->second);
    pending.erase(it);
  }
  // The mark and the order entry go together with the request; a leftover mark would make a later
  // request with the same key look unconfirmed.
  unconfirmed.erase(key);
  if (auto it = std::find(pendingOrder.begin(), pendingOrder.end(), key); it != pendingOrder.end()) {
    pendingOrder.erase(it);
  }
  return out;
}

// quietSince holds the start of the current quiet spell. Repeated calls leave it alone, and an
// active status or a pending request resets it.
void threadState::noteQuiet(base::Time now) {
  if (status.Type != "active" && pending.empty()) {
    if (quietSince.IsZero()) quietSince = now;
  } else {
    quietSince = base::Time();
  }
}

Thread threadState::snapshot() const {
  Thread out = t;
  out.Status = status;
  out.ActiveTurnID = activeTurn;
  out.Followed = followed;
  out.LastTurn = lastTurn;
  out.TokenUsage_ = usage;
  out.PendingRequests.clear();
  // Walks pendingOrder so that requests come out in order of arrival, which the map does not keep.
  for (const auto& key : pendingOrder) {
    if (auto it = pending.find(key); it != pending.end()) out.PendingRequests.push_back(it->second);
  }
  return out;
}

void eventQueue::push(Event ev) {
  {
    std::lock_guard lock(mu);
    events.push_back(std::move(ev));
    woken = true;
  }
  cv.notify_one();
}

void eventQueue::drain(const base::Context& ctx, const std::function<void(const Event&)>& deliver) {
  base::ScopedOnDone wake(ctx, [this] {
    // Taking mu before notifying closes the gap between the waiter's check of ctx and its sleep; a
    // notice in that gap would be lost.
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  for (;;) {
    std::vector<Event> batch;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return woken || ctx.Done(); });
      woken = false;
      // Taking the whole batch lets deliver run without mu, so pushes are not blocked and deliver
      // may itself push.
      batch.swap(events);
      // Ends only on an empty batch, so events queued before the context was done are still
      // delivered.
      if (batch.empty() && ctx.Done()) return;
    }
    for (const Event& ev : batch) deliver(ev);
  }
}

}  // namespace pellora::appserver
