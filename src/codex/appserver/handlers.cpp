// Notification dispatch: the reader task's loop, the sorting of each
// message into a server request or a notification, and the handlers that
// keep each thread's state and turn what Codex reports into events. Nothing
// here answers a notification, fails the connection over one, or waits for
// the Observer.
#include "base/format.h"
#include "codex/appserver/internal.h"

namespace pellora::appserver {

// Reads one message after another until the connection is gone and turns them into thread state
// and events. handle sends messages with an id to serverRequest and the rest, by method, to a
// handler. The handlers decode their params before taking mu, then change the threadState and call
// emit under that lock, so events are queued in the order the state changed. Repeats are dropped
// through the seen-sets, which follow's catch-up fills as well. A message that cannot be used
// costs a log line and the loop goes on.
base::Status Client::readLoop(const base::Context& ctx, const connRef& c) {
  for (;;) {
    conn::incoming in = c->read(ctx);
    // An error without raw bytes means the connection itself is gone, which is the one way out of
    // this loop.
    if (in.err && in.raw.empty()) return base::Fail(*in.err);
    if (in.err) {
      // Keyed by the error text, so the same kind of unreadable message is logged once and not for
      // every frame.
      logOnce("unreadable:" + in.err->Message(),
              base::Sprintf("codex app-server: Codex %s sent a message Pellora cannot read (%v); ignoring it",
                            versionText(), *in.err));
      continue;
    }
    handle(ctx, c, in.msg);
  }
}

// Errors and standard exceptions from a handler end here as log lines, so one bad message does not
// stop the read loop.
void Client::handle(const base::Context& ctx, const connRef& c, const rpcMessage& msg) {
  const std::string& method = msg.method;
  try {
    // Replies to the client's own calls are matched inside conn, so a message with an id that gets
    // here is a request from Codex.
    if (msg.hasID) {
      serverRequest(msg);
      return;
    }
    auto known = schema.Notifications.find(method);
    if (known == schema.Notifications.end()) {
      logOnce("method:" + method,
              base::Sprintf("codex app-server: Codex %s sent notification %q, which Pellora (checked against %s) "
                            "does not know; ignoring it",
                            versionText(), method, kCodexVersion));
      return;
    }
    // Lets the handlers take a reference even when params is absent; absent and null then look the
    // same to them.
    static const json::Value kNull;
    const json::Value& params = msg.params != nullptr ? *msg.params : kNull;
    checkFields("", method, params);
    // Stays a success for a method that the schema knows but no branch handles: its fields are
    // checked and it is otherwise ignored.
    base::Status st;
    if (method == "thread/started") {
      st = onThreadStarted(ctx, c, params);
    } else if (method == "thread/status/changed") {
      st = onStatusChanged(ctx, c, params);
    } else if (method == "thread/closed") {
      st = onThreadClosed(params);
    } else if (method == "thread/name/updated") {
      st = onNameUpdated(params);
    } else if (method == "turn/started" || method == "turn/completed") {
      st = onTurn(method, params);
    } else if (method == "item/started" || method == "item/completed") {
      st = onItem(method, msg.doc, params);
    } else if (method == "item/agentMessage/delta") {
      st = onDelta(params);
    } else if (method == "thread/tokenUsage/updated") {
      st = onTokenUsage(params);
    } else if (method == "serverRequest/resolved") {
      st = onResolved(params);
    }
    if (!st) {
      // One log line per method, however many bad messages of that kind follow.
      logOnce("bad:" + method,
              base::Sprintf("codex app-server: Codex %s sent a %s Pellora cannot read (%v); ignoring it",
                            versionText(), method, st.error()));
    }
  } catch (const std::exception& e) {
    logf("codex app-server: handling %s panicked: %v; ignoring it", method, std::string(e.what()));
  }
}

// The caller holds mu. An unknown id gets a fresh state, so a turn or item that arrives before its
// thread is not lost; the new thread stays unannounced until thread/started or a follow announces
// it.
threadState& Client::thread(const std::string& id) {
  // operator[] leaves a null pointer for a new id, which the next lines fill. The returned
  // reference points to the heap object and holds until closeThread drops it.
  auto& slot = threads[id];
  if (!slot) {
    slot = std::make_unique<threadState>();
    slot->t.ID = id;
    slot->watchSince = base::Time::Now();
  }
  return *slot;
}

// The caller holds mu. Apply known fields first, as the event carries a snapshot of this moment
// and later calls do nothing.
void Client::announce(threadState& st) {
  if (st.announced) return;
  st.announced = true;
  // The appearance event already carries this status, so an equal one arriving next is not
  // reported as a change.
  st.lastEmittedStatus = st.status;
  auto snap = std::make_shared<Thread>(st.snapshot());
  Event ev;
  ev.Kind_ = kThreadAppeared;
  ev.ThreadID = st.t.ID;
  // Read from snap before the next line moves it away.
  ev.Status = snap->Status;
  ev.Thread_ = std::move(snap);
  emit(std::move(ev));
}

// The caller holds mu, and the follow takes mu itself, so it has to run as a task of its own. A
// null connection, as in the fuzz target, starts nothing.
void Client::followSoon(const base::Context& ctx, const connRef& c, threadState& st, base::Duration delay) {
  if (!c || st.followed || st.following || st.t.Ephemeral || current != c) return;
  // Set before the delay and not after it, so that several notifications within the delay lead to
  // one follow.
  st.following = true;
  // The task works with copies of the generation and the id, since st may be destroyed before it
  // runs.
  const std::uint64_t g = gen;
  const std::string id = st.t.ID;
  spawn([this, ctx, c, g, id, delay] {
    if (delay > base::Duration::zero() && ctx.WaitFor(delay)) {
      std::lock_guard lock(mu);
      auto it = threads.find(id);
      // A cancelled wait has to give the mark back, or the thread would count as being followed
      // for good. Under another generation the mark belongs to someone else and is left as it is.
      if (it != threads.end() && gen == g) it->second->following = false;
      return;
    }
    follow(ctx, c, g, id);
  });
}

namespace {

// A member that must be an object (or absent/null) in Go's decoding.
base::Status objectMember(const json::Value& params, std::string_view key, const json::Value*& out) {
  // Three outcomes: {"turn": {}} sets out to the object, a missing or null turn sets it to nullptr
  // and succeeds, and {"turn": 5} fails.
  out = member(params, key);
  if (out != nullptr && out->is_null()) out = nullptr;
  if (out != nullptr && !out->is_object()) {
    return base::Fail(base::Sprintf("json: cannot unmarshal %s into Go struct field .%s of type object",
                                    std::string(out->type_name()), key));
  }
  return {};
}

base::Status paramsObject(const json::Value& params) {
  // Null passes as an empty struct would; the handlers then fail or go on depending on the members
  // they need.
  if (params.is_null() || params.is_object()) return {};
  return base::Fail(base::Sprintf("json: cannot unmarshal %s into Go value of type struct",
                                  std::string(params.type_name())));
}

}  // namespace

base::Status Client::onThreadStarted(const base::Context& ctx, const connRef& c, const json::Value& params) {
  if (auto ok = paramsObject(params); !ok) return ok;
  const json::Value* wire = nullptr;
  if (auto ok = objectMember(params, "thread", wire); !ok) return ok;
  if (wire == nullptr || strOf(member(*wire, "id")).empty()) return base::Fail("no thread id");
  std::lock_guard lock(mu);
  // From here on mu is held, including through the follow's scheduling; the message was checked
  // before, so a bad one creates no thread.
  threadState& st = thread(strOf(member(*wire, "id")));
  st.apply(*wire);
  // A thread that starts now is new even if a rescan registered it as baseline a moment ago, so
  // its turns are to be reported.
  st.baseline = false;
  announce(st);
  std::string suffix;
  if (!st.t.ParentThreadID.empty()) {
    suffix = ", a subagent of " + shortID(st.t.ParentThreadID);
  } else if (st.t.Ephemeral) {
    suffix = ", ephemeral";
  }
  logf("codex app-server: new thread %s in %s%s", shortID(st.t.ID), st.t.Cwd, suffix);
  // Comes after announce and without delay. An ephemeral thread is turned away by followSoon, so
  // it is announced but not resumed.
  followSoon(ctx, c, st, base::Duration::zero());
  return {};
}

base::Status Client::onStatusChanged(const base::Context& ctx, const connRef& c, const json::Value& params) {
  if (auto ok = paramsObject(params); !ok) return ok;
  auto id = strMember(params, "threadId");
  if (!id) return base::Fail(id.error());
  const json::Value* wire = nullptr;
  if (auto ok = objectMember(params, "status", wire); !ok) return ok;
  if (id->empty()) return base::Fail("no thread id");
  // A missing or null status becomes a default ThreadStatus and is handled like any other, not
  // rejected.
  ThreadStatus status = wire != nullptr ? wireStatus(*wire) : ThreadStatus{};
  std::lock_guard lock(mu);
  if (status.Type == "notLoaded") {
    // Looked up with find and not thread(), so that the unloading of an unknown thread does not
    // create it.
    if (auto it = threads.find(*id); it != threads.end()) {
      // Stored before closing, so that the snapshot in the closing event is taken with this final
      // status.
      it->second->status = status;
      closeThread(*id, false);
    }
    return {};
  }
  threadState& st = thread(*id);
  st.status = status;
  // Counted even when the status is unchanged: a follow in progress compares this number to tell
  // that its resume reply is older.
  ++st.statusNotes;
  st.noteQuiet(base::Time::Now());
  // A thread that is not active has no running turn, even if the turn's end has not arrived.
  if (!status.Active()) st.activeTurn.clear();
  // An unannounced thread gets no status event; its appearance event will carry the status as it
  // is then.
  if (st.announced && !status.Equal(st.lastEmittedStatus)) {
    st.lastEmittedStatus = status;
    Event ev;
    ev.Kind_ = kThreadStatus;
    ev.ThreadID = *id;
    ev.Status = status;
    emit(std::move(ev));
  }
  // A released thread is left alone while it stays inactive. The first active status takes the
  // mark off and leads to a new follow.
  if (st.released && !status.Active()) return {};
  st.released = false;
  followSoon(ctx, c, st, base::milliseconds(300));
  return {};
}

base::Status Client::onThreadClosed(const json::Value& params) {
  if (auto ok = paramsObject(params); !ok) return ok;
  auto id = strMember(params, "threadId");
  if (!id) return base::Fail(id.error());
  std::lock_guard lock(mu);
  // An unknown id is ignored by closeThread. The event is marked as live, unlike the closings a
  // rescan finds.
  closeThread(*id, false);
  return {};
}

base::Status Client::onNameUpdated(const json::Value& params) {
  if (auto ok = paramsObject(params); !ok) return ok;
  auto id = strMember(params, "threadId");
  if (!id) return base::Fail(id.error());
  const json::Value* name = member(params, "threadName");
  if (name != nullptr && !name->is_null() && !name->is_string()) {
    return base::Fail(base::Sprintf("json: cannot unmarshal %s into Go struct field .threadName of type string",
                                    std::string(name->type_name())));
  }
  std::lock_guard lock(mu);
  auto it = threads.find(*id);
  // A name alone does not create a thread, and a missing or null name leaves the stored one in
  // place. An empty string does count and replaces it.
  if (it == threads.end() || name == nullptr || name->is_null()) return {};
  threadState& st = *it->second;
  std::string next = name->get<std::string>();
  // A repeated name gives no event.
  if (next == st.t.Name) return {};
  st.t.Name = next;
  if (st.announced) {
    Event ev;
    ev.Kind_ = kThreadName;
    ev.ThreadID = *id;
    ev.Thread_ = std::make_shared<Thread>(st.snapshot());
    emit(std::move(ev));
  }
  return {};
}

base::Status Client::onTurn(const std::string& method, const json::Value& params) {
  if (auto ok = paramsObject(params); !ok) return ok;
  auto id = strMember(params, "threadId");
  if (!id) return base::Fail(id.error());
  const json::Value* wire = nullptr;
  if (auto ok = objectMember(params, "turn", wire); !ok) return ok;
  Turn turn = wire != nullptr ? wireTurn(*wire) : Turn{};
  // Both ids are needed: the thread id picks the state, and the turn id is the key in the
  // seen-sets.
  if (id->empty() || turn.ID.empty()) return base::Fail("no thread or turn id");
  std::lock_guard lock(mu);
  threadState& st = thread(*id);
  Event ev;
  ev.ThreadID = *id;
  ev.TurnID = turn.ID;
  if (method == "turn/started") {
    // Set before the repeat check, because the catch-up may have recorded this start already while
    // the turn is still the running one.
    st.activeTurn = turn.ID;
    // True for a first sighting; turnCompleted below answers the other way round and is true for a
    // repeat.
    if (!st.turnStarted(turn.ID)) return {};
    st.lastTurn = turn;
    ev.Kind_ = kTurnStarted;
  } else {
    // Clears only its own turn: when t1's end arrives after t2 has started, t2 stays active.
    if (st.activeTurn == turn.ID) st.activeTurn.clear();
    if (st.turnCompleted(turn.ID)) return {};
    // With t2 stored as the last turn, a late end of t1 is still reported but does not replace t2.
    if (!st.lastTurn || st.lastTurn->ID == turn.ID) st.lastTurn = turn;
    ev.Kind_ = kTurnCompleted;
  }
  ev.Turn_ = std::make_shared<Turn>(std::move(turn));
  emit(std::move(ev));
  return {};
}

base::Status Client::onItem(const std::string& method, const Raw& doc, const json::Value& params) {
  if (auto ok = paramsObject(params); !ok) return ok;
  auto id = strMember(params, "threadId");
  if (!id) return base::Fail(id.error());
  auto turnID = strMember(params, "turnId");
  if (!turnID) return base::Fail(turnID.error());
  // Points into the document that doc owns; the handle built from both keeps that document alive.
  const json::Value* raw = member(params, "item");
  // The item shares the frame's document: no copy of a large item.
  Item item = parseItem(raw != nullptr ? Raw(doc, raw) : Raw());
  // An empty turn id is let through, since items are tracked by their own id.
  if (id->empty() || item.ID.empty()) return base::Fail("no thread or item id");
  std::lock_guard lock(mu);
  threadState& st = thread(*id);
  Event ev;
  if (method == "item/started") {
    // The end is checked first: a start that arrives after its item was completed, perhaps by the
    // catch-up, must not reopen it.
    if (st.itemsEnd.has(item.ID) || !st.itemStarted(item.ID)) return {};
    ev.Kind_ = kItemStarted;
  } else {
    if (st.itemCompleted(item.ID)) return {};
    ev.Kind_ = kItemCompleted;
  }
  ev.ThreadID = *id;
  ev.TurnID = *turnID;
  ev.ItemID = item.ID;
  ev.Item_ = std::make_shared<Item>(std::move(item));
  emit(std::move(ev));
  return {};
}

base::Status Client::onDelta(const json::Value& params) {
  if (auto ok = paramsObject(params); !ok) return ok;
  auto id = strMember(params, "threadId");
  auto turnID = strMember(params, "turnId");
  auto itemID = strMember(params, "itemId");
  auto delta = strMember(params, "delta");
  // The first of the four readers that failed, in this order, gives the error; nothing has been
  // changed by then.
  for (auto* r : {&id, &turnID, &itemID, &delta}) {
    if (!*r) return base::Fail(r->error());
  }
  std::lock_guard lock(mu);
  threadState& st = thread(*id);
  // Text for an item whose completion has been recorded comes too late and is dropped, so no delta
  // follows the completed item.
  if (st.itemsEnd.has(*itemID)) return {};
  Event ev;
  ev.Kind_ = kAgentMessageDelta;
  ev.ThreadID = std::move(*id);
  ev.TurnID = std::move(*turnID);
  ev.ItemID = std::move(*itemID);
  ev.Delta = std::move(*delta);
  emit(std::move(ev));
  return {};
}

base::Status Client::onTokenUsage(const json::Value& params) {
  if (auto ok = paramsObject(params); !ok) return ok;
  auto id = strMember(params, "threadId");
  if (!id) return base::Fail(id.error());
  auto turnID = strMember(params, "turnId");
  if (!turnID) return base::Fail(turnID.error());
  const json::Value* wire = nullptr;
  if (auto ok = objectMember(params, "tokenUsage", wire); !ok) return ok;
  // A missing or unreadable usage counts as a zero one.
  TokenUsage usage = wire != nullptr ? wireUsage(*wire).value_or(TokenUsage{}) : TokenUsage{};
  std::lock_guard lock(mu);
  threadState& st = thread(*id);
  // An unchanged usage is not sent again. The first one is reported even if it is zero, because
  // st.usage is still unset.
  if (st.usage && *st.usage == usage) return {};
  st.usage = usage;
  Event ev;
  ev.Kind_ = kTokenUsage;
  ev.ThreadID = *id;
  ev.TurnID = *turnID;
  ev.Usage = std::make_shared<TokenUsage>(usage);
  emit(std::move(ev));
  return {};
}

}  // namespace pellora::appserver
