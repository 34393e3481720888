// Following threads: the rescan of the loaded threads, the resume of each
// one not followed yet with a catch-up on its recent history, the settling
// of requests answered while the client was away, and dropping threads that
// are gone. Calls to the app-server are made without the client's lock.
#include <algorithm>

#include "base/format.h"
#include "codex/appserver/internal.h"

namespace pellora::appserver {

namespace {

// Brings the client's map of threads in line with what the app-server has loaded, then attaches to
// threads one by one. rescan lists the ids, adds and drops entries under mu, and hands the ones to
// attach to follow. follow resumes a thread, reads its latest turns through recentHistory and
// merges both into the threadState that the live notification handlers also write; the seen-sets
// there keep the two paths from reporting the same turn or item twice. Since the calls run
// unlocked, results are applied after retaking mu and checking that gen and the thread are still
// the same.
constexpr int kMaxLoadedPages = 100;
// Counted per thread until a follow succeeds. With kResumeRetry between them, failures 1 to 19 may
// schedule another try and the 20th does not, which is at most 19 x 500 ms = 9.5 seconds of
// waiting besides the calls.
constexpr int kMaxResumeTries = 20;
constexpr base::Duration kResumeRetry = base::milliseconds(500);
constexpr base::Duration kSettleAfter = base::seconds(2);

// Whether a failed resume means the thread has no rollout yet. Codex
// 0.155.1 says "no rollout found" for some threads and, for a thread
// started without a turn, "invalid paginated history lineage for <id>:
// missing source rollout" (code -32600); both mean the same here.
bool noRolloutYet(const base::Error& err) {
  if (err.Message().find("no rollout found") != std::string::npos) return true;
  auto rpc = AsRPCError(err);
  // -32600 is JSON-RPC's general "invalid request" code, so the code alone proves nothing; the
  // message has to mention a rollout as well.
  return rpc && rpc->Code == -32600 && rpc->Message.find("rollout") != std::string::npos;
}

}  // namespace

// What recentHistory read: turns oldest first, and raw items keyed by turn ID. A turn without an
// entry in items had none listed or its items could not be read.
struct Client::history {
  std::vector<Turn> turns;
  std::map<std::string, std::vector<Raw>> items;
};

// Must be called without mu. g is the generation the caller works for; baseline marks threads
// first met in this listing, whose existing history is then recorded without events.
void Client::rescan(const base::Context& ctx, const connRef& c, std::uint64_t g, bool baseline) {
  // Taken before the first page is asked for. A thread that a notification adds during the listing
  // may be missing from the pages, and its later watchSince keeps it from being dropped below.
  const base::Time start = base::Time::Now();
  std::vector<std::string> ids;
  std::string cursor;
  for (int page = 0; page < kMaxLoadedPages; ++page) {
    json::Value params = json::Value::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    json::Value reply;
    if (auto st = c->call(ctx.WithTimeout(opts.CallTimeout), "thread/loaded/list", params, &reply); !st) {
      // A failed page ends the rescan with nothing changed. Going on with part of the list would
      // make threads on the unread pages look gone.
      if (!ctx.Done()) logf("codex app-server: listing loaded threads: %v", st.error());
      return;
    }
    if (const json::Value* data = member(reply, "data"); data != nullptr && data->is_array()) {
      for (const auto& id : *data) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
      }
    }
    cursor = strOf(member(reply, "nextCursor"));
    if (cursor.empty()) break;
  }

  std::vector<std::string> selected;
  {
    std::lock_guard lock(mu);
    if (gen != g) return;
    std::set<std::string> listed(ids.begin(), ids.end());
    for (const auto& id : ids) {
      // A known thread keeps its state and baseline flag, so a later rescan cannot turn it back
      // into a baseline thread. This also absorbs an id listed twice.
      if (threads.count(id) > 0) continue;
      auto st = std::make_unique<threadState>();
      st->t.ID = id;
      st->baseline = baseline;
      st->watchSince = base::Time::Now();
      threads[id] = std::move(st);
    }
    std::vector<std::string> gone;
    for (const auto& [id, st] : threads) {
      // Absence from the list drops a thread only when it is neither followed nor being followed
      // and was known before the listing began.
      if (listed.count(id) == 0 && !st->followed && !st->following && st->watchSince.Before(start)) gone.push_back(id);
    }
    // A separate loop, because closeThread erases from threads, which would break the iteration
    // above. The ids in gone are copies and outlive the erased entries.
    for (const auto& id : gone) closeThread(id, true);
    for (const auto& id : ids) {
      // The entry exists: the loop above added the listed ids, and gone holds only unlisted ones.
      threadState& st = *threads[id];
      if (st.followed || st.following || st.released || st.t.Ephemeral) continue;
      if (std::find(selected.begin(), selected.end(), id) != selected.end()) continue;
      // Set under the lock, before the slow calls, so that followSoon does not start a second
      // follow for a thread still waiting its turn here.
      st.following = true;
      selected.push_back(id);
    }
    synced = true;
  }
  for (const auto& id : selected) follow(ctx, c, g, id);
}

