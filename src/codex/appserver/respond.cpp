// Requests from the server: each is held as pending on its thread and
// reported, answered when the daemon responds (only once it has been seen
// on the current connection), and dropped when Codex reports it resolved
// (by this client, its own terminal or another client).
#include "base/format.h"
#include "codex/appserver/internal.h"
#include "json/marshal.h"

namespace pellora::appserver {

// Carries a server request from arrival to its end. serverRequest stores it as pending under a key
// and emits an event, Respond sends the daemon's answer, and onResolved removes it and emits a
// second event. Sending an answer does not end a request: it stays pending until Codex reports it
// resolved. The thread state is shared by these methods and is read and changed under mu.
void Client::serverRequest(const rpcMessage& msg) {
  // A method outside the schema is neither stored nor reported, so Respond cannot find it later.
  // The log key holds the method, which gives one line per unknown method.
  if (schema.ServerRequests.find(msg.method) == schema.ServerRequests.end()) {
    std::string shown = versionText();
    logOnce("request:" + msg.method,
            base::Sprintf("codex app-server: Codex %s sent request %q, which Pellora (checked against %s) does not "
                          "know; leaving it to the other clients",
                          shown, msg.method, kCodexVersion));
    return;
  }
  static const json::Value kNull;
  const json::Value& params = msg.params != nullptr ? *msg.params : kNull;
  checkFields("", msg.method, params);
  const std::string threadID = strOf(member(params, "threadId"));
  // Pending requests live in a thread's state, so one without a thread id has no place to be held.
  if (threadID.empty()) return;
  const std::string turnID = strOf(member(params, "turnId"));
  const std::string itemID = strOf(member(params, "itemId"));
  const std::string approvalID = strOf(member(params, "approvalId"));
  // Item and approval ids are part of the key, and empty ones still leave their separators. Thread
  // t1, request id 7, item i1 and no approval give "t1#7#i1#".
  const std::string key = requestKey(threadID, *msg.id) + "#" + itemID + "#" + approvalID;

  std::lock_guard lock(mu);
  threadState& st = thread(threadID);
  // Codex has sent a pending request again. Clearing the unconfirmed mark is what lets Respond
  // answer it on this connection; no second event goes out, as the observer already has the
  // request.
  if (st.pending.count(key) > 0) {
    st.unconfirmed.erase(key);
    return;
  }
  // A repeat of a request already resolved must not become pending again.
  if (st.resolved.has(key)) return;
  ServerRequest r;
  r.Key = key;
  r.ID = std::make_shared<json::Value>(*msg.id);
  r.Method = msg.method;
  r.ThreadID = threadID;
  r.TurnID = turnID;
  r.ItemID = itemID;
  r.Params = std::make_shared<json::Value>(params);
  r.At = base::Time::Now();
  // addPending stores a copy, so it has to come before r is moved into the event.
  st.addPending(r);
  Event ev;
  ev.Kind_ = kServerRequest;
  ev.ThreadID = threadID;
  ev.TurnID = turnID;
  ev.ItemID = itemID;
  ev.Request = std::make_shared<ServerRequest>(std::move(r));
  emit(std::move(ev));
}

base::Status Client::onResolved(const json::Value& params) {
  if (!params.is_null() && !params.is_object()) {
    return base::Fail(base::Sprintf("json: cannot unmarshal %s into Go value of type appserver.resolvedParams",
                                    std::string(params.type_name())));
  }
  auto threadID = strMember(params, "threadId");
  if (!threadID) return base::Fail(threadID.error());
  const json::Value* requestID = member(params, "requestId");
  if (threadID->empty() || requestID == nullptr) return base::Fail("no thread or request id");
  const std::string computed = requestKey(*threadID, *requestID);

  std::lock_guard lock(mu);
  threadState& st = thread(*threadID);
  std::string key = computed;
  // The notice names just the thread and request id, while pending keys also hold item and
  // approval ids. The short key is therefore recomputed for each pending request: "t1#7" finds the
  // one stored as "t1#7#i1#". With no match, the short key itself is used.
  for (const auto& k : st.pendingOrder) {
    auto it = st.pending.find(k);
    if (it != st.pending.end() && it->second.ID && requestKey(it->second.ThreadID, *it->second.ID) == computed) {
      key = k;
      break;
    }
  }
  // A second notice for the same key ends here, so observers get one resolved event.
  if (!st.resolved.add(key)) return {};
  auto removed = st.removePending(key);
  Event ev;
  ev.Kind_ = kServerRequestResolved;
  ev.ThreadID = *threadID;
  if (removed) {
    ev.TurnID = removed->TurnID;
    ev.ItemID = removed->ItemID;
    ev.Request = std::make_shared<ServerRequest>(std::move(*removed));
  } else {
    // Nothing was pending under this key. The event still goes out, with a request that holds only
    // the key and ids; method and params stay empty.
    auto r = std::make_shared<ServerRequest>();
    r->Key = key;
    r->ID = std::make_shared<json::Value>(*requestID);
    r->ThreadID = *threadID;
    ev.Request = std::move(r);
  }
  emit(std::move(ev));
  return {};
}

base::Status Client::Respond(const base::Context& ctx, const std::string& thread_id, const std::string& key,
                             const json::Value& result) {
  std::optional<ServerRequest> req;
  bool confirmed = false;
  connRef c;
  {
    // The request and the connection are copied under the lock and used after it is released, so
    // mu is not held while the answer is sent.
    std::lock_guard lock(mu);
    if (auto it = threads.find(thread_id); it != threads.end()) {
      if (auto p = it->second->pending.find(key); p != it->second->pending.end()) {
        req = p->second;
        confirmed = it->second->unconfirmed.count(key) == 0;
      }
    }
    c = connected ? current : nullptr;
  }
  if (!req) return base::Fail(ErrRequestGone());
  if (!c) return base::Fail(ErrNotConnected());
  // A request from before a reconnection is answered only once Codex has
  // sent it again on this connection: a restarted server numbers its
  // requests afresh, and the old id may now name another request.
  if (!confirmed) {
    return base::Fail(base::Errorf("%s came before Codex reconnected and has not been sent again: %w", req->Method,
                                   ErrNotConnected()));
  }
  json::Value answer = json::Value::object();
  // The id goes back as the JSON value that arrived, so a string id "7" stays a string and does
  // not turn into the number 7.
  answer["id"] = *req->ID;
  answer["result"] = result;
  if (auto st = c->send(ctx, answer); !st) {
    return base::Fail(base::Errorf("answering %s: %w", req->Method, st.error()));
  }
  logf("codex app-server: answered %s on thread %s", req->Method, shortID(thread_id));
  return {};
}

// Returns a copy, so the caller can use it without mu and later changes to the thread do not reach
// it. An unknown thread and an unknown key both give nullopt.
std::optional<ServerRequest> Client::Pending(const std::string& thread_id, const std::string& key) {
  std::lock_guard lock(mu);
  auto it = threads.find(thread_id);
  if (it == threads.end()) return std::nullopt;
  auto p = it->second->pending.find(key);
  if (p == it->second->pending.end()) return std::nullopt;
  return p->second;
}

}  // namespace pellora::appserver