// The caller has already set following; this clears it on success and failure alike, as long as
// the thread and the generation are still there. Must be called without mu.
void Client::follow(const base::Context& ctx, const connRef& c, std::uint64_t g, const std::string& id) {
  // Read before the resume is sent, so that a status notification handled during the calls shows
  // as a higher count. With 3 here and 4 later, the resume reply's status is the older one.
  std::uint64_t notesBefore = 0;
  {
    std::lock_guard lock(mu);
    if (auto it = threads.find(id); it != threads.end()) notesBefore = it->second->statusNotes;
  }
  json::Value reply;
  auto resumed = c->call(ctx.WithTimeout(opts.CallTimeout), "thread/resume",
                         {{"threadId", id}, {"excludeTurns", true}}, &reply);
  const json::Value* wire = member(reply, "thread");
  // A failed call and a reply without a usable thread object are folded into one error, so both
  // take the same cleanup path.
  std::optional<base::Error> failure;
  if (!resumed) {
    failure = resumed.error();
  } else if (wire == nullptr || !wire->is_object() || strOf(member(*wire, "id")).empty()) {
    std::string why;
    if (wire != nullptr && !wire->is_null() && !wire->is_object()) {
      why = base::Sprintf("json: cannot unmarshal %s into Go value of type appserver.wireThread",
                          std::string(wire->type_name()));
    }
    failure = base::Error(base::Sprintf("unreadable thread in the resume result: %v", why));
  }
  if (failure) {
    const bool noRollout = noRolloutYet(*failure);
    bool gone = true;
    {
      std::lock_guard lock(mu);
      auto it = threads.find(id);
      if (it != threads.end() && gen == g) {
        gone = false;
        threadState& st = *it->second;
        // Has to be cleared before followSoon below, which does nothing for a thread marked as
        // following.
        st.following = false;
        if (noRollout) {
          // Without a rollout there is no old history to keep quiet about, so the thread's first
          // turn may be reported as new once a follow succeeds.
          st.baseline = false;
          ++st.resumeTries;
          connRef cur = current;
          // Retries go on only while the thread is active, when a rollout can be expected soon,
          // and on the connection that is still current. An idle thread waits for its next status
          // change or rescan.
          if (st.status.Active() && st.resumeTries < kMaxResumeTries && cur == c) followSoon(ctx, c, st, kResumeRetry);
        }
      }
    }
    if (ctx.Done() || gone) return;
    if (noRollout) {
      logOnce("norollout:" + id,
              base::Sprintf("codex app-server: thread %s has not had a turn yet, so it is followed once it does",
                            shortID(id)));
    } else {
      logf("codex app-server: following thread %s: %v", shortID(id), *failure);
    }
    return;
  }
  checkFields("Thread", "thread/resume result", *wire);
  // Read before the lock is taken, since it makes several calls. It comes back empty when the
  // turns cannot be read, and the thread is then followed without a catch-up.
  history h = recentHistory(ctx, c, id);

  std::lock_guard lock(mu);
  auto it = threads.find(id);
  // During the calls the thread may have closed or the generation moved on; the replies then
  // describe state that no longer applies.
  if (it == threads.end() || gen != g) return;
  threadState& st = *it->second;
  st.followed = true;
  st.following = false;
  st.released = false;
  st.resumeTries = 0;
  // The reply was read before the history was; a status Codex sent since
  // the resume was asked for is the newer one and stays.
  const ThreadStatus live = st.status;
  st.apply(*wire);
  if (st.statusNotes != notesBefore) st.status = live;
  // Saved before it is cleared: it silences this catch-up alone, and a later follow of the same
  // state may report turns it missed.
  const bool wasBaseline = st.baseline;
  st.baseline = false;

  // Held back until the thread has been announced or its status updated, so the Observer hears of
  // the thread before its turns and items.
  std::vector<Event> queued;
  auto queueTurn = [&](const Kind& kind, const Turn& turn) {
    Event ev;
    ev.Kind_ = kind;
    ev.ThreadID = id;
    ev.TurnID = turn.ID;
    ev.Turn_ = std::make_shared<Turn>(turn);
    queued.push_back(std::move(ev));
  };
  // At the very start of a turn Codex lists it as "interrupted" with no
  // completion time: its rollout has the start and not yet the end. The
  // newest turn so listed is running; its end comes live.
  if (!h.turns.empty()) {
    Turn& newest = h.turns.back();
    if (newest.Status == "interrupted" && newest.CompletedAt.IsZero()) newest.Status = "inProgress";
  }
  for (const Turn& turn : h.turns) {
    // Decides only whether events are made. The seen-sets are filled either way, so a live repeat
    // of old history stays silent too.
    const bool isNew = !wasBaseline && st.newSinceWatching(turn);
    // A turn listed as running whose end was already seen is over.
    if (turn.Status == "inProgress" && !st.turnsEnd.has(turn.ID)) {
      st.activeTurn = turn.ID;
    } else if (st.activeTurn == turn.ID) {
      st.activeTurn.clear();
    }
    if (st.turnStarted(turn.ID)) {
      st.lastTurn = turn;
      if (isNew) queueTurn(kTurnStarted, turn);
    }
    if (auto items = h.items.find(turn.ID); items != h.items.end()) {
      for (const Raw& raw : items->second) {
        Item item = parseItem(raw);
        // itemCompleted records the id and returns true if it was there already, for instance from
        // a live notification handled while the history was being read.
        if (item.ID.empty() || st.itemCompleted(item.ID)) continue;
        st.itemStarted(item.ID);
        if (isNew) {
          Event ev;
          ev.Kind_ = kItemCompleted;
          ev.ThreadID = id;
          ev.TurnID = turn.ID;
          ev.ItemID = item.ID;
          ev.Item_ = std::make_shared<Item>(std::move(item));
          queued.push_back(std::move(ev));
        }
      }
    }
    // The status test comes first so that a running turn is not recorded as ended; otherwise its
    // live turn/completed would be dropped as a repeat.
    if (turn.Status != "inProgress" && !st.turnCompleted(turn.ID)) {
      // Replaces the stored turn only with its own finished form, so an older turn that ends does
      // not displace a newer one.
      if (st.lastTurn && st.lastTurn->ID == turn.ID) st.lastTurn = turn;
      if (isNew) queueTurn(kTurnCompleted, turn);
    }
  }
  if (st.announced) {
    if (!st.status.Equal(st.lastEmittedStatus)) {
      Event ev;
      ev.Kind_ = kThreadStatus;
      ev.ThreadID = id;
      ev.Status = st.status;
      ev.Replayed = true;
      emit(std::move(ev));
    }
  } else {
    announce(st);
  }
  // Runs after the turn loop, which has filled turnsEnd: an unconfirmed request of an ended turn
  // can no longer be waiting. The loop walks a copy because resolveMissed removes requests.
  for (const auto& key : std::vector<std::string>(st.pendingOrder)) {
    auto p = st.pending.find(key);
    if (p == st.pending.end() || st.unconfirmed.count(key) == 0 || p->second.TurnID.empty()) continue;
    if (st.turnsEnd.has(p->second.TurnID)) resolveMissed(st, key);
  }
  st.lastEmittedStatus = st.status;
  for (Event& ev : queued) {
    ev.Replayed = true;
    emit(std::move(ev));
  }
  std::string caught = queued.empty() ? "" : base::Sprintf(", caught up on %d events", queued.size());
  logf("codex app-server: following thread %s in %s (%s)%s", shortID(id), st.t.Cwd, st.status.String(), caught);
  bool unconfirmed = false;
  for (const auto& key : st.pendingOrder) unconfirmed = unconfirmed || st.unconfirmed.count(key) > 0;
  if (unconfirmed) {
    // Captures the id and not st, since the thread may be closed during the wait. A cancelled wait
    // settles nothing.
    spawn([this, ctx, g, id] {
      if (!ctx.WaitFor(kSettleAfter)) settleUnconfirmed(g, id);
    });
  }
}

// Makes one call for the turns and up to two for their items, without holding mu. Errors are
// logged and reduce what is returned, but do not stop the follow.
Client::history Client::recentHistory(const base::Context& ctx, const connRef& c, const std::string& id) {
  history h;
  json::Value reply;
  auto listed = c->call(ctx.WithTimeout(opts.CallTimeout), "thread/turns/list",
                        {{"threadId", id}, {"limit", 3}, {"sortDirection", "desc"}, {"itemsView", "notLoaded"}},
                        &reply);
  if (!listed) {
    if (!ctx.Done()) logf("codex app-server: reading the turns of thread %s: %v", shortID(id), listed.error());
    return h;
  }
  if (const json::Value* data = member(reply, "data"); data != nullptr && data->is_array()) {
    for (const auto& t : *data) {
      if (t.is_object()) h.turns.push_back(wireTurn(t));
    }
  }
  // The newest turns were asked for first; follow needs them oldest first, so that lastTurn ends
  // up as the newest and events come out in order.
  std::reverse(h.turns.begin(), h.turns.end());
  // Items are read for the two newest turns at most: with 3 turns from is 1, with 2 or fewer it is
  // 0. The oldest of three is replayed without items.
  std::size_t from = h.turns.size() > 2 ? h.turns.size() - 2 : 0;
  for (std::size_t i = from; i < h.turns.size(); ++i) {
    const std::string& turnID = h.turns[i].ID;
    json::Value items;
    auto got = c->call(ctx.WithTimeout(opts.CallTimeout), "thread/items/list",
                       {{"threadId", id}, {"turnId", turnID}, {"limit", 500}, {"sortDirection", "asc"}}, &items);
    if (!got) {
      if (!ctx.Done()) logf("codex app-server: reading the items of thread %s: %v", shortID(id), got.error());
      continue;
    }
    if (const json::Value* data = member(items, "data"); data != nullptr && data->is_array()) {
      for (const auto& entry : *data) {
        if (const json::Value* item = member(entry, "item"); item != nullptr) {
          // Each item gets its own copy, so that keeping one does not keep the whole reply alive.
          h.items[turnID].push_back(std::make_shared<json::Value>(*item));
        }
      }
    }
  }
  return h;
}

// Requests still unconfirmed when the wait is over are taken as answered elsewhere. Those
// confirmed or removed in the meantime are left alone.
void Client::settleUnconfirmed(std::uint64_t g, const std::string& id) {
  std::lock_guard lock(mu);
  auto it = threads.find(id);
  if (it == threads.end() || gen != g) return;
  threadState& st = *it->second;
  for (const auto& key : std::vector<std::string>(st.pendingOrder)) {
    if (st.unconfirmed.count(key) > 0) resolveMissed(st, key);
  }
}

// The caller holds mu. The key goes into resolved even when no request was pending under it, but
// the event is sent only when one was removed.
void Client::resolveMissed(threadState& st, const std::string& key) {
  auto removed = st.removePending(key);
  st.resolved.add(key);
  if (!removed) return;
  Event ev;
  ev.Kind_ = kServerRequestResolved;
  ev.ThreadID = st.t.ID;
  ev.TurnID = removed->TurnID;
  ev.ItemID = removed->ItemID;
  ev.Request = std::make_shared<ServerRequest>(*removed);
  ev.Replayed = true;
  emit(std::move(ev));
}

// The caller holds mu, and id must not refer to the map's own key, because it is used after the
// entry is erased.
void Client::closeThread(const std::string& id, bool replayed) {
  auto it = threads.find(id);
  if (it == threads.end()) return;
  // Moved out before the erase, so the last snapshot can still be taken from it.
  std::unique_ptr<threadState> st = std::move(it->second);
  threads.erase(it);
  // The Observer was not told of this thread, so it gets no closing event for it either.
  if (!st->announced) return;
  auto snap = std::make_shared<Thread>(st->snapshot());
  Event ev;
  ev.Kind_ = kThreadClosed;
  ev.ThreadID = id;
  ev.Status = snap->Status;
  ev.Thread_ = snap;
  ev.Replayed = replayed;
  emit(std::move(ev));
  logf("codex app-server: thread %s closed", shortID(id));
}

}  // namespace pellora::appserver
